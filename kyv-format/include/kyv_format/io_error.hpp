#pragma once
// The I/O failure that byte sources and sinks report, shared by every layer above them.
#include <cstdint>
#include <string>
#include <system_error>

namespace kyv_format::error {

class IoError {
 public:
  enum class Kind : std::uint8_t {
    EndOfFile,         // input ended before the requested number of bytes
    Interrupted,       // a read or write was interrupted and may be retried
    NotFound,
    PermissionDenied,
    AlreadyExists,
    Other,
  };

  IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static IoError end_of_file() { return {Kind::EndOfFile, "unexpected end of file"}; }
  static IoError interrupted() { return {Kind::Interrupted, "operation interrupted"}; }
  static IoError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // From an operating-system error number: kind by the number, text from the system.
  static IoError from_errno(int err);
  static IoError from_error_code(std::error_code ec);

  Kind kind() const noexcept { return kind_; }
  int os_error() const noexcept { return os_error_; }  // 0 when not from the system
  // The error's own text (without any prefix).
  const std::string& message() const noexcept { return text_; }
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b) noexcept {
    return a.kind_ == b.kind_ && a.os_error_ == b.os_error_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  int os_error_ = 0;
  std::string text_;
};

}  // namespace kyv_format::error
