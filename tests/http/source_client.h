// Clients whose connections leave from a chosen local address, for routes that answer by the
// caller's address.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace agent::testing {

// A client of host:port whose connections come from `source`.
inline httplib::Client From(const std::string& source, const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_socket_options([source](socket_t fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  return c;
}

}  // namespace agent::testing
