// Sending a file to personal accounts named by their e-mail addresses: the directory lookup,
// sealing for every recipient's device key, the registration under the sender's rules and the
// placing of the sealed file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/input.hpp"
#include "kyv_client/names.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/pack.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_client/work.hpp"
#include "kyv_client/viewfile.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_protocol/text.hpp"
#include "personal_internal.hpp"
#include "placing.hpp"
#include "text.hpp"

namespace kyv_client::personal {

void Contact::write_json(kyv_base::json::RecordWriter& w) const { w.field("account", account).field("email", email); }

void SendResult::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("path", path.string())
      .field("artifact_id", artifact_id)
      .field("recipients", recipients)
      .field("rules", rules)
      .field("expires_at", expires_at)
      .field("protection", protection);
}

std::expected<std::vector<std::string>, ClientError> normalize_emails(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    const auto address = kyv_protocol::text::trim_unicode_space(text);
    if (address.empty()) continue;
    if (address.find('@') == std::string_view::npos || address.size() > kMaxEmailBytes)
      return std::unexpected(
          ClientError::config(fmt::format("{} is not an email address", kyv_client::detail::debug_quoted(address))));
    if (std::ranges::any_of(out, [&](const std::string& seen) { return kyv_protocol::text::ascii_caseless_equal(seen, address); }))
      continue;
    // Refused at the first address too many, so a long list costs no more than fifteen
    // comparisons per entry.
    if (out.size() == kMaxRecipients)
      return std::unexpected(ClientError::config(fmt::format("at most {} recipients per file", kMaxRecipients)));
    out.emplace_back(address);
  }
  if (out.empty()) return std::unexpected(ClientError::config("add at least one recipient"));
  return out;
}

std::expected<std::pair<kyv_base::Bytes, kyv_format::container::Trailer>, ClientError> header_and_trailer(
    const std::filesystem::path& path) {
  auto file = kyv_format::io::FileReader::open(path);
  if (!file) return std::unexpected(ClientError(file.error()));
  auto reader = kyv_format::container::Reader::new_(std::move(*file));
  if (!reader) return std::unexpected(ClientError::rejected(reader.error().message()));
  kyv_base::Bytes region(reader->header_region().begin(), reader->header_region().end());
  kyv_base::Bytes chunk;
  for (;;) {
    auto next = reader->next_chunk(chunk);
    if (!next) return std::unexpected(ClientError::rejected(next.error().message()));
    if (!*next) break;
  }
  auto finished = std::move(*reader).finish();
  if (!finished) return std::unexpected(ClientError::rejected(finished.error().message()));
  return std::pair{std::move(region), std::move(finished->trailer)};
}

}  // namespace kyv_client::personal

namespace kyv_client::client {
namespace {

namespace ep = kyv_protocol::endpoints;
namespace pp = kyv_protocol::personal;
using kyv_format::ident::Identifier;
using kyv_protocol::registry::KeyKindWire;
using kyv_protocol::registry::KeyStatus;

constexpr std::string_view kKeyNoLongerActive =
    "this device's key is no longer active for your account (keys were reset on another device): restore your "
    "backup or reset your keys";

// One recipient: as shown, as sealed into the header, and the key its envelope goes to.
struct Recipient {
  personal::Contact contact;
  Identifier account;
  kyv_crypto::keys::KemPublicKey key;
};

// What is sealed: the manifest, the bytes, and where the sealed file goes by default.
struct Content {
  kyv_core::manifest::Manifest manifest;
  std::unique_ptr<kyv_format::io::Reader> source;
  std::filesystem::path default_output;
  std::optional<input::InputFile> file;  // what `source` reads, checked after the seal
  std::optional<pack::PackInput> kept;   // a folder's zip, kept until the check
};

personal::Contact contact_of(const kyv_protocol::registry::OrgRecord& record) {
  return personal::Contact{record.org_id, record.account_email.value_or("")};
}

// The directory's verified record for the address, asked with device keys the caller holds.
std::expected<kyv_protocol::registry::OrgRecord, ClientError> directory_record(
    const Client& client, const personal::Device& device, const kyv_crypto::keys::VerifyingKey& registry_key,
    std::string_view email) {
  const kyv_protocol::personal::DeviceCredentials creds{device.signing, device.account};
  auto record =
      kyv_protocol::client::lookup_email(client.http(), client.config().service_url, creds, email, registry_key);
  if (record) return std::move(*record);
  ClientError e(record.error());
  if (e.kind() == ClientError::Kind::Denied && e.reason() == error::DenyReason::InvalidRequest)
    return std::unexpected(ClientError::invalid(fmt::format("{} doesn't have an KYV account yet",
                                                            kyv_protocol::text::trim_unicode_space(email))));
  return std::unexpected(std::move(e));
}

// The view-only package of the input, held in memory.
std::expected<Content, ClientError> view_only_content(const personal::SendRequest& request) {
  std::string name;
  if (request.name) {
    name = *request.name;
  } else {
    name = request.input.filename().string();
    if (name.empty() || !kyv_base::utf8::valid(name))
      return std::unexpected(ClientError::config("input has no usable file name"));
  }
  KYV_TRY(names::check_sendable(name, false, name));
  // Conversion may take minutes; the caller runs the whole send off the interface's thread.
  KYV_TRY_LET(parts, viewfile::prepare(request.input));
  KYV_TRY_LET(package, viewfile::build(parts));
  auto manifest = kyv_core::manifest::Manifest::single_file(std::move(name), package.size());
  manifest.files[0].content_type = std::string(viewfile::kMediaType);
  auto out = request.input;
  out.replace_extension("kyv");
  return Content{std::move(manifest), std::make_unique<kyv_format::io::MemoryReader>(std::move(package)),
                 std::move(out), std::nullopt, std::nullopt};
}

// The file itself, or a private zip of the folder, kept until its reading is checked.
std::expected<Content, ClientError> streamed_content(const personal::SendRequest& request) {
  KYV_TRY_LET(input, pack::prepare_input(request.input, request.name));
  KYV_TRY_LET(file, input::InputFile::open(input.path, input::Links::Follow));
  KYV_TRY_LET(reader, file.reader());
  auto manifest = kyv_core::manifest::Manifest::single_file(input.name, file.size());
  manifest.files[0].content_type = input.content_type;
  auto out = input.default_output;
  return Content{std::move(manifest), std::move(reader), std::move(out), std::move(file), std::move(input)};
}

}  // namespace

std::expected<kyv_protocol::registry::OrgRecord, ClientError> Client::lookup_record(std::string_view email) const {
  KYV_TRY_LET(device, this->device());
  KYV_TRY_LET(registry_key, config_.pinned_registry_key());
  return directory_record(*this, device, registry_key, email);
}

std::expected<personal::Contact, ClientError> Client::lookup(std::string_view email) const {
  KYV_TRY_LET(record, lookup_record(email));
  return contact_of(record);
}

std::expected<personal::SendResult, ClientError> Client::send(const personal::SendRequest& request) const {
  KYV_TRY(present("send a file", false));
  KYV_TRY_LET(device, this->device());
  KYV_TRY_LET(addresses, personal::normalize_emails(request.recipients));
  if (request.expires_at && *request.expires_at <= static_cast<std::int64_t>(now()))
    return std::unexpected(ClientError::config("expiry is in the past"));

  KYV_TRY_LET(registry, registry::Registry::new_(config_, http_));
  KYV_TRY_LET(own, registry.org(device.account));
  const auto key_id = device.signing.verifying_key().key_id();
  const bool active = std::ranges::any_of(own.keys, [&](const auto& k) {
    return k.kind == KeyKindWire::Ed25519MlDsa87SlhDsa && k.status == KeyStatus::Active && k.key_id == key_id;
  });
  if (!active) return std::unexpected(ClientError::config(std::string(kKeyNoLongerActive)));

  // One after another, in list order: the first that fails ends the send. Every request of
  // the send is signed with the device keys loaded above.
  KYV_TRY_LET(registry_key, config_.pinned_registry_key());
  std::vector<Recipient> recipients;
  recipients.reserve(addresses.size());
  for (const auto& address : addresses) {
    KYV_TRY_LET(record, directory_record(*this, device, registry_key, address));
    KYV_TRY_LET(key, registry::active_kem_key(record));
    auto account = Identifier::new_(record.org_id);
    if (!account) return std::unexpected(ClientError::other("invalid account ID"));
    recipients.push_back(Recipient{contact_of(record), std::move(*account), std::move(key)});
  }

  KYV_TRY_LET(service, registry.service());
  auto service_key = service.kem_public_key();
  if (!service_key) return std::unexpected(ClientError::other("invalid service key"));
  auto service_id = Identifier::new_(service.service_id);
  if (!service_id) return std::unexpected(ClientError::other("invalid service id"));

  KYV_TRY_LET(content, request.rules.view_only ? view_only_content(request) : streamed_content(request));
  const std::filesystem::path output = request.output.value_or(content.default_output);
  // Checked before anything is registered, so a refusal leaves nothing at the service.
  struct stat st{};
  if (!request.overwrite && ::lstat(output.c_str(), &st) == 0)
    return std::unexpected(ClientError::output_exists(output));

  auto sender = Identifier::new_(device.account);
  if (!sender) return std::unexpected(ClientError::other("invalid account ID"));
  auto policy = Identifier::new_("personal");
  std::vector<kyv_core::pack::ExtraRecipient> extra;
  for (std::size_t i = 1; i < recipients.size(); ++i) extra.push_back({recipients[i].account, recipients[i].key});
  const kyv_core::pack::PackRequest req{
      .suite = kyv_crypto::suite::Suite::Max,
      .signing_key = device.signing,
      .recipient_key = recipients[0].key,
      .service_key = *service_key,
      .extra_recipients = std::move(extra),
      .manifest = std::move(content.manifest),
      .sender_org = std::move(*sender),
      .recipient_org = recipients[0].account,
      .service_id = *service_id,
      .policy_ref = std::move(*policy),
      .created_at = now(),
      .expires_at = request.expires_at ? std::optional<std::uint64_t>(std::uint64_t(*request.expires_at)) : std::nullopt,
      .chunk_size = std::nullopt,
      .view_only = request.rules.view_only,
  };
  auto sealing = pack::seal_beside(req, std::move(content.source), output, detail::lossy(request.input.filename().string()));
  // A file that moved while it was read explains whatever else went wrong; its seal is dropped.
  if (content.file) KYV_TRY(content.file->finish(sealing.has_value()));
  content.kept.reset();  // the folder's zip is no longer needed
  KYV_TRY_LET(sealed, std::move(sealing));

  KYV_TRY_LET(read_back, personal::header_and_trailer(sealed.temp->path()));
  auto trailer = read_back.second.encode();
  if (!trailer) return std::unexpected(ClientError::rejected(trailer.error().message()));
  const pp::RegisterFileRequest registration{std::move(read_back.first), std::move(*trailer), request.rules};
  KYV_TRY_LET(path, personal::detail::path_of(ep::kRegisterFile));
  // Once sent, the service may record the file whatever happens here: the program waits for
  // the answer, and a registered file is placed. A program that is closing registers nothing.
  KYV_TRY_LET(registering, work::Awaiting::unless_closing());
  const auto registered = personal::detail::signed_call<pp::FileStatus>(*this, device, ep::kRegisterFile.method_name(),
                                                                        path, registration);
  if (!registered) {
    sealed.temp.reset();  // gone before the program may end
    return std::unexpected(registered.error());
  }

  KYV_TRY(pack::place_registered(sealed, output, request.overwrite));

  std::vector<personal::Contact> contacts;
  for (auto& r : recipients) contacts.push_back(std::move(r.contact));
  return personal::SendResult{
      .path = output,
      .artifact_id = kyv_base::hex_encode(sealed.summary.artifact_id),
      .recipients = std::move(contacts),
      .rules = request.rules,
      .expires_at = request.expires_at,
      .protection = std::string(pack::protection_text(sealed.summary.suite)),
  };
}

}  // namespace kyv_client::client
