/*
 * Finds test vector files and decodes their JSON and hex. Lookups return nullopt when something is
 * absent, while unreadable or malformed content throws.
 */
#include "kyv_testing/vectors.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include "kyv_base/codec.hpp"

namespace kyv_testing {

// A non-empty environment variable overrides the directory compiled in through the macro of the
// same name. The error_code overload turns file system errors into nullopt.
std::optional<std::filesystem::path> vectors_dir() {
  std::filesystem::path p;
  if (const char* env = std::getenv("KYV_VECTORS_DIR"); env && *env)
    p = env;
  else
    p = KYV_VECTORS_DIR;
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> vector_file(const std::string& name) {
  auto d = vectors_dir();
  if (!d) return std::nullopt;
  auto p = *d / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

nlohmann::json load_json(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  return nlohmann::json::parse(in);
}

kyv_base::Bytes unhex(const std::string& s) {
  auto b = kyv_base::hex_decode(s);
  if (!b) throw std::runtime_error("bad hex in test data: " + s.substr(0, 40));
  return *b;
}

}  // namespace kyv_testing
