#include "simd.hpp"

#include <atomic>

namespace kyv_crypto::simd {
namespace {

std::atomic<bool> g_forced{false};

bool cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace

bool avx2() noexcept {
  static const bool has = cpu_has_avx2();
  return has && !g_forced.load(std::memory_order_relaxed);
}

void force_portable(bool on) noexcept { g_forced.store(on, std::memory_order_relaxed); }

}  // namespace kyv_crypto::simd
