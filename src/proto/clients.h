// Client stubs for the six server methods the agent calls. A client wraps a channel that the
// caller took from a pool or dialled; it neither owns nor closes it. Each call gives the answer
// or the error, never both; a request with invalid UTF-8 text fails before anything is sent.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "common/status.h"
#include "tarvik3.grpc.pb.h"

namespace agent::proto {

// The largest answer a call accepts; a larger one fails the call.
inline constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;

// Channel arguments every channel of the agent starts from (the answer limit).
grpc::ChannelArguments BaseChannelArguments();

// "rpc error: code = <Code> desc = <message>", the form the callers log.
common::Status RpcError(const grpc::Status& st);

class transferClient {
 public:
  explicit transferClient(std::shared_ptr<grpc::ChannelInterface> channel);
  common::Result<tarvik3::TransferResponse> Update(grpc::ClientContext* ctx, const tarvik3::TransferRequest& req);
  common::Result<tarvik3::TransferStringResponse> StringUpdate(grpc::ClientContext* ctx,
                                                                const tarvik3::TransferStringRequest& req);

 private:
  std::unique_ptr<tarvik3::Transfer::Stub> stub_;
};

class heartBeaterClient {
 public:
  explicit heartBeaterClient(std::shared_ptr<grpc::ChannelInterface> channel);
  common::Result<tarvik3::KernelLogConfResponse> KernelLogConf(grpc::ClientContext* ctx,
                                                               const tarvik3::KernelLogConfRequest& req);
  common::Result<tarvik3::HeartbeatAliveResponse> HeartbeatAlive(grpc::ClientContext* ctx,
                                                                 const tarvik3::HeartbeatAliveRequest& req);
  common::Result<tarvik3::MonitorItemsResponse> MonitorItems(grpc::ClientContext* ctx,
                                                             const tarvik3::MonitorItemsRequest& req);
  common::Result<tarvik3::ReportVersionResponse> ReportVersion(grpc::ClientContext* ctx,
                                                               const tarvik3::ReportVersionRequest& req);

 private:
  std::unique_ptr<tarvik3::HeartBeater::Stub> stub_;
};

transferClient NewTransferClient(std::shared_ptr<grpc::ChannelInterface> channel);
heartBeaterClient NewHeartBeaterClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace agent::proto
