#pragma once
// The one error type of the client. Every kind has a fixed display text, given by message();
// protocol failures and operating-system I/O errors convert into it implicitly, engine
// errors are mapped by each operation with a text of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/try.hpp"
#include "kyv_format/io_error.hpp"
#include "kyv_protocol/error.hpp"
#include "kyv_protocol/error_body.hpp"

namespace kyv_client::error {

using kyv_format::error::IoError;
using kyv_protocol::ProtocolError;
using kyv_protocol::types::DenyReason;

// The text the service sends, and the client shows, for a suspended account; the support
// address is a build setting.
std::string_view suspension_text();
// The text of an account whose keys live on another device, as the service sends it.
inline constexpr std::string_view kAccountExistsText =
    "this account already has keys on another device: restore your backup, or reset your keys";
// The text of a history answer longer than the client reads.
inline constexpr std::string_view kHistoryTooLongText = "Your history is too long to show here.";

class ClientError {
 public:
  // In this order; the application maps each to its own error kind by position.
  enum class Kind : std::uint8_t {
    Config,           // text
    Io,               // io()
    Rejected,         // text
    NotRecipient,     // text: the addressed organisation; ours(): this client's
    Expired,
    Denied,           // reason()
    Unavailable,      // text
    Login,            // text
    NotLoggedIn,
    OutputExists,     // path()
    Invalid,          // text, shown unchanged
    AccountExists,
    Suspended,
    Cancelled,
    NotConfirmed,
    ViewUnsupported,
    WriteFailed,      // path(): the folder; io(); text: the job; needed(), free(), spent()
    Other,            // text, shown unchanged
  };

  // The general conversions: a protocol failure by its kind, an I/O error unchanged.
  ClientError(const ProtocolError& e);  // NOLINT(implicit)
  ClientError(IoError e);               // NOLINT(implicit)

  static ClientError config(std::string text) { return ClientError(Kind::Config, std::move(text)); }
  static ClientError rejected(std::string text) { return ClientError(Kind::Rejected, std::move(text)); }
  static ClientError not_recipient(std::string addressed, std::string ours);
  static ClientError expired() { return ClientError(Kind::Expired); }
  static ClientError denied(DenyReason reason);
  static ClientError unavailable(std::string text) { return ClientError(Kind::Unavailable, std::move(text)); }
  static ClientError login(std::string text) { return ClientError(Kind::Login, std::move(text)); }
  static ClientError not_logged_in() { return ClientError(Kind::NotLoggedIn); }
  static ClientError output_exists(std::filesystem::path path);
  static ClientError invalid(std::string text) { return ClientError(Kind::Invalid, std::move(text)); }
  static ClientError account_exists() { return ClientError(Kind::AccountExists); }
  static ClientError suspended() { return ClientError(Kind::Suspended); }
  static ClientError cancelled() { return ClientError(Kind::Cancelled); }
  static ClientError not_confirmed() { return ClientError(Kind::NotConfirmed); }
  static ClientError view_unsupported() { return ClientError(Kind::ViewUnsupported); }
  static ClientError other(std::string text) { return ClientError(Kind::Other, std::move(text)); }
  // Other, with kHistoryTooLongText.
  static ClientError history_too_long() { return other(std::string(kHistoryTooLongText)); }
  // The system refused a write in `folder` while doing `job` ("open report.kyv"), which needs
  // `needed` bytes there; `free` what the folder still had then, when known. `spent`: the
  // file's release was already spent.
  static ClientError write_failed(std::filesystem::path folder, std::string job, IoError io, std::uint64_t needed,
                                  std::optional<std::uint64_t> free, bool spent);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& ours() const noexcept { return ours_; }                 // NotRecipient
  DenyReason reason() const noexcept { return reason_; }                     // Denied
  const std::filesystem::path& path() const noexcept { return path_; }       // OutputExists, WriteFailed
  const IoError& io() const noexcept { return io_; }                         // Io, WriteFailed
  std::uint64_t needed() const noexcept { return needed_; }                  // WriteFailed
  const std::optional<std::uint64_t>& free() const noexcept { return free_; }  // WriteFailed
  bool spent() const noexcept { return spent_; }                             // WriteFailed
  // Any kind: the output is whole at this path, but the sync of its folder failed, so the disk
  // could not confirm that it lasts. It is kept there and named, for the user to check.
  const std::filesystem::path& kept() const noexcept { return kept_; }
  ClientError& kept_at(std::filesystem::path path) & {
    kept_ = std::move(path);
    return *this;
  }
  ClientError&& kept_at(std::filesystem::path path) && { return std::move(kept_at(std::move(path))); }

  // The display text of the kind with its payload.
  std::string message() const;

 private:
  explicit ClientError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  std::string text_of_kind() const;

  Kind kind_;
  std::string text_;
  std::string ours_;
  DenyReason reason_ = DenyReason::InvalidRequest;
  std::filesystem::path path_;
  IoError io_ = IoError::other({});
  std::uint64_t needed_ = 0;
  std::optional<std::uint64_t> free_;
  bool spent_ = false;
  std::filesystem::path kept_;
};

// The current time in whole seconds since the Unix epoch (0 before it).
std::uint64_t now();

}  // namespace kyv_client::error

namespace kyv_client {
using error::ClientError;
using error::IoError;
using error::now;
}  // namespace kyv_client
