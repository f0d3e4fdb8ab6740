#pragma once
// Shared by the record tests: what reading a text as a record gives, and sample ids.
#include <string>
#include <string_view>
#include "kyv_base/json_record.hpp"

namespace record_fixtures {

// "ok", or the reader's message.
template <class T>
std::string read_outcome(std::string_view text) {
  auto r = kyv_base::json::read_text<T>(text);
  return r ? "ok" : r.error().message();
}

// One 16-byte id, written in lower and in upper case.
inline constexpr const char* kId = "00112233445566778899aabbccddeeff";
inline constexpr const char* kIdUpper = "00112233445566778899AABBCCDDEEFF";

}  // namespace record_fixtures
