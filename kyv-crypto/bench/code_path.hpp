#pragma once
// Benchmark argument 0 runs the portable code, 1 the fastest this CPU has, so both are measured in
// one run.
#include <benchmark/benchmark.h>

#include "../src/simd.hpp"

struct CodePath {
  explicit CodePath(benchmark::State& st, int arg = 0) {
    kyv_crypto::simd::force_portable(st.range(arg) == 0);
    st.SetLabel(kyv_crypto::simd::avx2() ? "avx2" : "portable");
  }
  ~CodePath() { kyv_crypto::simd::force_portable(false); }
  CodePath(const CodePath&) = delete;
  CodePath& operator=(const CodePath&) = delete;
};
