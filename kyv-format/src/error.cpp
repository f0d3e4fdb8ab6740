/*
 * Builds the I/O and format errors and renders them as text. The factories set the kind and just
 * the fields that kind needs, and message() and debug() switch on the kind to pick those fields up
 * again, so a new kind needs its factory, both switches and the name table changed together.
 * map_eof links the two error types for code that reads a container.
 */
#include "kyv_format/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kyv_format::error {

IoError IoError::from_errno(int err) {
  // Numbers without a case stay Kind::Other, but the raw number is kept in os_error_ all the same,
  // so ENOSPC can still be told apart.
  Kind k = Kind::Other;
  switch (err) {
    case EINTR: k = Kind::Interrupted; break;
    case ENOENT: k = Kind::NotFound; break;
    case EACCES:
    case EPERM: k = Kind::PermissionDenied; break;
    case EEXIST: k = Kind::AlreadyExists; break;
    default: break;
  }
  IoError e(k, std::generic_category().message(err));
  e.os_error_ = err;
  return e;
}

IoError IoError::from_error_code(std::error_code ec) {
  // Values from both categories are treated as errno numbers. In another category the number would
  // mean something else, so just the text is kept and os_error_ stays 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return IoError(Kind::Other, ec.message());
}

std::string IoError::debug() const {
  // Indexed by the numeric value of Kind, so the order here must follow the enum.
  static constexpr const char* kNames[] = {"EndOfFile", "Interrupted", "NotFound", "PermissionDenied",
                                           "AlreadyExists", "Other"};
  return fmt::format("IoError {{ kind: {}, os_error: {}, text: {:?} }}", kNames[static_cast<int>(kind_)], os_error_,
                     text_);
}

FormatError FormatError::io(IoError e) {
  FormatError f(Kind::Io);
  f.io_.emplace(std::move(e));
  return f;
}

FormatError FormatError::unsupported_version(std::uint8_t major, std::uint8_t minor) {
  FormatError f(Kind::UnsupportedVersion);
  f.major_ = major;
  f.minor_ = minor;
  return f;
}

FormatError FormatError::limit_exceeded(const char* what, std::uint64_t limit) {
  FormatError f(Kind::LimitExceeded);
  // The text completes a sentence in message(): "chunk length" with 4096 reads as "chunk length
  // exceeds the limit of 4096".
  f.text_ = what;
  f.number_ = limit;
  return f;
}

FormatError FormatError::malformed(const char* what) {
  FormatError f(Kind::Malformed);
  f.text_ = what;
  return f;
}

FormatError FormatError::field_order(std::uint16_t tag) {
  FormatError f(Kind::FieldOrder);
  // The tag travels in number_. message() prints tags in hex and debug() in decimal, so 16 shows
  // as 0x0010 and as FieldOrder(16).
  f.number_ = tag;
  return f;
}

FormatError FormatError::unknown_critical_field(std::uint16_t tag) {
  FormatError f(Kind::UnknownCriticalField);
  f.number_ = tag;
  return f;
}

FormatError FormatError::missing_field(const char* name) {
  FormatError f(Kind::MissingField);
  f.text_ = name;
  return f;
}

FormatError FormatError::invalid_identifier(const char* field) {
  FormatError f(Kind::InvalidIdentifier);
  f.text_ = field;
  return f;
}

FormatError FormatError::writer_state(const char* what) {
  FormatError f(Kind::WriterState);
  f.text_ = what;
  return f;
}

std::string FormatError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", io_ ? io_->message() : std::string());
    case Kind::BadMagic: return "not an KYV file (bad magic bytes)";
    case Kind::UnsupportedVersion: return fmt::format("unsupported KYV format version {}.{}", major_, minor_);
    case Kind::Truncated: return "container is truncated";
    case Kind::LimitExceeded: return fmt::format("{} exceeds the limit of {}", text(), number_);
    case Kind::Malformed: return fmt::format("malformed {}", text());
    case Kind::FieldOrder:
      return fmt::format("header fields are duplicated or out of order (tag 0x{:04x})", tag());
    case Kind::UnknownCriticalField: return fmt::format("unknown critical header field 0x{:04x}", tag());
    case Kind::MissingField: return fmt::format("required header field missing: {}", text());
    case Kind::InvalidIdentifier: return fmt::format("invalid identifier in {}", text());
    case Kind::TrailingData: return "unexpected data after the trailer";
    case Kind::WriterState: return fmt::format("writer used out of order: {}", text());
  }
  // Reached only if kind_ holds a value outside the cases above.
  return "unknown format error";
}

std::string FormatError::debug() const {
  static constexpr const char* kNames[] = {"Io",         "BadMagic",        "UnsupportedVersion",
                                           "Truncated",  "LimitExceeded",   "Malformed",
                                           "FieldOrder", "UnknownCriticalField", "MissingField",
                                           "InvalidIdentifier", "TrailingData", "WriterState"};
  std::string s = kNames[static_cast<int>(kind_)];
  // Kinds that carry no payload print the bare name, such as Truncated.
  switch (kind_) {
    case Kind::Io: s += fmt::format("({})", io_ ? io_->debug() : std::string()); break;
    case Kind::UnsupportedVersion: s += fmt::format(" {{ major: {}, minor: {} }}", major_, minor_); break;
    case Kind::LimitExceeded: s += fmt::format(" {{ what: {:?}, limit: {} }}", text(), number_); break;
    case Kind::FieldOrder:
    case Kind::UnknownCriticalField: s += fmt::format("({})", number_); break;
    case Kind::Malformed:
    case Kind::MissingField:
    case Kind::InvalidIdentifier:
    case Kind::WriterState: s += fmt::format("({:?})", text()); break;
    default: break;
  }
  return s;
}

bool operator==(const FormatError& a, const FormatError& b) noexcept {
  // The fields are compared whatever the kind, and texts by content rather than by address, so two
  // errors built separately from equal arguments compare equal.
  return a.kind_ == b.kind_ && a.major_ == b.major_ && a.minor_ == b.minor_ && a.number_ == b.number_ &&
         std::strcmp(a.text(), b.text()) == 0 && a.io_ == b.io_;
}

FormatError map_eof(IoError e) {
  // End of input inside a container means it was cut short. Other I/O errors, Interrupted
  // included, stay wrapped as Io.
  if (e.kind() == IoError::Kind::EndOfFile) return FormatError::truncated();
  return FormatError::io(std::move(e));
}

}  // namespace kyv_format::error
