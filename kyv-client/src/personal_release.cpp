// A file received by a personal account: verified against its sender's registry record, the
// recipient share unwrapped with the device's key, and the service's share asked for with
// device-signed requests, again every 3 s while the sender's approval is pending. Opening and
// viewing build on it, and each sends the receipt once the file is out, without waiting for
// its answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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

// A receipt's keys and answer are awaited no longer than this, together.
constexpr auto kReceiptTimeLimit = std::chrono::milliseconds(5000);

// Receipts still on their way. Each waits first on the keychain, where no limit reaches, then
// on the service, within what remains of its time. Until its keys are in, the transport it will
// send with is kept here rather than by its thread, so that settle can let go of it for a
// receipt past its time: settle returns once every receipt has its answer, has run out of time
// on the wire, or is past its time still waiting on its keys. A thread still in the keychain
// after that holds nothing of the transport, and keeps this object alive itself, so it touches
// nothing that exit tears down and sends nothing.
class Receipts {
 public:
  using Clock = std::chrono::steady_clock;
  using Transport = kyv_protocol::client::ManagedClient;

  // The receipt's number; its time runs from now.
  std::uint64_t begin(Transport transport) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_++;
    waiting_.emplace(id, Waiting{Clock::now() + kReceiptTimeLimit, std::move(transport)});
    return id;
  }
  // The transport and the receipt's deadline once its keys are in; none when it was given up.
  std::optional<std::pair<Transport, Clock::time_point>> take(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    std::pair<Transport, Clock::time_point> out{std::move(it->second.transport), it->second.deadline};
    waiting_.erase(it);
    sending_.insert(id);
    return out;
  }
  // Everything the receipt held is released by then.
  void end(std::uint64_t id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
    sending_.erase(id);
    done_.notify_all();
  }
  void settle() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(waiting_, [&](const auto& w) { return w.second.deadline <= now; });
      if (waiting_.empty() && sending_.empty()) return;
      if (waiting_.empty()) {
        done_.wait(lock);
        continue;
      }
      // Numbered in the order of their deadlines: the first is the next to pass. A copy, as the
      // entry may go while this waits.
      const Clock::time_point next = waiting_.begin()->second.deadline;
      done_.wait_until(lock, next);
    }
  }

 private:
  struct Waiting {
    Clock::time_point deadline;
    Transport transport;
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiting> waiting_;  // on their keys
  std::set<std::uint64_t> sending_;           // on the service, within their time
};

// Made at the first receipt, after the transport's own set-up, so at exit it is destroyed
// first and settles the receipts before the transport is torn down.
const std::shared_ptr<Receipts>& receipts() {
  static const struct Holder {
    std::shared_ptr<Receipts> r = std::make_shared<Receipts>();
    ~Holder() { r->settle(); }
  } holder;
  return holder.r;
}

// One receipt's work on its own thread; what it holds is gone when it returns.
void send_receipt(Receipts& running, std::uint64_t id, std::shared_ptr<SecretStore> store,
                  config::ClientConfig config, std::string path, std::string body) {
  auto device = personal::detail::load_device(*store, config);
  store.reset();
  auto transport = running.take(id);
  if (!device || !transport) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transport->second - Receipts::Clock::now());
  if (left <= 0ms) return;  // a limit of 0 would be none
  const pp::DeviceCredentials creds{device->signing, device->account};
  (void)transport->first.send_signed(creds, ep::kOpenedReceipt.method_name(), config.service_url, path,
                                     std::move(body), left);
}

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
                                                                        pp::ReleaseMode mode,
                                                                        const Ready& ready,
                                                                        const std::function<void()>& give_up) const {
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
  KYV_TRY(work::Job::artifact(kyv_base::hex_encode(header.artifact_id)));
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
  if (ready) KYV_TRY(ready(*artifact));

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
    // Each ask loads the device keys anew.
    KYV_TRY_LET(asking, this->device());
    // Once sent, only the answer tells whether the release was spent: the program waits for it,
    // and for the file it leads to. A program that is closing sends nothing more.
    KYV_TRY_LET(spent, work::Awaiting::unless_closing());
    // Goes before `spent`: what was made for a refused ask is gone before the program may end.
    work::Undo undo(give_up);
    KYV_TRY_LET(answer, personal::detail::signed_call<pp::PersonalReleaseResponse>(
                            *this, asking, ep::kPersonalRelease.method_name(), release_path, request));
    if (const auto* pending = std::get_if<pp::PersonalReleaseResponse::Pending>(&answer.value)) {
      undo.keep();
      spent.release();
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
    undo.keep();
    return personal::Released{.artifact = std::move(*artifact),
                              .sender = std::move(sender),
                              .session = std::move(session),
                              .service_share = std::move(*service_share),
                              .recipient_share = std::move(*recipient_share),
                              .spent = std::move(spent)};
  }
}

void Client::opened(const personal::Released& released) const {
  // Best effort: the open it follows has succeeded whatever happens here, so its answer never
  // waits for the service's. The thread holds its own copies of what it needs.
  auto receipt_path = path_of(ep::kOpenedReceipt);
  if (!receipt_path) return;
  const pp::OpenedReceipt receipt{.artifact_id = released.artifact.header().artifact_id,
                                  .txn = released.session.txn()};
  auto body = kyv_protocol::client::RecordWriter<pp::OpenedReceipt>::write(receipt);
  const std::shared_ptr<Receipts> running = receipts();
  const std::uint64_t id = running->begin(http_);
  try {
    std::thread([running, id, store = secrets_, config = config_, path = std::move(*receipt_path),
                 body = std::move(body)]() mutable {
      send_receipt(*running, id, std::move(store), std::move(config), std::move(path), std::move(body));
      running->end(id);
    }).detach();
  } catch (const std::system_error&) {
    running->end(id);  // no thread to spare: no receipt
  }
}

void Client::settle_receipts() { receipts()->settle(); }

std::expected<open::OpenOutcome, ClientError> Client::open_personal(const std::filesystem::path& input,
                                                                    std::optional<open::Output> output,
                                                                    const Progress& progress,
                                                                    const std::atomic<bool>& cancel) const {
  KYV_TRY(present("open a file", false));
  if (!output) {
    KYV_TRY_LET(fallback, open::default_output(config_));
    output = std::move(fallback);
  }
  // The plaintext's room is claimed before anything is asked for: a full disk costs no release.
  open::Room room;
  const Ready claim = [&](const kyv_core::verify::VerifiedArtifact& artifact) -> std::expected<void, ClientError> {
    KYV_TRY_LET(made, open::make_room(*output, input, artifact));
    room = std::move(made);
    return {};
  };
  KYV_TRY_LET(released, release_personal(input, progress, cancel, pp::ReleaseMode::Save, claim, [&] { room = {}; }));
  progress(open::Step::of(Kind::Decrypting));
  const Header& header = released.artifact.header();
  // A view-only file keeps its view-only form: what is written is the file inside the package.
  auto written = header.view_only
                     ? view::save(input, released.artifact, released.service_share, released.recipient_share,
                                  std::move(*output), std::string(header.sender_org.str()),
                                  kyv_base::hex_encode(header.artifact_id), std::move(room))
                     : open::write_output(input, released.artifact, released.service_share,
                                          released.recipient_share, std::move(*output), std::move(room));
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
