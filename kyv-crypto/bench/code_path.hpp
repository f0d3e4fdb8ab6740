#pragma once
// Benchmark argument 0 runs the portable code, 1 the AVX2 kernels alone and 2 the fastest this CPU
// has (AVX2 with the AVX-512VL Keccak where present), so every path is measured in one run.
#include <benchmark/benchmark.h>

#include "../src/simd.hpp"

struct CodePath {
  explicit CodePath(benchmark::State& st, int arg = 0) {
    namespace simd = kyv_crypto::simd;
    simd::force_portable(st.range(arg) == 0);
    simd::force_avx2(st.range(arg) == 1);
    st.SetLabel(simd::avx512vl() ? "avx2+avx512vl" : simd::avx2() ? "avx2" : "portable");
  }
  ~CodePath() {
    kyv_crypto::simd::force_portable(false);
    kyv_crypto::simd::force_avx2(false);
  }
  CodePath(const CodePath&) = delete;
  CodePath& operator=(const CodePath&) = delete;
};
