// Metric intake of the local API: "/api/update" takes records that the agent sends under its own
// identity and token, "/api/upload" whole requests forwarded with the caller's. Both send at
// once, past the metric queue: no retries, no resend files; a failure goes back to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "http/server.h"

namespace agent::http {

// Requests to "/api/upload" (and the relay's uploads) that were rejected or whose forward
// failed, and those whose grey forward failed.
struct IntakeStats {
  std::atomic<int64_t> ThirdPartFailedNum{0};
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
};
IntakeStats& Intake();

// POST "/api/update": a JSON array of numeric records, or of text-valued ones when a record's
// Value is a string; only the first JSON value of the body is read.
void Update(const Request& req, Response& res);
// POST "/api/upload": one TransferRequest, checked record by record, then forwarded to the main
// and, when configured, the grey servers; answered with a JSON result table.
void Upload(const Request& req, Response& res);

// The record checks of "/api/upload": the metric-name pattern and the tag form.
bool ValidMetricName(std::string_view metric);
bool ValidTags(std::string_view tags);

// Appends POST "/api/update" (loopback only: it speaks with the agent's token) and POST
// "/api/upload".
void AddIntakeRoutes(Router& router);

}  // namespace agent::http
