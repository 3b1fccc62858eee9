/*
 * Wraps the generated stubs of the Transfer and HeartBeater services so that each call returns a
 * common::Result holding either the answer or an error status, instead of a grpc::Status plus an
 * out-parameter. Each client method hands its stub call to Unary as a lambda. Unary first runs
 * CheckUtf8 over the request, so a bad request fails before the stub is called. It then makes the
 * call and turns a non-OK status into the "rpc error" text built by RpcError, whose code names
 * come from CodeName. BaseChannelArguments supplies the receive-size limit that channels start
 * from.
 */
#include "proto/clients.h"

#include <fmt/format.h>

#include "proto/codec.h"

namespace agent::proto {

using common::Result;
using common::Status;

namespace {

// Gives the code names printed in RpcError's text. CANCELLED prints as "Canceled", and any code
// not listed prints as "Unknown", the same as UNKNOWN.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// One unary call: the request is checked for valid text first, since the runtime would only
// warn and send it anyway.
template <class Resp, class Req, class Call>
Result<Resp> Unary(const Req& req, Call&& call) {
  // The UTF-8 check comes before the call, so nothing is sent for a bad request. Its error is
  // wrapped like a failed marshaling, so the caller logs "rpc error: code = Internal desc = grpc:
  // error while marshaling: " followed by the field that failed.
  Status utf8 = CheckUtf8(req);
  if (!utf8.ok())
    return RpcError(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: " + utf8.message()));
  Resp resp;
  // The stub fills resp in place. On a failed status resp is dropped, so the Result holds only the
  // error.
  grpc::Status st = call(&resp);
  if (!st.ok()) return RpcError(st);
  return resp;
}

}  // namespace

grpc::ChannelArguments BaseChannelArguments() {
  grpc::ChannelArguments args;
  // An answer larger than kMaxReceiveBytes (4 MiB) then fails its call instead of being read.
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  return args;
}

Status RpcError(const grpc::Status& st) {
  // For example, UNAVAILABLE with "connection refused" gives "rpc error: code = Unavailable desc =
  // connection refused".
  return Status::Error(fmt::format("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message()));
}

transferClient::transferClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : stub_(tarvik3::Transfer::NewStub(std::move(channel))) {}

Result<tarvik3::TransferResponse> transferClient::Update(grpc::ClientContext* ctx, const tarvik3::TransferRequest& req) {
  // The lambda captures ctx and req by reference. This holds only because Unary calls it before
  // returning.
  return Unary<tarvik3::TransferResponse>(req, [&](auto* resp) { return stub_->Update(ctx, req, resp); });
}

Result<tarvik3::TransferStringResponse> transferClient::StringUpdate(grpc::ClientContext* ctx,
                                                                     const tarvik3::TransferStringRequest& req) {
  return Unary<tarvik3::TransferStringResponse>(req, [&](auto* resp) { return stub_->StringUpdate(ctx, req, resp); });
}

heartBeaterClient::heartBeaterClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : stub_(tarvik3::HeartBeater::NewStub(std::move(channel))) {}

Result<tarvik3::KernelLogConfResponse> heartBeaterClient::KernelLogConf(grpc::ClientContext* ctx,
                                                                       const tarvik3::KernelLogConfRequest& req) {
  return Unary<tarvik3::KernelLogConfResponse>(req, [&](auto* resp) { return stub_->KernelLogConf(ctx, req, resp); });
}

Result<tarvik3::HeartbeatAliveResponse> heartBeaterClient::HeartbeatAlive(grpc::ClientContext* ctx,
                                                                         const tarvik3::HeartbeatAliveRequest& req) {
  return Unary<tarvik3::HeartbeatAliveResponse>(req, [&](auto* resp) { return stub_->HeartbeatAlive(ctx, req, resp); });
}

Result<tarvik3::MonitorItemsResponse> heartBeaterClient::MonitorItems(grpc::ClientContext* ctx,
                                                                     const tarvik3::MonitorItemsRequest& req) {
  return Unary<tarvik3::MonitorItemsResponse>(req, [&](auto* resp) { return stub_->MonitorItems(ctx, req, resp); });
}

Result<tarvik3::ReportVersionResponse> heartBeaterClient::ReportVersion(grpc::ClientContext* ctx,
                                                                       const tarvik3::ReportVersionRequest& req) {
  return Unary<tarvik3::ReportVersionResponse>(req, [&](auto* resp) { return stub_->ReportVersion(ctx, req, resp); });
}

transferClient NewTransferClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  // The client is returned by value. It holds only the stub's unique_ptr, so it moves out.
  return transferClient(std::move(channel));
}

heartBeaterClient NewHeartBeaterClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return heartBeaterClient(std::move(channel));
}

}  // namespace agent::proto
