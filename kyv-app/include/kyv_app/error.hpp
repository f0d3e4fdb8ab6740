#pragma once
// The one error every command answers with, and the error value the command bridge hands
// to the pages: that record, or the bridge's own refusal of an argument it cannot read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kyv_base/json_record.hpp"
#include "kyv_client/error.hpp"

namespace kyv_app::error {

using kyv_base::json::Json;

class AppError {
 public:
  // The client's kinds in their order, then the application object's own.
  enum class Kind : std::uint8_t {
    Config,
    Io,
    Rejected,
    NotRecipient,
    Expired,
    Denied,
    Unavailable,
    Login,
    NotLoggedIn,
    OutputExists,
    Invalid,
    AccountExists,
    Suspended,
    Cancelled,
    NotConfirmed,
    ViewUnsupported,
    WriteFailed,
    Other,
    NotConfigured,
  };

  // The client error's kind and display text (invalid UTF-8 in it shown as U+FFFD), its
  // refusal code when denied, its path when the output exists.
  AppError(const kyv_client::ClientError& e);  // NOLINT(implicit)
  AppError(kyv_client::IoError e);             // NOLINT(implicit)

  static AppError other(std::string message);
  // "KYV is not set up yet"
  static AppError not_configured();
  // A one-time file refused as opened, whose open on this computer was cut short: the denial
  // with the refusal code "unfinished_open".
  static AppError unfinished_open(const kyv_client::ClientError& denied);

  Kind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept;
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& deny_reason() const noexcept { return deny_reason_; }
  // 1 for a refusal of the file or the account, 3 when the service is unavailable, else 2.
  std::uint8_t exit_code() const noexcept;
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

  // The object with exactly "deny_reason", "exit_code", "kind", "message", "path" in that
  // (alphabetical) order, absent values null; a path that is not UTF-8 makes it the string
  // "path contains invalid UTF-8 characters" instead.
  Json to_json() const;

 private:
  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> deny_reason_;
  std::optional<std::filesystem::path> path_;
};

// The bridge's refusal of a command argument that is missing or of the wrong type; the
// command did not run. Not an AppError: the text names the command and the argument.
struct ArgError {
  std::string message;
};

// What a failed command hands to the bridge.
class CommandError {
 public:
  CommandError(AppError e) : v_(std::move(e)) {}  // NOLINT(implicit)
  CommandError(ArgError e) : v_(std::move(e)) {}  // NOLINT(implicit)
  CommandError(const kyv_client::ClientError& e) : v_(AppError(e)) {}  // NOLINT(implicit)

  const AppError* app_error() const { return std::get_if<AppError>(&v_); }
  const ArgError* arg_error() const { return std::get_if<ArgError>(&v_); }
  // The record's JSON (AppError::to_json), or the refusal's text as a JSON string.
  Json to_json() const;

 private:
  std::variant<AppError, ArgError> v_;
};

// A command's answer: its JSON result, or the error for the bridge.
using Reply = std::expected<Json, CommandError>;

// Compact JSON text a command wrote itself, handed to the page as it is: a long list then
// costs neither a tree nor a second writing.
struct JsonText {
  std::string text;
};
using TextReply = std::expected<JsonText, CommandError>;

}  // namespace kyv_app::error

namespace kyv_app {
using error::AppError;
using error::ArgError;
using error::CommandError;
using error::Json;
using error::JsonText;
using error::Reply;
using error::TextReply;
}  // namespace kyv_app
