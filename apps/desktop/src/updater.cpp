/*
 * Finds a newer release on the update server, downloads its package, checks the minisign signature
 * and swaps the program's file for the new one. An earlier check leaves a pending release in a
 * slot shared by both commands; install_update takes it, asks the server again and goes on only if
 * the fresh offer names the same release. The package then passes the signature check and the
 * check against the pending release before a byte of it is written. Inner steps report failures as
 * plain text, which install_update and the commands turn into an AppError.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_protocol/update.hpp"

namespace kyv_desktop::updater {
namespace {

namespace fs = std::filesystem;
using kyv_app::AppError;
using kyv_protocol::client::check_url;

// Both prefixes end in a space that belongs to the match, and verify_signature cuts the trusted
// one off by its length.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureLen = 64;
constexpr std::size_t kPrehashLen = 64;  // BLAKE2b-512
// Offers are small; anything longer than this is not an update server's answer.
constexpr std::size_t kOfferBodyLimit = 64u << 10;

constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Returns a view into the caller's text, so that text must outlive the result. Text that is all
// white space comes back empty.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A file's lines; a final line feed ends the last line, a carriage return before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // "a\r\nb\n" gives "a" and "b": after the last line feed the text is empty and the loop ends, so
  // no empty third line appears. "a\n\n" does give a second, empty line, which matters to the
  // exact line counts checked below. The views point into `text`.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A setting or a signature: Base64 of the file's text.
std::optional<std::string> decoded_text(std::string_view base64) {
  // The decoded text holds lines that are Base64 themselves, so keys and signatures are decoded
  // twice: the whole here, single lines by the callers.
  auto bytes = kyv_base::base64_decode(trim(base64));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the key id as a little-endian number in upper-case hex.
  std::string out;
  // The bytes run from last to first: an id of 01 followed by seven zero bytes prints as
  // 0000000000000001.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// Takes the error number as an argument because callers that clean up first save errno before
// their close or unlink can change it.
std::string system_reason(int err) { return std::strerror(err); }

AppError failed(std::string_view why) { return AppError::other(fmt::format("update failed: {}", why)); }

// The path itself, then each parent up to the root, read without following links.
std::optional<fs::path> first_link(const fs::path& executable) {
  // For /opt/app/bin this looks at /opt/app/bin, /opt/app, /opt and /, and returns the link
  // nearest the file. The root is its own parent, which ends the walk; a relative path ends when
  // it becomes empty. A part whose status cannot be read counts as no link and the walk goes on.
  for (fs::path p = executable;; p = p.parent_path()) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (!ec && fs::is_symlink(st)) return p;
    if (p.empty() || p == p.parent_path()) return std::nullopt;
  }
}

// The release the server offers, from its answer body.
std::expected<Offer, std::string> read_offer(const kyv_base::json::Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("the update server's answer is not a JSON object"));
  // A missing field and one that is not a string look the same to the callers: both give none.
  const auto text = [&](const kyv_base::json::Json& o, std::string_view key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Offer offer;
  auto version = text(j, "version");
  if (!version) return std::unexpected(std::string("the `version` field was not set on the updater response"));
  offer.version = std::move(*version);
  offer.notes = text(j, "notes").value_or("");
  // The address and signature come from the top level unless the answer has a `platforms` object;
  // then they come from this platform's entry alone, with no falling back. Version and notes are
  // read from the top level in both forms.
  const kyv_base::json::Json* release = &j;
  if (const auto it = j.find("platforms"); it != j.end()) {
    const std::string key = fmt::format("{}-{}", kTarget, kArch);
    if (!it->is_object() || !it->contains(key))
      return std::unexpected(fmt::format("the platform `{}` was not found on the response `platforms` object", key));
    release = &(*it)[key];
    if (!release->is_object()) return std::unexpected(fmt::format("the platform `{}` is not an object", key));
  }
  auto url = text(*release, "url");
  if (!url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
  auto signature = text(*release, "signature");
  if (!signature) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return offer;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty pattern would match without end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

std::expected<PublicKey, std::string> public_key_from_setting(std::string_view setting) {
  const auto bad = [] { return std::unexpected(std::string("the release public key is not a minisign public key")); };
  auto text = decoded_text(setting);
  if (!text) return bad();
  const auto lines = lines_of(*text);
  // Exactly two lines: the untrusted comment, whose words are ignored, and the key.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad();
  auto raw = kyv_base::base64_decode(lines[1]);
  // The key line decodes to 42 bytes: the letters "Ed", 8 bytes of key id, then the 32-byte
  // Ed25519 key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad();
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<std::string, std::string> verify_signature(kyv_base::ByteView data, std::string_view signature,
                                                         const PublicKey& key) {
  const auto malformed = [] { return std::unexpected(std::string("the package signature is not a minisign signature")); };
  // sodium_init returns 1 when the library was already started, so only a negative value is a
  // failure and repeated calls do no harm.
  if (sodium_init() < 0) return std::unexpected(std::string("the signature library could not start"));
  auto text = decoded_text(signature);
  if (!text) return malformed();
  const auto lines = lines_of(*text);
  // Four lines in fixed order: untrusted comment, signature, trusted comment, and the global
  // signature that covers the trusted comment.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed();
  auto sig = kyv_base::base64_decode(lines[1]);
  auto global = kyv_base::base64_decode(lines[3]);
  if (!sig || sig->size() != 2 + 8 + kSignatureLen || !global || global->size() != kSignatureLen) return malformed();
  // "ED" marks a signature over the BLAKE2b hash of the data, "Ed" one over the data itself. Only
  // the former is accepted, although the public key's own mark is "Ed" in either case.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
    return std::unexpected(std::string("the package signature is not of the prehashed kind (Ed25519 over BLAKE2b-512)"));
  std::array<std::uint8_t, 8> id;
  std::copy_n(sig->begin() + 2, 8, id.begin());
  // The key id is only a label: comparing it gives a clearer message when another key was used.
  // The proof is the signature check below.
  if (id != key.key_id)
    return std::unexpected(fmt::format("the package is signed by key {}, not by this app's release key {}",
                                       key_id_hex(id), key_id_hex(key.key_id)));
  const std::uint8_t* sig_bytes = sig->data() + 10;

  std::array<std::uint8_t, kPrehashLen> prehash;
  // The null key with length 0 selects plain, unkeyed BLAKE2b. The length must stay 64, as the
  // signature was made over exactly those bytes.
  crypto_generichash(prehash.data(), prehash.size(), data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig_bytes, prehash.data(), prehash.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the package signature is invalid"));

  // The trusted comment is signed together with the signature itself.
  const std::string comment(lines[2].substr(kTrusted.size()));
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix.
  // This ties the comment to this one signature, so a comment taken from another release does not
  // pass.
  std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + kSignatureLen);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment of the package signature is invalid"));
  // Reached only once both signatures hold, so the caller can rely on the version named in the
  // comment.
  return comment;
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    const auto tab = comment.find('\t');
    // Fields are separated by tabs: "timestamp:5\tversion:1.2.0" is passed over at its first field
    // and gives "1.2.0" at the second. Without a further tab, substr takes the rest as the last
    // field. The first version field wins, and one with nothing behind the colon gives an empty
    // string, not none.
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

std::expected<Settings, std::string> Settings::from_json(const nlohmann::json& updater) {
  // The key must be known to exist before it is indexed, because operator[] on a const JSON object
  // requires that. The key's text is not parsed here; download does that.
  if (!updater.is_object() || !updater.contains("pubkey") || !updater["pubkey"].is_string())
    return std::unexpected(std::string("the updater settings have no release public key"));
  Settings s;
  s.pubkey = updater["pubkey"].get<std::string>();
  // A value that is missing or not a boolean leaves the default of Settings in place.
  if (const auto it = updater.find("requireSignedVersion"); it != updater.end() && it->is_boolean())
    s.require_signed_version = it->get<bool>();
  return s;
}

SelfUpdater::SelfUpdater(Settings settings, std::string endpoint, bool allow_loopback_http,
                         kyv_protocol::client::TlsTrust trust)
    : settings_(std::move(settings)),
      endpoint_(std::move(endpoint)),
      allow_loopback_http_(allow_loopback_http),
      trust_(std::move(trust)) {}

// Three outcomes: an error text, none when there is nothing newer, or the newer release. The offer
// is still unproven here, as its signature is looked at only in download.
std::expected<std::optional<Offer>, std::string> SelfUpdater::check(std::string_view current_version) const {
  const auto running = kyv_protocol::update::parse_version(current_version);
  if (!running) return std::unexpected(fmt::format("the running version {} is not a version", current_version));
  std::string url = endpoint_;
  // The placeholders are filled in before check_url, so the address that is checked is the very
  // one requested.
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  replace_all(url, "{{current_version}}", current_version);
  if (auto checked = check_url(url, allow_loopback_http_); !checked) return std::unexpected(checked.error().message());
  auto http = kyv_protocol::client::ManagedClient::new_(allow_loopback_http_, trust_);
  if (!http) return std::unexpected(http.error().message());
  kyv_protocol::client::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.body_limit = kOfferBodyLimit;
  auto answer = http->execute(std::move(request));
  if (!answer) return std::unexpected(answer.error().message());
  // 204 is the server's way to say that it has no release to offer. It must come before the range
  // test, which would let it through to the JSON parser with no body.
  if (answer->status == 204) return std::nullopt;
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("the update server answered with HTTP status {}", answer->status));
  // A good status does not mean a whole body, so the read error is tested apart from it and before
  // parsing.
  if (answer->body_error) return std::unexpected(fmt::format("the update server's answer could not be read: {}", *answer->body_error));
  const auto doc = kyv_base::json::parse(answer->body);
  if (!doc) return std::unexpected(std::string("the update server's answer is not JSON"));
  auto offer = read_offer(doc->root());
  if (!offer) return std::unexpected(std::move(offer.error()));
  const auto offered = kyv_protocol::update::parse_version(offer->version);
  if (!offered) return std::unexpected(fmt::format("the update server's version {} is not a version", offer->version));
  // Only a strictly newer version counts. With 1.2.0 running, an offer of 1.2.0 or 1.1.9 is
  // answered as no update, not as an error.
  if (!(*offered > *running)) return std::nullopt;
  return std::move(*offer);
}

// Returns the package only after its signature has been checked. The key is parsed first, so a
// setting that cannot be used fails without any network traffic.
std::expected<kyv_base::Bytes, std::string> SelfUpdater::download(const Offer& offer, std::size_t max_bytes) const {
  auto key = public_key_from_setting(settings_.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  // Packages come over https alone, whatever the update server's own address.
  if (!check_url(offer.url, false))
    return std::unexpected(fmt::format("the package address {} is not https", offer.url));
  // The `false` keeps plain http to a loopback address off for packages, even when the updater
  // allows it for the offer.
  auto http = kyv_protocol::client::ManagedClient::new_(false, trust_);
  if (!http) return std::unexpected(http.error().message());
  kyv_protocol::client::HttpRequest request;
  request.url = offer.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.body_limit = max_bytes;
  auto answer = http->execute(std::move(request));
  if (!answer) return std::unexpected(answer.error().message());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("downloading the update failed with HTTP status {}", answer->status));
  if (answer->body_error) return std::unexpected(fmt::format("downloading the update failed: {}", *answer->body_error));
  const kyv_base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size());
  auto comment = verify_signature(bytes, offer.signature, *key);
  if (!comment) return std::unexpected(std::move(comment.error()));
  // The signature alone proves who made the package, not which release it is. Comparing the signed
  // version with the offered one refuses an older, validly signed package offered under a newer
  // number.
  if (settings_.require_signed_version) {
    const auto version = signed_version(*comment);
    if (!version) return std::unexpected(std::string(kUnsignedVersion));
    // The texts must be equal to the letter: "1.2" and "1.2.0" do not match.
    if (*version != offer.version)
      return std::unexpected(fmt::format("the update signature was made for version {}, not for {}", *version, offer.version));
  }
  return kyv_base::Bytes(bytes.begin(), bytes.end());
}

// Writes the new program to a temporary file beside the old one and renames it into place, so the
// path names either the whole old program or the whole new one. Each failure up to the rename
// removes the temporary file and leaves the old program as it was.
std::expected<void, std::string> SelfUpdater::install(kyv_base::ByteView program, const fs::path& executable) {
  // The same directory is needed because rename cannot cross file systems. A bare file name has an
  // empty parent, which stands for the current directory.
  const fs::path dir = executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
  struct stat old {};
  // The old file's permission bits are kept and the owner's read, write and execute added: 0640
  // becomes 0740. The mask drops set-user-id and the like. A file whose status cannot be read
  // gives 0755.
  const mode_t mode = ::stat(executable.c_str(), &old) == 0 ? (old.st_mode & 0777) | S_IRWXU : 0755;
  std::string name = (dir / ".kyv-update-XXXXXX").string();
  // mkstemp replaces the X's inside `name` itself, so from here on `name` is the real path used in
  // the messages and by unlink.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(fmt::format("cannot write the new program in {}: {}", dir.string(), system_reason(errno)));
  // For failures while fd is open. errno is saved first, since close and unlink may overwrite the
  // reason.
  const auto fail = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, name, system_reason(err)));
  };
  // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call is
  // repeated; a return of 0 counts as a failure, as it would otherwise loop for ever.
  for (std::size_t done = 0; done < program.size();) {
    const ssize_t n = ::write(fd, program.data() + done, program.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner only, so without this the new
  // program could not be started.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the permissions of");
  // The content is flushed before the rename; otherwise a power cut could leave the program's name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail("cannot flush");
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", name, system_reason(err)));
  }
  // The running process keeps the old file's content open, so replacing its name does not disturb
  // it.
  if (::rename(name.c_str(), executable.c_str()) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", executable.string(), system_reason(err)));
  }
  // A failed sync is a failed write: the new program is in place but may not outlast a power
  // cut, so it is not said installed (nor restarted into).
  if (auto synced = kyv_client::temp::sync_dir(dir); !synced)
    return std::unexpected(fmt::format("the new program is at {}, but the disk could not confirm that it was saved: {}",
                                       executable.string(), synced.error().message()));
  return {};
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // Once the file has been replaced, Linux appends " (deleted)" to this link's text, so the path
  // has to be read before an install.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> install_location_problem(const fs::path& executable) {
  const fs::path dir = executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
  // Asks about the directory, not the file: install creates a file there and renames it, which
  // needs write access to the directory whatever the old program's own permissions are.
  if (::access(dir.c_str(), W_OK) == 0) return std::nullopt;
  return fmt::format(
      "this copy of Velmora is installed in {}, a folder you can't change, so it can't update itself: update it "
      "the way it was installed (for example with your system's package manager)",
      dir.string());
}

// Problems of the location are reported before the slot is looked at or the server asked, so the
// user learns of them without a download. The slot is left as it is, on success too.
std::expected<void, AppError> install_update(const kyv_app::PendingUpdate& slot, const Installer& installer) {
  // An unknown executable is passed over here and reported further down, after the missing pending
  // release and the missing source.
  if (installer.executable) {
    if (auto link = first_link(*installer.executable))
      return std::unexpected(failed(fmt::format(
          "this app is running from a location that goes through a symbolic link ({}), and updates can't replace it "
          "there. Move the app to a folder of your own and open it from there.",
          link->string())));
    if (installer.location_problem)
      if (auto problem = installer.location_problem(*installer.executable)) return std::unexpected(failed(*problem));
  }
  const auto pending = slot.get();
  if (!pending) return std::unexpected(failed("check for updates first"));
  if (!installer.source) return std::unexpected(failed("no update source"));
  if (!installer.executable) return std::unexpected(failed("the running program's file cannot be found"));

  const SelfUpdater updater(installer.settings, installer.source->updater_endpoint(),
                            installer.source->allow_loopback_http, installer.trust);
  // Asked anew because the pending release may be old by now: the server may have withdrawn or
  // replaced it since the check.
  auto offer = updater.check(installer.version);
  if (!offer) return std::unexpected(failed(offer.error()));
  if (!*offer) return std::unexpected(failed("the update is no longer offered"));
  const auto& package = pending->package;
  // Version, address and signature must all agree with the pending release. White space around the
  // signatures is ignored, as decoding drops it too.
  if ((*offer)->version != pending->version || (*offer)->url != package.url ||
      trim((*offer)->signature) != trim(package.signature))
    return std::unexpected(failed("the update server's offer doesn't match the signed release"));

  // One byte over the signed size is enough to tell a longer package.
  auto bytes = updater.download(**offer, static_cast<std::size_t>(package.size) + 1);
  if (!bytes) return std::unexpected(failed(bytes.error()));
  // A second check, apart from the minisign signature: the bytes must also fit the package
  // description in the pending release. It has to come before install, which writes whatever it is
  // given.
  if (auto ok = kyv_client::update::verify_package(*bytes, package); !ok) return std::unexpected(AppError(ok.error()));
  if (auto placed = SelfUpdater::install(*bytes, *installer.executable); !placed)
    return std::unexpected(failed(placed.error()));
  // Reached only when install has confirmed the new file on disk, so a failed update never
  // restarts the program.
  if (installer.restart) installer.restart();
  return {};
}

kyv_app::Reply check_update_command(kyv_app::App& app, kyv_app::PendingUpdate& slot, const Installer& installer,
                                    const kyv_app::Json& args) {
  auto answer = kyv_app::cmd::check_update(app, slot, installer.version, args);
  // Errors, a null answer and a setup without a location check pass through unchanged.
  if (!answer || answer->is_null() || !installer.executable || !installer.location_problem) return answer;
  if (auto problem = installer.location_problem(*installer.executable)) {
    // The check has already filled the slot. Emptying it keeps a release that cannot be installed
    // here from staying pending.
    slot.replace(std::nullopt);
    return std::unexpected(AppError::other(*problem));
  }
  return answer;
}

kyv_app::Reply install_update_command(const kyv_app::PendingUpdate& slot, const Installer& installer,
                                      const kyv_app::Json&) {
  // An error leaves through the macro; success is a null answer.
  KYV_TRY(install_update(slot, installer));
  return kyv_app::Json(nullptr);
}

}  // namespace kyv_desktop::updater
