// What the metric queue, the resend files and the replay work with, handed in so that each can
// be built on its own: the clock (Unix seconds and pauses), the configuration, the upload calls
// and the random pause source. Production wires the real ones through ProductionDeps().
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <functional>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"
#include "funcs/metric.h"

namespace agent::cache {

using Point = funcs::Point;
// A batch of points; sends swap it into the request and back, so nothing is copied.
using Batch = google::protobuf::RepeatedPtrField<Point>;

// The two upload calls the queue and the replay make. An ok status means delivered, or, when it
// is partial, delivered without points that the server cannot take at all. The batch is handed
// back unchanged.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // Main transfer servers; try number 0 logs the request, 1 and 2 do not.
  virtual common::Status Update(Batch& points, int tryNum) = 0;
  // Grey-release transfer servers.
  virtual common::Status UpdateGary(Batch& points) = 0;
  // The process is stopping: calls in flight end at once as failed, and later ones fail.
  virtual void Cancel() {}
};

// The transfer uploads of the upstream component; a batch refused for its size is sent in parts,
// without the points the server cannot take at all.
Uploader& TransferUploader();

struct Deps {
  common::Clock* clock = nullptr;             // Now() gives the Unix time; SleepFor pauses
  config::ConfigHolder* config = nullptr;
  Uploader* uploader = nullptr;
  std::function<int64_t(int64_t)> randInt;    // RandInt: 0 to n-1
};

// The system clock, the process-wide configuration, the transfer uploads and RandInt.
Deps ProductionDeps();

// Reseeds the process-wide random source with the current Unix time in nanoseconds, then draws
// from 0 to n-1.
int64_t RandInt(int64_t n);

}  // namespace agent::cache
