/*
 * Combines CPU features, detected on first use and then cached, with two process-wide override
 * flags that stay changeable at run time.
 */
#include "simd.hpp"

#include <atomic>

namespace kyv_crypto::simd {
namespace {

// Relaxed access is enough for both flags: they publish no other data.
std::atomic<bool> g_portable{false};
std::atomic<bool> g_avx2_only{false};

struct Cpu {
  bool avx2 = false;
  bool bmi2 = false;
  bool avx512vl = false;
};

Cpu ask_cpu() {
  Cpu c;
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  c.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  c.bmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  // Builds on c.avx2, so it must come after that assignment.
  c.avx512vl = c.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
  return c;
}

const Cpu& cpu() {
  static const Cpu c = ask_cpu();
  return c;
}

}  // namespace

bool avx2() noexcept { return cpu().avx2 && !g_portable.load(std::memory_order_relaxed); }

bool bmi2() noexcept { return cpu().bmi2 && !g_portable.load(std::memory_order_relaxed); }

// Going through avx2() lets force_portable switch this off too, while force_avx2 leaves avx2() and
// bmi2() unchanged.
bool avx512vl() noexcept { return cpu().avx512vl && avx2() && !g_avx2_only.load(std::memory_order_relaxed); }

void force_portable(bool on) noexcept { g_portable.store(on, std::memory_order_relaxed); }

void force_avx2(bool on) noexcept { g_avx2_only.store(on, std::memory_order_relaxed); }

}  // namespace kyv_crypto::simd
