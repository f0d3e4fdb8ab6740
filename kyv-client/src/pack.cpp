/*
 * Seals a file or folder for one recipient organization and, on request, registers the artifact
 * with the service. Client::pack loads the signing key and turns the input into a single file,
 * zipping a folder; seal collects the keys from the registry, and seal_beside writes the container
 * to a temporary in the output's directory. The Sealed value then carries that temporary to its
 * placing. When registering, the artifact is read back, verified and sent first, and the placing
 * comes after. Once the service has accepted it, a destination taken in the meantime leads to a
 * numbered name beside it.
 */
#include "kyv_client/pack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_base/codec.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/input.hpp"
#include "kyv_client/names.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_client/work.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/container.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_client/temp.hpp"
#include "placing.hpp"
#include "text.hpp"

namespace kyv_client::pack {
namespace {

using kyv_format::ident::Identifier;
using kyv_protocol::registry::KeyKindWire;
using kyv_protocol::registry::KeyStatus;

ClientError io_errno() { return ClientError(IoError::from_errno(errno)); }

// register_ reads the finished temporary back through two of these, since inspect and verify each
// take over their reader.
std::expected<std::unique_ptr<kyv_format::io::FileReader>, ClientError> open_file(const std::filesystem::path& p) {
  auto r = kyv_format::io::FileReader::open(p);
  if (!r) return std::unexpected(ClientError(r.error()));
  return std::move(*r);
}

// `word` says what the text was meant to be: a refused policy gives "invalid policy" followed by
// the quoted text.
std::expected<Identifier, ClientError> identifier(std::string_view word, std::string_view text) {
  auto id = Identifier::new_(text);
  if (!id) return std::unexpected(ClientError::config(fmt::format("invalid {} {}", word, detail::debug_quoted(text))));
  return std::move(*id);
}

// Placed as "{stem} (n){ext}" beside `path`, the first that is free.
std::expected<std::filesystem::path, ClientError> keep_beside(temp::File& file, const std::filesystem::path& path) {
  // For "report.kyv" the names tried are "report (2).kyv", "report (3).kyv" and so on up to
  // "report (999).kyv". If all 998 are taken, the result is EEXIST.
  for (int n = 2; n < 1000; ++n) {
    auto candidate = path;
    candidate.replace_filename(fmt::format("{} ({}){}", path.stem().string(), n, path.extension().string()));
    // The placing itself is the test of whether a name is free. There is no separate look
    // beforehand, so there is no gap in which another program could take the name.
    auto placed = file.place(candidate);
    if (placed) return candidate;
    // Only a taken name leads to the next number. Another failure, such as a full disk, would not
    // be helped by a different name and ends the search.
    if (placed.error().kind() != ClientError::Kind::OutputExists) return std::unexpected(std::move(placed.error()));
  }
  return std::unexpected(ClientError(IoError::from_errno(EEXIST)));
}

// A system error of the sealed file, which the container reports as its own.
const IoError* container_io(const kyv_core::error::CoreError& e) {
  // Null means that the error did not come from the container format or has no system error behind
  // it. The result is not owned, so use it while `e` is still alive.
  const auto* format = e.format_error();
  return format ? format->io_error() : nullptr;
}

// Passes the sealed file on to `inner`. Its first write is the container's header, and the
// whole file's length follows from it: that write waits until the folder is known to have room
// for the whole file, before any of the input is read.
class RoomFirst final : public kyv_format::io::Writer {
 public:
  // `target` and `refused` are held by reference and must outlive this writer. They are how its
  // findings get back to seal_beside, which gives the writer itself away to the packer.
  RoomFirst(std::unique_ptr<kyv_format::io::Writer> inner, space::Target& target, std::uint64_t payload,
            std::uint32_t chunk_size, std::optional<ClientError>& refused)
      : inner_(std::move(inner)), target_(target), payload_(payload), chunk_size_(chunk_size), refused_(refused) {}
  std::expected<void, IoError> write_all(kyv_base::ByteView data) override {
    if (!checked_) {
      // Set before the check so that the length is worked out from the first write alone; only
      // there is data.size() the header's length.
      checked_ = true;
      namespace container = kyv_format::container;
      // No suite signs longer than the maximum suite's full signature.
      target_.needed = container::artifact_len(
          payload_, chunk_size_, data.size(),
          container::trailer_len(container::commitment_len(kyv_format::suite_id::Max),
                                 kyv_crypto::keys::kMaxFullSignatureLen));
      if (auto room = space::check(target_); !room) {
        // An IoError cannot carry the full reason, so that is left in `refused_`. The ENOSPC
        // returned next only makes the packer stop.
        refused_ = std::move(room.error());
        return std::unexpected(IoError::from_errno(ENOSPC));
      }
    }
    return inner_->write_all(data);
  }
  std::expected<void, IoError> flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<kyv_format::io::Writer> inner_;
  // The needed size is written back through this reference, so errors that seal_beside reports
  // later carry it as well.
  space::Target& target_;
  // Total plaintext bytes from the manifest; the length of the sealed file is computed from this
  // and the chunk size.
  std::uint64_t payload_;
  std::uint32_t chunk_size_;
  std::optional<ClientError>& refused_;
  bool checked_ = false;
};

}  // namespace

// Returns a complete, synced container that has no final name yet; the caller registers or places
// it. `shown` is used only in the job text of errors.
std::expected<Sealed, ClientError> seal_beside(const kyv_core::pack::PackRequest& request,
                                               std::unique_ptr<kyv_format::io::Reader> source,
                                               const std::filesystem::path& output, std::string_view shown) {
  // The temporary is made in the output's own folder, so the room check looks at the disk where
  // the artifact will stay. `needed` is filled in by RoomFirst at the first write.
  space::Target target{.folder = detail::parent_or_dot(output), .job = fmt::format("seal {}", shown), .needed = 0};
  auto temp = temp::File::create(target.folder, temp::kSealed);
  if (!temp) return std::unexpected(space::named(std::move(temp.error()), target));
  // The sink takes a duplicate descriptor, so the end of the sink leaves the temporary's own one
  // open for the sync below.
  const int fd = ::dup((*temp)->fd());
  if (fd < 0) return std::unexpected(io_errno());
  std::optional<ClientError> refused;
  // The chunk size must be the one the packer will use, its default included, or the length
  // computed in RoomFirst would be off.
  auto sink = std::make_unique<RoomFirst>(std::make_unique<kyv_format::io::FileWriter>(fd), target,
                                          request.manifest.total_size(),
                                          request.chunk_size.value_or(kyv_core::pack::kDefaultChunkSize), refused);
  // Nothing is spent yet: when the program ends, sealing stops and its file goes.
  auto summary = kyv_core::pack::pack(request, work::stoppable(std::move(source)), std::move(sink));
  // The order of these tests matters. A stop makes the packer fail through its reader, and a
  // refused room makes it fail with ENOSPC, so both are looked at before the packer's own error,
  // which would hide the real reason.
  if (!summary && work::stopping()) return std::unexpected(ClientError::cancelled());
  if (refused) return std::unexpected(std::move(*refused));
  if (!summary) {
    if (const auto* io = container_io(summary.error())) return std::unexpected(space::named(*io, target));
    return std::unexpected(ClientError::other(summary.error().message()));
  }
  // Registration and placing start from a synced file, so neither can get ahead of the data
  // reaching the disk.
  if (auto synced = (*temp)->sync(); !synced) return std::unexpected(space::named(synced.error(), target));
  return Sealed{std::move(*temp), *summary, std::move(target)};
}

// Max leaves the switch for the last return, so every path returns a text. With no default label,
// a compiler can warn when a newly added suite has no case here.
std::string_view protection_text(kyv_crypto::suite::Suite suite) {
  switch (suite) {
    case kyv_crypto::suite::Suite::Classical: return "classical (X25519, Ed25519)";
    case kyv_crypto::suite::Suite::Hybrid: return "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)";
    case kyv_crypto::suite::Suite::Max: break;
  }
  return "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)";
}

std::string PackResult::to_json() const {
  // An ordered_json keeps the order of insertion, so the order of these assignments is the order
  // of the fields in the output.
  nlohmann::ordered_json j;
  j["path"] = path.string();
  j["artifact_id"] = artifact_id;
  j["sender_org"] = sender_org;
  j["recipient_org"] = recipient_org;
  j["service_id"] = service_id;
  j["policy"] = policy;
  // The field is present even without an expiry, as null. Both sides are wrapped because the two
  // branches of the conditional need a common type.
  j["expires_at"] = expires_at ? nlohmann::ordered_json(*expires_at) : nlohmann::ordered_json(nullptr);
  j["signing_key_id"] = signing_key_id;
  j["registered"] = registered;
  j["protection"] = protection;
  return j.dump();
}

// Gives seal one file to read in either case. "a/report.pdf" is recorded as "report.pdf" with
// "a/report.kyv" as default output; a folder "a/photos" is recorded as "photos.zip" with
// "a/photos.kyv". For a folder, `temp` holds the zip that `path` names, so it must be kept until
// sealing is done.
std::expected<PackInput, ClientError> prepare_input(const std::filesystem::path& input,
                                                    const std::optional<std::string>& name) {
  const std::string file_name = input.filename().string();
  // A path ending in a slash has an empty last part and is refused here, as are "." and "..". A
  // name given by the caller does not lift this check, because the default output is built from
  // the input's own name.
  if (file_name.empty() || file_name == "." || file_name == ".." || !kyv_base::utf8::valid(file_name))
    return std::unexpected(ClientError::config("input has no usable file name"));
  // The input a person chose may be a link: it is read as what it points to, a folder too, as
  // archivers do with the folder they are given.
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0) return std::unexpected(input::read_error(input, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (auto refused = input::not_regular(input, st.st_mode)) return std::unexpected(std::move(*refused));
    std::string recorded = name.value_or(file_name);
    KYV_TRY(names::check_sendable(recorded, false, recorded));
    // The extension is replaced and not added to, and a name given by the caller does not affect
    // the output path.
    auto out = input;
    out.replace_extension("kyv");
    return PackInput{.path = input, .name = std::move(recorded), .default_output = std::move(out),
                     .content_type = std::nullopt, .temp = std::nullopt};
  }
  // Checked before the folder is read: a name its recipient would refuse costs nothing.
  std::string recorded = name.value_or(file_name + ".zip");
  // Without a given name, the folder's own name is passed along as well, and not the derived one
  // ending in ".zip".
  KYV_TRY(names::check_sendable(recorded, true, name ? recorded : file_name));
  std::filesystem::path folder = input;
  // Only the folder to read is resolved. The recorded name and the output still follow the link: a
  // link "latest" to a folder "v7" gives "latest.zip" and "latest.kyv".
  if (struct stat link{}; ::lstat(input.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    folder = std::filesystem::canonical(input, ec);
    if (ec) return std::unexpected(input::read_error(input, ec.value()));
  }
  KYV_TRY_LET(zip, folder::zip_dir(folder));
  auto out = input;
  // The ending is added to the whole name, since a folder's dot is no extension: "v1.2" becomes
  // "v1.2.kyv", where replacing an extension would give "v1.kyv".
  out.replace_filename(file_name + ".kyv");
  // The content type is what makes the opening side extract the zip instead of saving it as a
  // file. The path is taken from `zip` here, before the next statement moves `zip` away.
  PackInput p{.path = zip.path(), .name = std::move(recorded), .default_output = std::move(out),
              .content_type = std::string(open::kFolderContentType), .temp = std::nullopt};
  p.temp.emplace(std::move(zip));
  return p;
}

// Settles the keys and identifiers of all three parties before the input is opened, so a wrong key
// or organization is reported without reading any of it. Also returns the service's id, which the
// caller reports.
std::expected<std::pair<Sealed, std::string>, ClientError> seal(const ClientConfig& config,
                                                                const kyv_protocol::client::ManagedClient& http,
                                                                const ManagedPack& request) {
  KYV_TRY_LET(registry, registry::Registry::new_(config, http));
  if (request.signing_key.form() != kyv_crypto::keys::SigningForm::Max)
    return std::unexpected(ClientError::config(
        "the signing key is an older key; new files need an KYV-2 key (Ed25519 + ML-DSA-87 + SLH-DSA): create one "
        "with `kyv keygen --kind sign` (or on the Admin page) and register it"));
  const auto key_id = request.signing_key.verifying_key().key_id();
  KYV_TRY_LET(sender, registry.org(request.sender_org));
  // Kind, status and id must all match. A key that the registry lists but no longer marks as
  // Active counts as not registered.
  const bool registered = std::ranges::any_of(sender.keys, [&](const auto& k) {
    return k.kind == KeyKindWire::Ed25519MlDsa87SlhDsa && k.status == KeyStatus::Active && k.key_id == key_id;
  });
  if (!registered)
    return std::unexpected(ClientError::config(fmt::format("signing key {} is not an active key of {} in the registry",
                                                           kyv_base::hex_encode(key_id), request.sender_org)));
  KYV_TRY_LET(recipient, registry.org(request.recipient_org.str()));
  KYV_TRY_LET(recipient_key, registry::active_kem_key(recipient));
  // Opening takes a share from the recipient's key agent, so an artifact for an organization
  // without one could not be opened there.
  if (!recipient.key_agent_url)
    return std::unexpected(ClientError::config(
        fmt::format("{} cannot receive artifacts (no key agent)", request.recipient_org.str())));
  KYV_TRY_LET(service, registry.service());
  auto service_key = service.kem_public_key();
  if (!service_key) return std::unexpected(ClientError::other("invalid service key"));
  auto service_id = Identifier::new_(service.service_id);
  if (!service_id) return std::unexpected(ClientError::other("invalid service id"));
  auto sender_org = Identifier::new_(request.sender_org);
  if (!sender_org)
    return std::unexpected(ClientError::config(fmt::format("invalid organization {}", detail::debug_quoted(request.sender_org))));

  // The link is followed here too, in line with prepare_input. `file` has to stay alive past the
  // sealing, because finish() is called on it afterwards.
  KYV_TRY_LET(file, input::InputFile::open(request.input, input::Links::Follow));
  KYV_TRY_LET(source, file.reader());
  // The size comes from the file just opened and not from an earlier look at the path. It also
  // feeds the room check through the manifest's total.
  auto manifest = kyv_core::manifest::Manifest::single_file(request.name, file.size());
  manifest.files[0].content_type = request.content_type;
  manifest.classification = request.classification;
  manifest.description = request.description;

  // The suite is fixed to Max, which is why an older signing key was refused above. The expiry is
  // converted to unsigned, so it must not be negative; Client::pack has by then refused one that
  // is not in the future.
  const kyv_core::pack::PackRequest req{
      .suite = kyv_crypto::suite::Suite::Max,
      .signing_key = request.signing_key,
      .recipient_key = recipient_key,
      .service_key = *service_key,
      .extra_recipients = {},
      .manifest = std::move(manifest),
      .sender_org = std::move(*sender_org),
      .recipient_org = request.recipient_org,
      .service_id = *service_id,
      .policy_ref = request.policy,
      .created_at = now(),
      .expires_at = request.expires_at ? std::optional<std::uint64_t>(std::uint64_t(*request.expires_at)) : std::nullopt,
      .chunk_size = request.chunk_size,
      .view_only = false,
  };
  // A content type is set only for a folder, so errors speak of "photos" and not of "photos.zip".
  const std::string shown = request.content_type ? open::folder_name(request.name) : request.name;
  // The result is held until finish() has looked at the input, and an error from finish() takes
  // precedence over one from the sealing.
  auto sealed = seal_beside(req, std::move(source), request.output, shown);
  // A file that moved while it was read explains whatever else went wrong; its seal is dropped.
  KYV_TRY(file.finish(sealed.has_value()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return std::pair{std::move(*sealed), std::move(*service_id).str()};
}

// For an artifact that was not registered, a taken name is simply an error: nothing was spent, and
// the sealing can be repeated.
std::expected<void, ClientError> place_sealed(Sealed& sealed, const std::filesystem::path& output, bool overwrite) {
  if (auto placed = sealed.temp->place(output, overwrite ? temp::Replace::Yes : temp::Replace::No); !placed)
    return std::unexpected(space::named(std::move(placed.error()), sealed.target));
  return detail::placed();
}

// The service already knows this artifact, so losing the file to a taken name would waste the
// registration. Only that failure leads to another name; the rest are returned as they are.
std::expected<void, ClientError> place_registered(Sealed& sealed, const std::filesystem::path& output, bool overwrite) {
  auto placed = sealed.temp->place(output, overwrite ? temp::Replace::Yes : temp::Replace::No);
  if (placed) return detail::placed();
  if (placed.error().kind() != ClientError::Kind::OutputExists)
    return std::unexpected(space::named(std::move(placed.error()), sealed.target));
  // This works because a failed place leaves the temporary with `sealed`, ready for another try.
  auto kept = keep_beside(*sealed.temp, output);
  if (!kept) return std::unexpected(space::named(std::move(kept.error()), sealed.target));
  KYV_TRY(detail::placed());
  // Keeping the file still counts as an error, because it is not where the caller asked for it.
  // The message gives both paths.
  return std::unexpected(ClientError::other(
      fmt::format("{} appeared while sealing; the registered artifact was kept as {}", output.string(), kept->string())));
}

// Expects the finished temporary in `sealed`. The Awaiting it returns is still in force, and the
// caller holds it until the file is placed.
std::expected<work::Awaiting, ClientError> register_(const ClientConfig& config,
                                                     const kyv_protocol::client::ManagedClient& http,
                                                     std::string_view bearer, Sealed& sealed) {
  const std::filesystem::path artifact = sealed.temp->path();
  // Nothing is spent while the artifact is checked: a closing program waits for none of it.
  KYV_TRY_LET(registry, registry::Registry::new_(config, http));
  KYV_TRY_LET(head, open_file(artifact));
  // The file on disk is checked as a recipient would check it, against the trust that the registry
  // gives for the sender named in its header. An artifact that would be refused on opening is thus
  // not registered.
  auto inspected = kyv_core::verify::inspect(std::move(head));
  if (!inspected) return std::unexpected(ClientError::rejected(inspected.error().message()));
  KYV_TRY_LET(trust, registry.sender_trust(inspected->header.sender_org.str()));
  KYV_TRY_LET(full, open_file(artifact));
  auto verified = kyv_core::verify::verify(work::stoppable(std::move(full)), trust);
  // A stop interrupts the reading and then looks like a failed verification, so it is asked about
  // first.
  if (!verified && work::stopping()) return std::unexpected(ClientError::cancelled());
  if (!verified) {
    if (const auto* io = container_io(verified.error())) return std::unexpected(space::named(*io, sealed.target));
    return std::unexpected(ClientError::rejected(verified.error().message()));
  }
  work::step();  // checked, and nothing sent yet
  auto trailer = verified->trailer().encode();
  if (!trailer) return std::unexpected(ClientError::other(trailer.error().message()));
  namespace ep = kyv_protocol::endpoints;
  // Only the header region and the trailer are sent, both taken from the verified copy. The
  // encrypted content stays here.
  const ep::ArtifactRegistration body{
      kyv_base::Bytes(verified->header_region().begin(), verified->header_region().end()), std::move(*trailer)};
  // A program that is already closing turns back here, before the service has heard of the
  // artifact.
  KYV_TRY_LET(registering, work::Awaiting::unless_closing());
  auto answer = ep::call<ep::kRegisterArtifact>(http, config.service_url, {}, bearer, body);
  if (!answer) {
    // After this error `sealed` no longer has a file, so it can be neither placed nor sent again.
    sealed.temp.reset();  // gone before the program may end
    return std::unexpected(ClientError(answer.error()));
  }
  return registering;
}

}  // namespace kyv_client::pack

namespace kyv_client::client {

// Whatever can refuse the request without sealing is asked first: the key, the input's name, the
// identifiers, the expiry, the destination and the session. Then the file is sealed, registered if
// wanted, and placed.
std::expected<pack::PackResult, ClientError> Client::pack(const kyv_client::pack::PackRequest& request) const {
  KYV_TRY(present("seal a file", false));
  KYV_TRY_LET(key, keystore::load_signing(*secrets_, request.signing_key));
  // The sender is not a choice in the request: it is the owner stored with the signing key.
  auto& [owner, signing_key] = key;
  KYV_TRY_LET(input, kyv_client::pack::prepare_input(request.input, request.name));
  const std::filesystem::path output = request.output.value_or(input.default_output);
  KYV_TRY_LET(recipient, kyv_client::pack::identifier("recipient", request.recipient));
  KYV_TRY_LET(policy, kyv_client::pack::identifier("policy", request.policy));
  // An expiry equal to the present is refused too: at 1000, the value 1000 fails and 1001 passes.
  // This fits open(), which treats a file as expired from that very second.
  if (request.expires_at && *request.expires_at <= static_cast<std::int64_t>(now()))
    return std::unexpected(ClientError::config("expiry is in the past"));

  // The destination must be free and the session usable before anything is sealed, so a
  // refusal costs nothing and a registered artifact is always placed.
  struct stat st{};
  // lstat looks at the name itself, so a link that points nowhere also counts as taken. This is
  // only an early look; the placing decides again, since the name may be taken during the sealing.
  if (!request.overwrite && ::lstat(output.c_str(), &st) == 0) return std::unexpected(ClientError::output_exists(output));
  // Filled only when registration is wanted; further down, its presence selects between the two
  // ways of placing.
  std::optional<std::string> bearer;
  if (request.register_) {
    KYV_TRY_LET(token, account::bearer(paths_.session_file));
    bearer = std::move(token);
  }

  // Name, path and content type come from the prepared input, so for a folder they describe its
  // zip. With no chunk size set, the packer's default applies.
  const kyv_client::pack::ManagedPack managed{.expires_at = request.expires_at,
                                              .output = output,
                                              .sender_org = owner.str(),
                                              .recipient_org = recipient,
                                              .policy = policy,
                                              .name = input.name,
                                              .classification = request.classification,
                                              .description = request.description,
                                              .content_type = input.content_type,
                                              .chunk_size = std::nullopt,
                                              .input = input.path,
                                              .signing_key = signing_key,
                                              .overwrite = request.overwrite};
  KYV_TRY_LET(sealed_and_service, kyv_client::pack::seal(config_, http_, managed));
  // These names refer into sealed_and_service and own nothing themselves, so that value must live
  // until the result has been built.
  auto& [sealed, service_id] = sealed_and_service;
  input.temp.reset();  // the folder's zip is no longer needed
  if (bearer) {
    // A registered artifact is placed before the program may end.
    KYV_TRY_LET(registered, kyv_client::pack::register_(config_, http_, *bearer, sealed));
    KYV_TRY(kyv_client::pack::place_registered(sealed, output, request.overwrite));
    // The hold is let go only after the file has its final name. Doing it earlier would allow the
    // program to end with a registered artifact that was never placed.
    registered.release();
  } else {
    KYV_TRY(kyv_client::pack::place_sealed(sealed, output, request.overwrite));
  }
  // `path` can be the requested output without a further check, because an artifact kept under
  // another name has already returned as an error. The id and the protection come from the summary
  // of what was sealed.
  return kyv_client::pack::PackResult{
      .path = output,
      .artifact_id = kyv_base::hex_encode(sealed.summary.artifact_id),
      .sender_org = owner.str(),
      .recipient_org = request.recipient,
      .service_id = service_id,
      .policy = request.policy,
      .expires_at = request.expires_at,
      .signing_key_id = kyv_base::hex_encode(signing_key.verifying_key().key_id()),
      .registered = request.register_,
      .protection = std::string(kyv_client::pack::protection_text(sealed.summary.suite)),
  };
}

}  // namespace kyv_client::client
