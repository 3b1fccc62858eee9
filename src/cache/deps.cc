/*
 * Wires the production dependencies. A single process-wide Transfer adapter forwards each Uploader
 * call to the upstream transfer functions, and RandInt reseeds the shared random source before
 * every draw.
 */
#include "cache/deps.h"

#include <chrono>

#include "common/random.h"
#include "upstream/transfer.h"

namespace agent::cache {

namespace {

class Transfer final : public Uploader {
 public:
  common::Status Update(Batch& points, int tryNum) override { return upstream::UpdateInParts(points, tryNum); }
  common::Status UpdateGary(Batch& points) override { return upstream::UpdateGaryInParts(points); }
  void Cancel() override { upstream::CancelUploads(); }
};

}  // namespace

Uploader& TransferUploader() {
  static Transfer t;
  return t;
}

int64_t RandInt(int64_t n) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Because it reseeds on every call, two calls that read the same nanosecond count draw the same
  // value.
  common::Seed(static_cast<uint64_t>(ns.count()));
  return common::Intn(n);
}

Deps ProductionDeps() {
  return Deps{&common::SystemClock(), &config::Holder(), &TransferUploader(), RandInt};
}

}  // namespace agent::cache
