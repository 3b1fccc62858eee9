#pragma once
// The heap bytes a test's code holds at its peak, from the sanitizers' allocator hooks. Only
// the sanitizer builds have them (AGENT_HEAP_METER): the tests that use this skip elsewhere.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_HEAP_METER 1

#include <atomic>
#include <cstddef>
#include <cstdint>

// The sanitizers' allocator interface; the compiler ships no header for it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                               void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace agent::testing {

// A hook pair calls Add and Sub; the peak is counted from the last Reset.
struct HeapMeter {
  std::atomic<int64_t> now{0}, peak{0};

  void Add(size_t n) {
    int64_t held = now.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
    int64_t top = peak.load(std::memory_order_relaxed);
    while (held > top && !peak.compare_exchange_weak(top, held, std::memory_order_relaxed)) {
    }
  }
  void Sub(const volatile void* p) {
    now.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
  }
  // The bytes above what was held at the Reset.
  void Reset() { peak.store(now.load()); base_ = now.load(); }
  int64_t Peak() const { return peak.load() - base_; }

 private:
  int64_t base_ = 0;
};

}  // namespace agent::testing
#endif
