#pragma once
// Finding the known-answer vector files in place (they are never copied into the tree).
#include <filesystem>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include "kyv_base/bytes.hpp"

namespace kyv_testing {

// The vector folder: $KYV_VECTORS_DIR, else the build's configured folder; nullopt when absent.
std::optional<std::filesystem::path> vectors_dir();
// The path of one vector file, or nullopt when the folder or the file is absent.
std::optional<std::filesystem::path> vector_file(const std::string& name);
nlohmann::json load_json(const std::filesystem::path& p);
kyv_base::Bytes unhex(const std::string& s);  // test data only: aborts the test on bad hex

}  // namespace kyv_testing

// Skips the current test, naming the file, when a vector file is not there.
#define KYV_VECTOR_OR_SKIP(var, name)                                              \
  auto var##_path = ::kyv_testing::vector_file(name);                              \
  if (!var##_path) GTEST_SKIP() << "skipped: vector file " << (name) << " absent"; \
  auto var = ::kyv_testing::load_json(*var##_path)
