#pragma once
// Runs a test once on the portable code and once on the fastest code this CPU has.
#include <gtest/gtest.h>

#include <string>
#include "../src/simd.hpp"

class CodePaths : public ::testing::TestWithParam<bool> {  // the parameter: portable only
 protected:
  void SetUp() override { kyv_crypto::simd::force_portable(GetParam()); }
  void TearDown() override { kyv_crypto::simd::force_portable(false); }
};

inline std::string code_path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "portable" : "fastest";
}

#define KYV_ON_BOTH_CODE_PATHS(suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Bool(), code_path_name)
