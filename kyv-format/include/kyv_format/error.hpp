#pragma once
// Failures of the container format: parse, limit and order errors of header, records and trailer.
#include <cstdint>
#include <optional>
#include <string>
#include "kyv_format/io_error.hpp"

namespace kyv_format::error {

class FormatError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    BadMagic,
    UnsupportedVersion,
    Truncated,
    LimitExceeded,
    Malformed,
    FieldOrder,
    UnknownCriticalField,
    MissingField,
    InvalidIdentifier,
    TrailingData,
    WriterState,
  };

  // Every `const char*` argument must be a static text.
  static FormatError io(IoError e);
  static FormatError bad_magic() { return FormatError(Kind::BadMagic); }
  static FormatError unsupported_version(std::uint8_t major, std::uint8_t minor);
  static FormatError truncated() { return FormatError(Kind::Truncated); }
  static FormatError limit_exceeded(const char* what, std::uint64_t limit);
  static FormatError malformed(const char* what);
  static FormatError field_order(std::uint16_t tag);
  static FormatError unknown_critical_field(std::uint16_t tag);
  static FormatError missing_field(const char* name);
  static FormatError invalid_identifier(const char* field);
  static FormatError trailing_data() { return FormatError(Kind::TrailingData); }
  static FormatError writer_state(const char* what);

  Kind kind() const noexcept { return kind_; }
  // The fixed payload text (quantity, element, field or misuse); "" for kinds without one.
  const char* text() const noexcept { return text_ ? text_ : ""; }
  std::uint64_t limit() const noexcept { return number_; }               // LimitExceeded
  std::uint16_t tag() const noexcept { return std::uint16_t(number_); }  // FieldOrder, UnknownCriticalField
  std::uint8_t major() const noexcept { return major_; }                 // UnsupportedVersion
  std::uint8_t minor() const noexcept { return minor_; }
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }  // Io only

  std::string message() const;  // the display text
  std::string debug() const;    // kind name and payload, for diagnostics only

  friend bool operator==(const FormatError& a, const FormatError& b) noexcept;

 private:
  explicit FormatError(Kind k) noexcept : kind_(k) {}
  Kind kind_;
  std::uint8_t major_ = 0;
  std::uint8_t minor_ = 0;
  std::uint64_t number_ = 0;
  const char* text_ = nullptr;
  std::optional<IoError> io_;
};

// An early end of input becomes Truncated; every other I/O error becomes Io unchanged.
FormatError map_eof(IoError e);

}  // namespace kyv_format::error
