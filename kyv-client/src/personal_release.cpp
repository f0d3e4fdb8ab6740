// A file received by a personal account: verified against its sender's registry record, the
// recipient share unwrapped with the device's key, and the service's share asked for with
// device-signed requests, again every 3 s while the sender's approval is pending. Opening and
// viewing build on it, and each sends the receipt once the file is out, without waiting for
// its answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/info.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_client/view.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/release.hpp"
#include "personal_internal.hpp"

namespace kyv_client::client {
namespace {

using namespace std::chrono_literals;
namespace ep = kyv_protocol::endpoints;
namespace pp = kyv_protocol::personal;
using kyv_format::header::Header;
using Kind = open::Step::Kind;
using personal::detail::path_of;

constexpr auto kPause = 3000ms;
constexpr auto kSlice = 200ms;

// The wait between two asks, slept in slices so that a cancel is seen within one of them.
std::expected<void, ClientError> pause(const std::atomic<bool>& cancel) {
  for (auto remaining = kPause; remaining > 0ms;) {
    if (cancel.load()) return std::unexpected(ClientError::cancelled());
    const auto slice = std::min(remaining, kSlice);
    std::this_thread::sleep_for(slice);
    remaining -= slice;
  }
  return {};
}

// Receipts still on their way. Made at the first receipt, after the transport's own set-up,
// so at exit it is destroyed first and waits for them before the transport is torn down.
class Receipts {
 public:
  ~Receipts() { settle(); }
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  }
  void settle() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

Receipts& receipts() {
  static Receipts r;
  return r;
}

// A receipt's answer is awaited no longer than this.
constexpr auto kReceiptTimeLimit = std::chrono::milliseconds(5000);

// With a list, only its entries count; without one, the recipient organisation. Exact bytes:
// an id that differs in letter case is another account.
bool addressed_to(const Header& header, std::string_view account) {
  if (header.recipients.empty()) return header.recipient_org.str() == account;
  return std::ranges::any_of(header.recipients, [&](const auto& r) { return r.str() == account; });
}

}  // namespace

std::expected<personal::Released, ClientError> Client::release_personal(const std::filesystem::path& path,
                                                                        const Progress& progress,
                                                                        const std::atomic<bool>& cancel,
                                                                        pp::ReleaseMode mode) const {
  KYV_TRY_LET(device, this->device());
  KYV_TRY_LET(registry, registry::Registry::new_(config_, http_));
  progress(open::Step::of(Kind::Verifying));

  KYV_TRY_LET(described, info::inspect(path));
  KYV_TRY_LET(keys, info::sender_keys(registry, described.sender_org, "account"));
  auto file = kyv_format::io::FileReader::open(path);
  if (!file) return std::unexpected(ClientError(file.error()));
  auto artifact = kyv_core::verify::verify(std::move(*file), keys.trust);
  if (!artifact) return std::unexpected(ClientError::rejected(artifact.error().message()));
  const Header& header = artifact->header();
  std::string sender = info::sender_label(keys.record);
  progress(open::Step::of(Kind::SignatureValid, sender));

  if (mode == pp::ReleaseMode::View && !header.view_only)
    return std::unexpected(ClientError::invalid("this file isn't view-only: open it normally"));
  if (!addressed_to(header, device.account)) {
    KYV_TRY_LET(account, account_config());
    return std::unexpected(ClientError::not_recipient(std::string(header.recipient_org.str()), account.get().email));
  }
  if (header.expires_at && static_cast<std::int64_t>(now()) >= static_cast<std::int64_t>(*header.expires_at))
    return std::unexpected(ClientError::expired());

  progress(open::Step::of(Kind::Connecting));
  KYV_TRY_LET(service, registry.service());
  if (header.service_id.str() != service.service_id)
    return std::unexpected(ClientError::rejected(
        fmt::format("this file is managed by {}, not {}", header.service_id.str(), service.service_id)));
  auto recipient_share = kyv_core::verify::unwrap_envelope(header, kyv_format::header::EnvelopeRole::Recipient,
                                                           device.kem);
  if (!recipient_share)
    return std::unexpected(
        ClientError::rejected("this file was sent to keys this device doesn't have (restore your backup)"));
  progress(open::Step::of(Kind::CheckingAuthorization));

  auto session = kyv_protocol::client::ReleaseSession::new_();
  auto trailer = artifact->trailer().encode();
  if (!trailer) return std::unexpected(ClientError::rejected(trailer.error().message()));
  // One body for every ask: the same release key and transaction nonce, signed anew each time.
  const pp::PersonalReleaseRequest request = session.personal_request(artifact->header_region(), *trailer, mode);
  KYV_TRY_LET(release_path, path_of(ep::kPersonalRelease));

  bool reported_waiting = false;
  for (;;) {
    if (cancel.load()) return std::unexpected(ClientError::cancelled());
    // Each ask loads the device keys anew (the call does).
    KYV_TRY_LET(answer, call<pp::PersonalReleaseResponse>(ep::kPersonalRelease.method_name(), release_path, request));
    if (const auto* pending = std::get_if<pp::PersonalReleaseResponse::Pending>(&answer.value)) {
      if (!reported_waiting) {
        progress(open::Step::of(Kind::AwaitingApproval, pending->sender_email.value_or(sender)));
        reported_waiting = true;
      }
      if (static_cast<std::int64_t>(now()) >= pending->expires_at)
        return std::unexpected(ClientError::other("the sender didn't answer in time; try again"));
      KYV_TRY(pause(cancel));
      continue;
    }
    const auto& released = std::get<pp::PersonalReleaseResponse::Released>(answer.value);
    // A share released for viewing only must never become a saved file.
    if (mode == pp::ReleaseMode::Save && released.view_only)
      return std::unexpected(ClientError::denied(kyv_protocol::types::DenyReason::ViewOnly));
    auto service_share = session.open_service_share(header.artifact_id, released.share);
    if (!service_share) return std::unexpected(ClientError(service_share.error()));
    progress(open::Step::of(Kind::AccessApproved));
    return personal::Released{.artifact = std::move(*artifact),
                              .sender = std::move(sender),
                              .session = std::move(session),
                              .service_share = std::move(*service_share),
                              .recipient_share = std::move(*recipient_share)};
  }
}

void Client::opened(const personal::Released& released) const {
  // Best effort: the open it follows has succeeded whatever happens here, so its answer never
  // waits for the service's. The thread holds its own copy of the client.
  auto receipt_path = path_of(ep::kOpenedReceipt);
  if (!receipt_path) return;
  const pp::OpenedReceipt receipt{.artifact_id = released.artifact.header().artifact_id,
                                  .txn = released.session.txn()};
  Receipts& running = receipts();
  running.begin();
  try {
    std::thread([client = *this, path = std::move(*receipt_path), receipt, &running] {
      if (auto device = client.device()) {
        const pp::DeviceCredentials creds{device->signing, device->account};
        (void)client.http().send_signed(creds, ep::kOpenedReceipt.method_name(), client.config().service_url, path,
                                        kyv_protocol::client::RecordWriter<pp::OpenedReceipt>::write(receipt),
                                        kReceiptTimeLimit);
      }
      running.end();
    }).detach();
  } catch (const std::system_error&) {
    running.end();  // no thread to spare: no receipt
  }
}

void Client::settle_receipts() { receipts().settle(); }

std::expected<open::OpenOutcome, ClientError> Client::open_personal(const std::filesystem::path& input,
                                                                    std::optional<open::Output> output,
                                                                    const Progress& progress,
                                                                    const std::atomic<bool>& cancel) const {
  KYV_TRY(present("open a file", false));
  if (!output) {
    KYV_TRY_LET(fallback, open::default_output(config_));
    output = std::move(fallback);
  }
  KYV_TRY_LET(released, release_personal(input, progress, cancel, pp::ReleaseMode::Save));
  progress(open::Step::of(Kind::Decrypting));
  const Header& header = released.artifact.header();
  // A view-only file keeps its view-only form: what is written is the file inside the package.
  auto written = header.view_only
                     ? view::save(input, released.artifact, released.service_share, released.recipient_share,
                                  std::move(*output), std::string(header.sender_org.str()),
                                  kyv_base::hex_encode(header.artifact_id))
                     : open::write_output(input, released.artifact, released.service_share,
                                          released.recipient_share, std::move(*output));
  if (!written) return std::unexpected(std::move(written.error()));
  opened(released);
  return written;
}

std::expected<view::ViewSession, ClientError> Client::view_personal(const std::filesystem::path& path,
                                                                    const Progress& progress,
                                                                    const std::atomic<bool>& cancel) const {
  KYV_TRY(present("view a file", false));
  KYV_TRY_LET(account, account_config());
  std::string viewer = account.get().email;
  KYV_TRY_LET(released, release_personal(path, progress, cancel, pp::ReleaseMode::View));
  progress(open::Step::of(Kind::Decrypting));
  KYV_TRY_LET(decrypted,
              view::decrypt(path, released.artifact, released.service_share, released.recipient_share));
  view::ViewSession session(released.artifact, released.sender, decrypted.manifest, std::move(decrypted.parts),
                            std::move(viewer), static_cast<std::int64_t>(now()));
  opened(released);
  return session;
}

}  // namespace kyv_client::client
