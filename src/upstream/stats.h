// Counters of the upstream calls, process-wide and atomic; the self-statistics read them.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::upstream {

struct TransferStats {
  std::atomic<int64_t> TransferRetryNum{0};      // repeated tries towards the main servers
  std::atomic<int64_t> TransferGrayRetryNum{0};  // repeated tries towards the grey servers
  std::atomic<int64_t> TransferSuccessNum{0};    // points of delivered main uploads
  std::atomic<int64_t> TransferCurrentLatency{0};  // Latency of the last delivered main upload
  std::atomic<int64_t> TransferMaxLatency{0};      // largest such Latency
  std::atomic<int64_t> TransferCreateGrpcConnections{0};  // pooled transfer connections dialled
  std::atomic<int64_t> HbsCreateGrpcConnections{0};       // pooled heartbeat connections dialled
  // Forwarded uploads of other programs: points answered, the last and largest Latency, and the
  // Invalid of the last answer that had any (stored, not summed); then the same towards grey.
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
};
TransferStats& Stats();

}  // namespace agent::upstream
