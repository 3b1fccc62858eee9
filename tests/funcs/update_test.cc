/*
 * Checks RunUpdate against an httplib server on a free loopback port, standing in for the agent.
 * The /api/update handler records the body and Content-Type it gets and answers with status_ and
 * answer_. A test may change those two fields before calling RunUpdate(port_, text), then compares
 * the returned status and output with what the server recorded. TearDown stops the server before
 * joining its thread.
 */
#include "funcs/update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace agent::funcs {
namespace {

const std::string kDoc = R"([{"Metric":"sys.host.test","Value":1}])";

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server thread and writes body_ and content_type_. The test reads
    // them only after RunUpdate returns, by which time the request has been answered.
    server_.Post("/api/update", [this](const httplib::Request& req, httplib::Response& res) {
      body_ = req.body;
      content_type_ = req.get_header_value("Content-Type");
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string answer_ = R"({"Message":"ok","RetCode":0})";
  std::string body_, content_type_;
};

TEST_F(UpdateServer, SuccessOn200) {
  UpdateOutcome r = RunUpdate(port_, kDoc);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "success\n");
  EXPECT_EQ(body_, kDoc);
  EXPECT_EQ(content_type_, "application/json");
}

TEST_F(UpdateServer, OtherStatusPrintsTheAnswer) {
  status_ = 400;
  answer_ = R"({"Message":"bad","RetCode":110102})";
  UpdateOutcome r = RunUpdate(port_, kDoc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "error: " + answer_ + "\n");
}

// A 31-character text is refused before any request is made, so the handler never runs and body_
// stays empty.
TEST_F(UpdateServer, ShortTextSendsNothing) {
  std::string text(31, 'x');
  UpdateOutcome r = RunUpdate(port_, text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "invalid input " + text + "\n");
  EXPECT_TRUE(body_.empty());
}

TEST(Update, NoAgentListening) {
  // Take a free port and close it again, so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  UpdateOutcome r = RunUpdate(port, kDoc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("error: ", 0), 0u) << r.output;
  EXPECT_GT(r.output.size(), std::string("error: \n").size());
}

}  // namespace
}  // namespace agent::funcs
