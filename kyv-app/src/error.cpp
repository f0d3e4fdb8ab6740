/*
 * Carries failures from the client and the app to the caller as a kind, a message and, for some
 * kinds, a deny reason or a path. An AppError is built from a client error or by a named factory,
 * and its kind then decides both its name and its exit code. CommandError holds either such an
 * error or an argument error, and picks the JSON form to match.
 */
#include "kyv_app/error.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "kyv_protocol/error_body.hpp"
#include "result.hpp"
#include "text.hpp"

namespace kyv_app::error {
namespace {

using CK = kyv_client::ClientError::Kind;
using K = AppError::Kind;

// Indexed by the number of the Kind, so the order must follow the enum. A name left out at the end
// would still compile and give an empty string.
constexpr std::array<std::string_view, 19> kKindNames{
    "config",    "io",         "rejected",      "not_recipient",    "expired",      "denied", "unavailable",
    "login",     "not_logged_in", "output_exists", "invalid",       "account_exists", "suspended", "cancelled",
    "not_confirmed", "view_unsupported", "write_failed", "other", "not_configured",
};

// The client's kinds map one to one, in order.
static_assert(static_cast<int>(CK::Other) == static_cast<int>(K::Other));
// The constructor below casts one enum to the other by number, so a kind added to either must
// shift both alike.
static_assert(static_cast<int>(CK::ViewUnsupported) == static_cast<int>(K::ViewUnsupported));
static_assert(static_cast<int>(CK::WriteFailed) == static_cast<int>(K::WriteFailed));

}  // namespace

AppError::AppError(const kyv_client::ClientError& e)
    : kind_(static_cast<Kind>(static_cast<std::uint8_t>(e.kind()))), message_(detail::lossy_utf8(e.message())) {
  // Only Denied has a reason and only OutputExists a path; for other kinds both stay empty and are
  // written as null.
  if (e.kind() == CK::Denied) deny_reason_ = std::string(kyv_protocol::types::code(e.reason()));
  if (e.kind() == CK::OutputExists) path_ = e.path();
}

AppError::AppError(kyv_client::IoError e) : AppError(kyv_client::ClientError(std::move(e))) {}

AppError AppError::other(std::string message) { return AppError(Kind::Other, detail::lossy_utf8(message)); }

AppError AppError::not_configured() { return AppError(Kind::NotConfigured, "KYV is not set up yet"); }

// Only the reason is replaced: kind and message stay those of the denial, and so does the exit
// code.
AppError AppError::unfinished_open(const kyv_client::ClientError& denied) {
  AppError e(denied);
  e.deny_reason_ = "unfinished_open";
  return e;
}

std::string_view AppError::kind_name() const noexcept { return kKindNames[static_cast<std::size_t>(kind_)]; }

std::uint8_t AppError::exit_code() const noexcept {
  switch (kind_) {
    case Kind::Rejected:
    case Kind::NotRecipient:
    case Kind::Expired:
    case Kind::Denied:
    case Kind::Suspended: return 1;
    case Kind::Unavailable: return 3;
    // A kind not listed above, including one added later, exits with 2.
    default: return 2;
  }
}

Json AppError::to_json() const {
  Json path = nullptr;
  if (path_) {
    auto text = detail::path_text(*path_);
    // A path that cannot be written as text replaces the whole record with a plain JSON string.
    if (!text) return Json(std::string(detail::kInvalidPathText));
    path = std::move(*text);
  }
  Json out = Json::object();
  out["deny_reason"] = deny_reason_ ? Json(*deny_reason_) : Json(nullptr);
  out["exit_code"] = exit_code();
  out["kind"] = std::string(kind_name());
  out["message"] = message_;
  out["path"] = std::move(path);
  return out;
}

Json CommandError::to_json() const {
  // An app error becomes an object, an argument error a bare string, so the receiver must expect
  // both.
  if (const auto* e = app_error()) return e->to_json();
  return Json(std::get<ArgError>(v_).message);
}

}  // namespace kyv_app::error

namespace kyv_app::detail {

AppError not_kept(const AppError& saved, std::string_view done, std::string_view next) {
  // The sentence supplies the comma after done and the full stop after the saved message, so done
  // should come without closing punctuation.
  std::string text = fmt::format("{}, but this computer could not save it: {}. {}", done, saved.message(), next);
  if (saved.kind() == AppError::Kind::Io) return AppError(kyv_client::IoError::other(std::move(text)));
  return AppError::other(std::move(text));
}

}  // namespace kyv_app::detail
