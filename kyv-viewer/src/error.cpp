/*
 * Turns a ViewError into the sentence shown to the user, and compares two errors by kind and by
 * the characters of their text, not its address.
 */
#include "kyv_viewer/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kyv_viewer {

std::string ViewError::message() const {
  switch (kind_) {
    case Kind::Unreadable: return fmt::format("this file can't be shown: {}", text_);
    case Kind::TooLarge: return fmt::format("this file is too large to show ({})", text_);
    case Kind::NoSuchPage: break;
  }
  return "no such page";
}

bool operator==(const ViewError& a, const ViewError& b) noexcept {
  return a.kind_ == b.kind_ && std::strcmp(a.text_, b.text_) == 0;
}

}  // namespace kyv_viewer
