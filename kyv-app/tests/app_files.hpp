#pragma once
// A file's contents, for the application tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kyv_app_test {

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kyv_app_test
