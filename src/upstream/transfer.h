// The agent's own uploads to the transfer servers: Update over a pooled connection to the main
// servers, UpdateGary and StringUpdate over a connection dialled for the one call. Each is one
// unary call under the transfer.timeout deadline; retries are the caller's business. An ok
// status means the server answered.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "common/status.h"
#include "tarvik3.pb.h"

namespace agent::upstream {

using Batch = google::protobuf::RepeatedPtrField<tarvik3::TransferRequest_MetricValue>;
using StringBatch = google::protobuf::RepeatedPtrField<tarvik3::TransferStringRequest_MetricValue>;

// Main servers (transfer.addr, else an instance of "transferns"). No points: ok at once, no
// call. Try number 0 logs the request. The points are swapped into the request and back.
common::Status Update(Batch& points, int tryNum);
// Grey-release servers (an instance of "transfergray"); an empty batch is sent too.
common::Status UpdateGary(Batch& points);
// The smallest receive limit a real transfer server has (gRPC's own default is 4 MiB). A refusal
// for size that names a smaller one is an ordinary failure: nothing is split or left out.
inline constexpr uint64_t kMinSizeLimit = 64 * 1024;
// Update and UpdateGary for the batches the agent keeps (the queue, the replay). A batch that the
// server refuses for its size (a limit of at least kMinSizeLimit) is sent in halves, and those
// likewise, so that only the points it cannot take alone are left out; one WARN line counts them.
// Ok when the rest was delivered, and then partial (IsPartial) when points were left out. On any
// other failure the batch is handed back whole, and a later try sends all of it again.
common::Status UpdateInParts(Batch& points, int tryNum);
common::Status UpdateGaryInParts(Batch& points);
// String-valued points to the main servers.
common::Status StringUpdate(StringBatch& points);
// The stop of the process: Update, UpdateGary and StringUpdate calls in flight are cancelled
// (they fail), and those started from now on fail at once.
void CancelUploads();
// Uploads work again after CancelUploads; for tests that go on in the same process.
void ResumeUploads();

// Result codes of the forwarded uploads and the intake routes, answered under "RetCode".
enum RetCode : int64_t {
  OK = 0,
  ErrorData = 110101,
  InvalidDataFormat = 110102,
  EmptyParames = 110103,
  EmptyPoint = 110104,
  GetZKFailed = 110105,
  FailToConnectTransfer = 110106,
  TokenEmpty = 110107,
  FailToTransfer = 110108,
  AllInvalidPoint = 110109,
  InvalidEndpoint = 110110,
  InvalidMetric = 110111,
  InvalidTimeStamp = 110112,
  InvalidTagsFormat = 110113,
  InvalidHeartbeat = 110114,
};

// A forward's result: key to number or text, written as a JSON object in key order.
using ResultValue = std::variant<int64_t, std::string>;
using ResultMap = std::map<std::string, ResultValue>;
std::string ResultMapJson(const ResultMap& m);

// Another program's whole request, forwarded to the main servers with its own token on a
// connection dialled for the call. An empty Ip or SessionId of the request is filled in place
// (the agent's ip, a fresh id); the map keeps the SessionId as it came. Every failure is logged,
// returned, and described in the map under "Message" and "RetCode". Nothing is retried or kept.
common::Status ThirdPartUpload(tarvik3::TransferRequest& req, int tryNum, ResultMap& result);
// The same towards the grey-release servers; the map's keys differ ("SessionID", no "RetCode").
common::Status ThirdPartGaryUpload(tarvik3::TransferRequest& req, int tryNum, ResultMap& result);

}  // namespace agent::upstream
