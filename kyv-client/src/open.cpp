/*
 * Opens a sealed artifact and delivers its plaintext to a writer or into a directory. The
 * signature, recipient, expiry and disk room are checked first; then the service and the
 * recipient's key agent are asked for one share each, and both shares go into the decryption. That
 * order matters because a release may be spent once it is requested. Output bound for a directory
 * is decrypted into a temporary there, and gets its final name, or is extracted as a folder, only
 * after it has been cut to size and synced. Names taken from the manifest are checked before they
 * become paths.
 */
#include "kyv_client/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_client/names.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_client/space.hpp"
#include "kyv_client/work.hpp"
#include "kyv_format/container.hpp"
#include "kyv_protocol/release.hpp"
#include "kyv_protocol/text.hpp"
#include "placing.hpp"
#include "text.hpp"

namespace kyv_client::open {
namespace {

using kyv_core::verify::Share;
using kyv_format::header::EnvelopeRole;

// Call this straight after the failing system call: errno is read here, and a call in between
// could overwrite it.
ClientError io_errno() { return ClientError(IoError::from_errno(errno)); }

// Marks that reorder how text is shown: a name holding one can pass for another.
constexpr auto bidi_control = kyv_protocol::text::is_bidi_control;

ClientError rejected_engine(const kyv_core::error::CoreError& e) { return ClientError::rejected(e.message()); }

// Inspecting, verifying and decrypting each take over a reader, so one open goes through here
// three times with the same path.
std::expected<std::unique_ptr<kyv_format::io::FileReader>, ClientError> open_input(const std::filesystem::path& input) {
  auto r = kyv_format::io::FileReader::open(input);
  if (!r) return std::unexpected(ClientError(r.error()));
  return std::move(*r);
}

// The name was written by the sender, so it is escaped before it enters a message.
ClientError unsafe_name(std::string_view name) {
  return ClientError::rejected(fmt::format("unsafe file name in manifest: {}", detail::escaped(name, bidi_control)));
}

}  // namespace

// "report.zip" gives "report", while "report" and "report.ZIP" come back unchanged. A bare ".zip"
// gives an empty string, so the result still has to pass a name check before it is used as a path.
std::string folder_name(const std::string& entry) {
  if (entry.size() >= 4 && entry.ends_with(".zip")) return entry.substr(0, entry.size() - 4);
  return entry;
}

// The directory is made first, so an output directory that does not exist yet is fine. The
// temporary lives in that directory, so the room it claims is on the disk where the output will
// be.
std::expected<std::unique_ptr<PartialFile>, ClientError> private_temp(const std::filesystem::path& dir) {
  KYV_TRY(temp::make_dirs(dir));
  return PartialFile::create(dir, temp::kPartial);
}

// Takes the temporary over for good: whether or not the placing succeeds, the caller no longer has
// it and cannot try a second name.
std::expected<void, ClientError> place(std::unique_ptr<PartialFile> temp, const std::filesystem::path& path,
                                       bool overwrite) {
  return temp->place(path, overwrite ? temp::Replace::Yes : temp::Replace::No);
}

// The strict form: names::check returns a fault or nothing, and whatever fault it finds refuses
// the name. saved_path is the lenient form.
std::expected<std::filesystem::path, ClientError> output_path(const std::filesystem::path& dir, std::string_view name) {
  if (names::check(name, names::Place::File)) return std::unexpected(unsafe_name(name));
  return dir / std::string(name);
}

// There are three outcomes: a name without fault is used as it is, one whose fault is Steers is
// refused, and one with another fault is replaced by a safe name. The flag is true only in the
// last case, which lets write_output report the name the sender used.
std::expected<SavedPath, ClientError> saved_path(const std::filesystem::path& dir, std::string_view name, bool folder) {
  const auto place = folder ? names::Place::Folder : names::Place::File;
  const auto why = names::check(name, place);
  if (!why) return SavedPath{dir / std::string(name), false};
  if (why->fault == names::Fault::Steers) return std::unexpected(unsafe_name(name));
  return SavedPath{dir / names::safe_name(name, place), true};
}

// The "." is only a placeholder, since just the success of the check counts. A name that fails it
// comes back escaped, as text to show and not as a path.
std::string kept_name(std::string_view name) {
  if (output_path(".", name)) return std::string(name);
  return detail::escaped(name, bidi_control);
}

// A configured directory wins. The fallback is looked up only without one, and a failure to find
// it is returned.
std::expected<Output, ClientError> default_output(const ClientConfig& config) {
  if (config.default_output_dir) return Output::to_dir(*config.default_output_dir, false);
  KYV_TRY_LET(dir, config::default_open_dir());
  return Output::to_dir(std::move(dir), false);
}

// Reserves the plaintext's full size before decryption. The size is worked out from the input's
// length on disk, less the header, the trailer and what the chunks add, so no content has to be
// decrypted to know it.
std::expected<Room, ClientError> make_room(const Output& output, const std::filesystem::path& input,
                                          const kyv_core::verify::VerifiedArtifact& artifact) {
  const auto* dir = std::get_if<Output::Dir>(&output.value);
  // A writer output has no file to reserve. The empty Room means no more than that, and
  // write_output does not look at it on that path.
  if (!dir) return Room{};
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0) return std::unexpected(io_errno());
  const auto& trailer = artifact.trailer();
  const auto size = kyv_format::container::payload_len(
      std::uint64_t(st.st_size), artifact.header_region().size(),
      kyv_format::container::trailer_len(trailer.commitment.size(), trailer.signature.size()), trailer.chunk_count);
  // No size means that the file's present length does not fit the header, trailer and chunk count
  // that were verified, so it is reported as changed.
  if (!size) return std::unexpected(rejected_engine(kyv_core::error::CoreError::artifact_changed()));
  space::Target target{
      .folder = dir->dir, .job = fmt::format("open {}", detail::lossy(input.filename().string())), .needed = *size};
  auto temp = private_temp(dir->dir);
  if (!temp) return std::unexpected(space::named(std::move(temp.error()), target));
  if (auto reserved = (*temp)->reserve(*size); !reserved) {
    temp->reset();  // a failed reservation may keep what it got: free it before the free space is read
    return std::unexpected(space::named(std::move(reserved.error()), target));
  }
  // The target travels with the temporary because write_output names the same folder and job in
  // its own errors.
  return Room{std::move(*temp), std::move(target)};
}

// Expects a verified artifact and the two shares opened for it. `path` is set only for a directory
// output, and `sent_as` only when the sender's name had to be altered.
std::expected<OpenOutcome, ClientError> write_output(const std::filesystem::path& input,
                                                     const kyv_core::verify::VerifiedArtifact& artifact,
                                                     const Share& service_share, const Share& recipient_share,
                                                     Output output, Room room) {
  // The shares are spent: this runs to its end, and the program waits for it.
  const work::Finishing finishing;
  KYV_TRY_LET(reader, open_input(input));
  const auto& header = artifact.header();
  OpenOutcome outcome{.manifest = {},
                      .sender = std::string(header.sender_org.str()),
                      .artifact_id = kyv_base::hex_encode(header.artifact_id),
                      .path = std::nullopt,
                      .sent_as = std::nullopt};
  // Only the output fails the decryption with a system error: its reading is the container's.
  const auto engine_failure = [](const kyv_core::error::CoreError& e) {
    return e.io_error() ? ClientError(*e.io_error()) : rejected_engine(e);
  };

  // Here the plaintext goes to the caller's sink with no temporary in between. What the sink has
  // received counts as complete only once success is returned, after the flush.
  if (auto* w = std::get_if<Output::Writer>(&output.value)) {
    auto manifest = artifact.decrypt(std::move(reader), service_share, recipient_share, *w->sink);
    if (!manifest) return std::unexpected(engine_failure(manifest.error()));
    if (auto flushed = w->sink->flush(); !flushed) return std::unexpected(ClientError(flushed.error()));
    outcome.manifest = std::move(*manifest);
    return outcome;
  }

  const auto& dir = std::get<Output::Dir>(output.value);
  // open() has already claimed the room for a directory output; a caller that passes an empty Room
  // gets it claimed here.
  if (!room.temp) {
    KYV_TRY_LET(made, make_room(output, input, artifact));
    room = std::move(made);
  }
  // This reads room.target each time it is called, so only room.temp may be moved out of `room`
  // below.
  const auto written = [&](ClientError e) { return std::unexpected(space::named(std::move(e), room.target, true)); };
  auto temp = std::move(room.temp);
  {
    // The writer gets a duplicate descriptor: closing it below leaves the temporary's own one
    // open, which folder::extract still reads from.
    const int fd = ::dup(temp->fd());
    if (fd < 0) return written(io_errno());
    kyv_format::io::FileWriter sink(fd);
    work::SteppedWriter stepped(sink);
    auto manifest = artifact.decrypt(std::move(reader), service_share, recipient_share, stepped);
    if (!manifest) return written(engine_failure(manifest.error()));
    // The room may have been claimed larger than what came out; cut before the sync.
    if (::ftruncate(fd, off_t(manifest->total_size())) != 0) return written(io_errno());
    // Both the sync and the close are checked before the file gets its name, so a late write error
    // cannot leave a damaged file under the final name.
    if (auto synced = sink.sync(); !synced) return written(synced.error());
    if (auto closed = sink.close(); !closed) return written(closed.error());
    outcome.manifest = std::move(*manifest);
  }
  // The first entry alone decides whether a file or a folder is saved, and under which name.
  const auto& entry = outcome.manifest.files.at(0);
  // A folder travels as a zip marked by its content type. An entry "photos.zip" is extracted into
  // "photos" under the output directory.
  if (entry.content_type == kFolderContentType) {
    KYV_TRY_LET(saved, saved_path(dir.dir, folder_name(entry.name), true));
    if (saved.renamed) outcome.sent_as = folder_name(entry.name);
    auto destination = std::move(saved.path);
    // This depends on the flag alone: with overwrite set, a folder is refused even if nothing
    // stands at the destination.
    if (dir.overwrite)
      return std::unexpected(ClientError::config(
          fmt::format("{} is a folder; existing folders are never replaced, choose another directory", entry.name)));
    // The zip is read through the open descriptor, with the manifest's total as its length. It is
    // removed only after the extraction has succeeded.
    KYV_TRY(folder::extract(temp->fd(), outcome.manifest.total_size(), destination, folder::kOpenLimits, room.target));
    temp->remove();
    KYV_TRY(detail::placed());
    outcome.path = std::move(destination);
    return outcome;
  }
  // For a plain file the temporary itself becomes the output, so nothing is copied.
  KYV_TRY_LET(saved, saved_path(dir.dir, entry.name, false));
  if (saved.renamed) outcome.sent_as = entry.name;
  auto final_path = std::move(saved.path);
  if (auto placed = place(std::move(temp), final_path, dir.overwrite); !placed)
    return written(std::move(placed.error()));
  KYV_TRY(detail::placed());
  outcome.path = std::move(final_path);
  return outcome;
}

// Each step returns on its first failure, and up to the call to release no share has been asked
// for. Moving a check below that call would let it fail after the release was spent.
std::expected<OpenOutcome, ClientError> open(Output output, const ClientConfig& config,
                                             const kyv_protocol::client::ManagedClient& http,
                                             const login::Authenticator& auth, const std::filesystem::path& input,
                                             const Progress& progress) {
  using Kind = Step::Kind;
  KYV_TRY_LET(registry, registry::Registry::new_(config, http));
  progress(Step::of(Kind::Verifying));

  // This first pass only learns which sender the header names. Nothing is verified yet, so the
  // name serves to look up the trust that the full verification then needs.
  KYV_TRY_LET(head_reader, open_input(input));
  auto inspected = kyv_core::verify::inspect(std::move(head_reader));
  if (!inspected) return std::unexpected(rejected_engine(inspected.error()));
  const std::string sender(inspected->header.sender_org.str());
  auto trust = registry.sender_trust(sender);
  if (!trust) {
    // An unavailable registry says nothing about the sender, so that error passes through as it
    // is. Other failures mean that the sender cannot be trusted.
    if (trust.error().kind() == ClientError::Kind::Unavailable) return std::unexpected(std::move(trust.error()));
    return std::unexpected(ClientError::rejected(fmt::format("sender {} is not a verified organization", sender)));
  }
  KYV_TRY_LET(full_reader, open_input(input));
  auto artifact = kyv_core::verify::verify(std::move(full_reader), *trust);
  if (!artifact) return std::unexpected(rejected_engine(artifact.error()));
  const auto& header = artifact->header();
  KYV_TRY(work::Job::artifact(kyv_base::hex_encode(header.artifact_id)));
  progress(Step::of(Kind::SignatureValid, std::string(header.sender_org.str())));

  // These three refusals rest on the verified header, not on the inspected one, and come before
  // disk room is claimed or a login begins.
  if (header.view_only)
    return std::unexpected(
        ClientError::rejected("this file is view-only: it can be shown only to a personal account in the app"));
  if (header.recipient_org.str() != config.org_id)
    return std::unexpected(ClientError::not_recipient(std::string(header.recipient_org.str()), config.org_id));
  // The bound is inclusive: with expires_at 1000 the file opens at 999 and is expired at 1000. A
  // value beyond the signed 64-bit range turns negative in the cast and so counts as expired.
  if (header.expires_at && static_cast<std::int64_t>(now()) >= static_cast<std::int64_t>(*header.expires_at))
    return std::unexpected(ClientError::expired());
  // The plaintext's room is claimed before anything is asked for: a full disk costs no release.
  KYV_TRY_LET(room, make_room(output, input, *artifact));

  progress(Step::of(Kind::Connecting));
  KYV_TRY_LET(service, registry.service());
  // The header names the service that the artifact was sealed for. A mismatch is found before the
  // login, so no token is obtained for a request that cannot succeed.
  if (header.service_id.str() != service.service_id)
    return std::unexpected(ClientError::rejected(
        fmt::format("artifact is managed by {}, not {}", header.service_id.str(), service.service_id)));
  // One of the two shares comes from the recipient's own key agent, so without its address the
  // file cannot be opened.
  KYV_TRY_LET(own, registry.org(config.org_id));
  if (!own.key_agent_url)
    return std::unexpected(ClientError::config(fmt::format("{} has no key agent configured", config.org_id)));
  const std::string agent_url = *own.key_agent_url;

  // One session has to last from the login to the opening of the shares: its nonce goes into the
  // token, its client key and txn into both requests, and it opens both answers.
  const auto session = kyv_protocol::client::ReleaseSession::new_();
  progress(Step::of(Kind::Authenticating));
  KYV_TRY_LET(id_token, auth.id_token(session.nonce()));
  progress(Step::of(Kind::CheckingAuthorization));

  auto trailer = artifact->trailer().encode();
  if (!trailer) return std::unexpected(ClientError::other(trailer.error().message()));
  // The requests carry the header region and, for the service, the trailer. The encrypted content
  // is not part of either.
  const kyv_base::Bytes region(artifact->header_region().begin(), artifact->header_region().end());
  const kyv_protocol::types::ReleaseRequest service_request{.header_region = region,
                                                            .trailer = std::move(*trailer),
                                                            .id_token = id_token,
                                                            .client_key = session.client_key(),
                                                            .txn = session.txn()};
  kyv_protocol::types::AgentReleaseRequest agent_request{.header_region = region,
                                                         .id_token = id_token,
                                                         .client_key = session.client_key(),
                                                         .txn = session.txn(),
                                                         .grant = {}};
  // Once sent, only the answers tell whether the release was spent: the program waits for them,
  // and for the file they lead to. A program that is closing sends nothing.
  KYV_TRY_LET(spent, work::Awaiting::unless_closing());
  // Goes before `spent`: a refused release's room is gone before the program may end. Once
  // the room is handed to the output, nothing is left to undo.
  const work::Undo undo([&] { room = {}; });
  auto released = kyv_protocol::client::release(http, config.service_url, service_request, agent_url,
                                                std::move(agent_request));
  if (!released) return std::unexpected(ClientError(released.error()));
  // Optionals allow the shares to be destroyed by hand right after decryption instead of at the
  // end of the function.
  std::optional<Share> service_share, recipient_share;
  {
    // The role must fit the answer: Service for the service's share, Recipient for the agent's.
    // The inner scope ends `s` and `r` before decryption, so no second copy of a share stays in
    // this function.
    auto s = session.open(EnvelopeRole::Service, header.artifact_id, released->service.share);
    if (!s) return std::unexpected(ClientError(s.error()));
    service_share.emplace(*s);
    auto r = session.open(EnvelopeRole::Recipient, header.artifact_id, released->agent.share);
    if (!r) return std::unexpected(ClientError(r.error()));
    recipient_share.emplace(*r);
  }
  progress(Step::of(Kind::AccessApproved));
  progress(Step::of(Kind::Decrypting));
  // The result is held and not returned at once, so that the shares are dropped on failure as well
  // as on success.
  auto written = write_output(input, *artifact, *service_share, *recipient_share, std::move(output), std::move(room));
  // Shares wipe themselves when released; drop them at once.
  service_share.reset();
  recipient_share.reset();
  return written;
}

}  // namespace kyv_client::open

namespace kyv_client::client {

// `method` matters only for an organization's login and is unused on the personal route. That
// route also gets `output` as it came, even when empty.
std::expected<open::OpenOutcome, ClientError> Client::open(const std::filesystem::path& input,
                                                           std::optional<open::Output> output,
                                                           login::LoginMethod method,
                                                           const std::function<void(open::Step)>& progress) const {
  // A personal account opens through the personal release. Nothing here can cancel it: a
  // caller that needs to calls open_personal with a flag of its own.
  if (config_.account) {
    const std::atomic<bool> never{false};
    return open_personal(input, std::move(output), progress, never);
  }
  // The output is settled before an authenticator is made, so a missing default directory fails
  // before a login starts.
  if (!output) {
    KYV_TRY_LET(fallback, open::default_output(config_));
    output = std::move(fallback);
  }
  KYV_TRY_LET(auth, account::authenticator(config_, http_, std::move(method)));
  return open::open(std::move(*output), config_, http_, *auth, input, progress);
}

}  // namespace kyv_client::client
