/*
 * One lazily created 64-bit Mersenne Twister, first seeded from the system clock, backs both Seed
 * and Intn. Its mutex keeps concurrent draws and reseeds from touching the generator at once.
 */
#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace agent::common {

namespace {

struct Source {
  std::mutex mu;  // guards gen
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Source& Global() {
  static auto* s = new Source();
  return *s;
}

}  // namespace

void Seed(uint64_t seed) {
  Source& s = Global();
  std::lock_guard lock(s.mu);
  s.gen.seed(seed);
}

int64_t Intn(int64_t n) {
  // For n below 1 the distribution's range would be empty, so 0 is returned instead.
  if (n < 1) return 0;
  Source& s = Global();
  std::lock_guard lock(s.mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(s.gen);
}

}  // namespace agent::common
