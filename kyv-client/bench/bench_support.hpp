#pragma once
// What every client benchmark needs when its set-up fails, and a reader of a sealed file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kyv_format/io.hpp"

namespace kyv_bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

inline std::unique_ptr<kyv_format::io::FileReader> reader(const std::filesystem::path& p) {
  auto r = kyv_format::io::FileReader::open(p);
  if (!r) die(r.error().message());
  return std::move(*r);
}

}  // namespace kyv_bench
