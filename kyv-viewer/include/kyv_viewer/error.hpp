#pragma once
// The document library's one error type, with the texts the user reads.
#include <cstdint>
#include <string>

namespace kyv_viewer {

class ViewError {
 public:
  enum class Kind : std::uint8_t { Unreadable, TooLarge, NoSuchPage };

  // `message` and `reason` must be static texts.
  static ViewError unreadable(const char* message) noexcept { return {Kind::Unreadable, message}; }
  static ViewError too_large(const char* reason) noexcept { return {Kind::TooLarge, reason}; }
  static ViewError no_such_page() noexcept { return {Kind::NoSuchPage, ""}; }

  Kind kind() const noexcept { return kind_; }
  // The message (Unreadable) or reason word (TooLarge); "" for NoSuchPage.
  const char* text() const noexcept { return text_; }
  // "this file can't be shown: {}", "this file is too large to show ({})" or "no such page".
  std::string message() const;

  friend bool operator==(const ViewError& a, const ViewError& b) noexcept;

 private:
  ViewError(Kind k, const char* t) noexcept : kind_(k), text_(t) {}
  Kind kind_;
  const char* text_;
};

}  // namespace kyv_viewer
