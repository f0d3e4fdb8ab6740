/*
 * Gathers I/O failures, protocol failures and the client's own refusals into one error type, and
 * words them for the user. Constructors and factories pick a kind and fill just the fields that
 * kind needs; message() builds the text from them when it is called. A field a kind doesn't use
 * keeps its initial value, so the kind has to be checked before a field is relied on.
 */
#include "kyv_client/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "kyv_protocol/client.hpp"
#include "text.hpp"

#ifndef KYV_SUPPORT_EMAIL
#error "KYV_SUPPORT_EMAIL must be set by the build"
#endif

namespace kyv_client::error {
namespace {

// Stored once: the display text of Suspended and the service message it is recognised by.
const std::string& suspension() {
  // Built on the first call and kept until the process ends, which is what lets suspension_text()
  // return a view of it.
  static const std::string text =
      fmt::format("your KYV account is suspended; write to {} if you think this is a mistake", KYV_SUPPORT_EMAIL);
  return text;
}

// What a refused write tells, naming the folder, the job and the sizes.
std::string write_failure_text(const ClientError& e) {
  const std::string folder = detail::lossy(e.path().string());
  const std::string needed = detail::size_text(e.needed());
  // The text of this kind is the job as a verb phrase completing "to ...": the job "save the file"
  // gives "There isn't enough free space in /data to save the file".
  switch (e.io().os_error()) {
    case ENOSPC:
      // The free space is optional; without it the sentence gives the needed size alone instead of
      // reading an empty optional.
      if (!e.free())
        return fmt::format("There isn't enough free space in {} to {} ({} needed)", folder, e.text(), needed);
      return fmt::format("There isn't enough free space in {} to {} ({} needed, {} free)", folder, e.text(), needed,
                         detail::size_text(*e.free()));
    case EDQUOT:
      return fmt::format("Your disk quota is used up, so there isn't room in {} to {} ({} needed)", folder, e.text(),
                         needed);
    case EROFS:
      return fmt::format("{} is on a read-only disk, so nothing can be written there to {}", folder, e.text());
    case EACCES:
    case EPERM:
      return fmt::format("You don't have permission to write in {}, so it can't be used to {}", folder, e.text());
    case EIO:
      return fmt::format("The disk holding {} reported an input/output error while trying to {}", folder, e.text());
    default: break;
  }
  return fmt::format("Writing in {} failed while trying to {}: {}", folder, e.text(), e.io().message());
}

}  // namespace

std::string_view suspension_text() { return suspension(); }

ClientError::ClientError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}

// The kind starts as Other, so the branches below that set only the text keep it.
ClientError::ClientError(const ProtocolError& e) : kind_(Kind::Other) {
  using PK = ProtocolError::Kind;
  switch (e.kind()) {
    case PK::InsecureUrl:
      kind_ = Kind::Config;
      text_ = fmt::format("insecure URL {}", e.text());
      return;
    case PK::Network:
      kind_ = Kind::Unavailable;
      text_ = e.text();
      return;
    case PK::Denied:
      // A denial for this reason is an outage, not a decision about the user, so it gets the same
      // kind as a network failure and leaves the reason unset.
      if (e.reason() == DenyReason::Unavailable) {
        kind_ = Kind::Unavailable;
        text_ = "service reported unavailable";
      } else {
        kind_ = Kind::Denied;
        reason_ = e.reason();
      }
      return;
    case PK::ServiceMessage:
      // Exact comparison: the service sends these texts byte for byte.
      if (e.text() == kAccountExistsText) {
        kind_ = Kind::AccountExists;
      } else if (e.text() == suspension()) {
        // The text compared includes this build's support address: if the service writes another
        // one, the message falls through to Invalid and is shown as received.
        kind_ = Kind::Suspended;
      } else {
        kind_ = Kind::Invalid;
        text_ = e.text();
      }
      return;
    case PK::UnexpectedStatus:
      // Status 503 becomes Unavailable with "HTTP 503", while 404 stays Other and keeps the
      // protocol error's own message.
      if (e.status() >= 500) {
        kind_ = Kind::Unavailable;
        text_ = fmt::format("HTTP {}", e.status());
      } else {
        text_ = e.message();
      }
      return;
    case PK::InvalidResponse:
    case PK::Crypto:
      text_ = e.message();
      return;
  }
  text_ = e.message();
}

// The general text field holds the organization addressed; only ours needs a field of its own.
ClientError ClientError::not_recipient(std::string addressed, std::string ours) {
  ClientError e(Kind::NotRecipient, std::move(addressed));
  e.ours_ = std::move(ours);
  return e;
}

ClientError ClientError::denied(DenyReason reason) {
  ClientError e(Kind::Denied);
  e.reason_ = reason;
  return e;
}

// The job travels in the general text field. `spent` records that the file's key was already
// released, which text_of_kind() uses to decide whether to add advice about sending again.
ClientError ClientError::write_failed(std::filesystem::path folder, std::string job, IoError io, std::uint64_t needed,
                                      std::optional<std::uint64_t> free, bool spent) {
  ClientError e(Kind::WriteFailed, std::move(job));
  e.path_ = std::move(folder);
  e.io_ = std::move(io);
  e.needed_ = needed;
  e.free_ = free;
  e.spent_ = spent;
  return e;
}

ClientError ClientError::output_exists(std::filesystem::path path) {
  ClientError e(Kind::OutputExists);
  e.path_ = std::move(path);
  return e;
}

std::string ClientError::message() const {
  // A kept path can accompany any kind: the sentence about checking the file is added after that
  // kind's usual text.
  if (kept_.empty()) return text_of_kind();
  return fmt::format("{}. It was kept at {}, but the disk could not confirm that it was saved: check it",
                     text_of_kind(), detail::lossy(kept_.string()));
}

std::string ClientError::text_of_kind() const {
  switch (kind_) {
    case Kind::Config: return fmt::format("configuration error: {}", text_);
    case Kind::Io: return io_.message();
    case Kind::Rejected: return fmt::format("artifact rejected: {}", text_);
    case Kind::NotRecipient:
      return fmt::format("this artifact is addressed to {}, not to your organization ({})", text_, ours_);
    case Kind::Expired: return "artifact expired";
    case Kind::Denied: return fmt::format("access denied: {}", kyv_protocol::types::to_string(reason_));
    case Kind::Unavailable: return fmt::format("KYV service unavailable: {}", text_);
    case Kind::Login: return fmt::format("login failed: {}", text_);
    case Kind::NotLoggedIn: return "not logged in (run `kyv login`)";
    case Kind::OutputExists:
      return fmt::format("{} already exists (use --overwrite or choose another directory)", path_.string());
    case Kind::Invalid: return text_;
    case Kind::AccountExists: return std::string(kAccountExistsText);
    case Kind::Suspended: return suspension();
    case Kind::Cancelled: return "cancelled";
    case Kind::NotConfirmed: return "not confirmed: confirm it's you to continue";
    case Kind::ViewUnsupported:
      return "view-only files can't be shown on this computer: it can't block screenshots. Open the file on a Mac "
             "or a Windows computer";
    case Kind::WriteFailed:
      // A kept file is there to check; it need not be sent again.
      if (!spent_ || !kept_.empty()) return write_failure_text(*this);
      // Reached only when the key is spent and no file was kept, so trying again may not be
      // enough.
      return write_failure_text(*this) +
             ". The key to the file had already been released: if it could be opened only once, ask the sender to "
             "send it again.";
    case Kind::Other: return text_;
  }
  return text_;
}

std::uint64_t now() { return static_cast<std::uint64_t>(kyv_protocol::unix_now()); }

}  // namespace kyv_client::error
