#include "http/intake.h"

#include <google/protobuf/arena.h>
#include <re2/re2.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "config/config.h"
#include "log/logger.h"
#include "proto/codec.h"
#include "upstream/transfer.h"

namespace agent::http {

IntakeStats& Intake() {
  static IntakeStats s;
  return s;
}

namespace {

using upstream::ResultMap;

// False, answered 400, at the first record without a metric or endpoint. A JSON null in the
// array has no record to check: that is a fault of the request, answered 500 by the router.
template <class Batch>
bool Named(const Batch& records, const std::vector<bool>& nulls, Response& res) {
  for (int i = 0; i < records.size(); ++i) {
    if (nulls[i]) throw std::runtime_error("record " + std::to_string(i) + " is null");
    if (records[i].metric().empty() || records[i].endpoint().empty()) {
      res.status = 400;
      res.Text("metric and endpoint is null");
      return false;
    }
  }
  return true;
}

bool SendFailed(const common::Status& st, Response& res) {
  if (st.ok()) return false;
  res.status = 400;
  res.Text(st.message());
  return true;
}

void Answer(Response& res, int status, const ResultMap& table) {
  res.status = status;
  res.Json(upstream::ResultMapJson(table));
}

void Reject(Response& res, ResultMap& table, std::string message, int64_t code) {
  table["Message"] = std::move(message);
  table["RetCode"] = code;
  Intake().ThirdPartFailedNum++;
  Answer(res, 400, table);
}

}  // namespace

bool ValidMetricName(std::string_view metric) {
  static const re2::RE2 pattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return re2::RE2::PartialMatch(metric, pattern);
}

bool ValidTags(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

void Update(const Request& req, Response& res) {
  std::vector<bool> nulls;
  upstream::Batch numeric;
  upstream::StringBatch text;
  bool textual = false;
  proto::DecodeResult decoded = proto::FromJsonArray(req.body(), &numeric, /*first_only=*/true, &nulls);
  if (decoded.kind == proto::DecodeResult::Kind::kMismatch && decoded.field == "Value" && decoded.json == "string") {
    upstream::Batch().Swap(&numeric);  // its memory back before the second reading
    decoded = proto::FromJsonArray(req.body(), &text, /*first_only=*/true);
    if (!decoded.ok()) {
      res.status = 400;
      res.Text("value type is not unique,valid is float64 or string");
      cvlog::ERROR("[http][Update] value type is not unique", decoded.LogText());
      return;
    }
    textual = true;
  }
  req.TakeBody();  // the records hold what it said
  if (!decoded.ok()) {
    res.status = 400;
    res.Text("value type is not float64 or string");
    cvlog::ERROR("[http][Update] value type is not int64 or string", decoded.LogText());
    return;
  }

  if (textual) {
    if (!Named(text, nulls, res) || SendFailed(upstream::StringUpdate(text), res)) return;
  } else {
    if (!Named(numeric, nulls, res) || SendFailed(upstream::Update(numeric, 0), res)) return;
    if (!config::Or0(config::Config()->Transfer).Gray.empty() && SendFailed(upstream::UpdateGary(numeric), res))
      return;
  }
  res.Text("success");
}

void Upload(const Request& req, Response& res) {
  // The server reads the whole body before a handler runs; a body that could not be read
  // never gets here.
  ResultMap table;
  // The records live on an arena: a request of many small records costs about its own size
  // instead of an allocation (and its bookkeeping) per record and per text.
  google::protobuf::Arena arena;
  auto& request = *google::protobuf::Arena::CreateMessage<tarvik3::TransferRequest>(&arena);
  proto::DecodeResult decoded = proto::FromJson(req.body(), &request);
  req.TakeBody();  // the request's records hold what it said
  if (!decoded.ok()) {
    cvlog::ERRORF("[http][Upload] Invalid data Format: {}", decoded.LogText());
    Reject(res, table, "Invalid data Format", upstream::InvalidDataFormat);
    return;
  }
  table["Total"] = int64_t{request.metricvalues_size()};
  table["SessionId"] = request.sessionid();

  for (const auto& m : request.metricvalues()) {
    if (m.metric().empty() || m.endpoint().empty())
      return Reject(res, table, "metric or endpoint is null", upstream::EmptyParames);
    if (m.endpoint().find_first_of("\n|") != std::string::npos)
      return Reject(res, table, "Endpoint contains invalid character, /n or |", upstream::InvalidEndpoint);
    if (!ValidMetricName(m.metric())) return Reject(res, table, "metric invalid", upstream::InvalidMetric);
    if (m.timestamp() <= 0)
      return Reject(res, table, "timestamp invalid, less than or equal zero", upstream::InvalidTimeStamp);
    if (!m.tags().empty() && !ValidTags(m.tags()))
      return Reject(res, table, "tags invalid, not in a=b format", upstream::InvalidTagsFormat);
  }

  ResultMap forwarded;
  if (!upstream::ThirdPartUpload(request, 0, forwarded).ok()) {
    Intake().ThirdPartFailedNum++;
    return Answer(res, 400, forwarded);
  }
  if (!config::Or0(config::Config()->Transfer).Gray.empty() &&
      !upstream::ThirdPartGaryUpload(request, 0, forwarded).ok()) {
    Intake().ThirdPartGrayFailedNum++;
    return Answer(res, 400, forwarded);
  }
  table["Message"] = std::string("ok");
  table["RetCode"] = int64_t{upstream::OK};
  Answer(res, 200, table);
}

void AddIntakeRoutes(Router& router) {
  router.Add(Route{"POST", "/api/update", Update, /*loopback_only=*/true});
  router.Add(Route{"POST", "/api/upload", Upload, false});
}

}  // namespace agent::http
