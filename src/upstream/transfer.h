// The agent's own uploads to the transfer servers: Update over a pooled connection to the main
// servers, UpdateGary and StringUpdate over a connection dialled for the one call. Each is one
// unary call under the transfer.timeout deadline; retries are the caller's business. An ok
// status means the server answered.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string>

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
// String-valued points to the main servers.
common::Status StringUpdate(StringBatch& points);

}  // namespace agent::upstream
