#pragma once
// The program's self-updater and the installation of an offered update. The update server
// names the release (version, package address, package signature); the package is fetched
// over https, checked against its minisign signature (Ed25519 over the BLAKE2b-512 of the
// package) with the release public key built into the program, then against the size and
// SHA-512 of the signed release manifest, and only then put in place of the running program
// by one rename in its own folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/update.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_client/update.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_desktop::updater {

// What the update server's answer fills into the endpoint template on this build.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The "pubkey" setting: standard Base64 of the two-line public-key file (an untrusted
// comment, then Base64 of "Ed", the key id and the key).
[[nodiscard]] std::expected<PublicKey, std::string> public_key_from_setting(std::string_view setting);

// Checks `data` against a signature given as standard Base64 of the four-line minisign
// signature file: the prehashed algorithm ("ED") only, the key id of `key`, the Ed25519
// signature over BLAKE2b-512 of the data, and the global signature over the signature and
// the trusted comment. Answers the trusted comment.
[[nodiscard]] std::expected<std::string, std::string> verify_signature(kyv_base::ByteView data,
                                                                       std::string_view signature,
                                                                       const PublicKey& key);

// The version a trusted comment states: its tab-separated field "version:<text>", if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The updater's settings from the built-in configuration.
struct Settings {
  std::string pubkey;
  bool require_signed_version = true;

  // {"pubkey": text, "requireSignedVersion": boolean}
  [[nodiscard]] static std::expected<Settings, std::string> from_json(const nlohmann::json& updater);
};

// A release as the update server offers it.
struct Offer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};

class SelfUpdater {
 public:
  // `endpoint` holds "{{target}}", "{{arch}}" and "{{current_version}}"; plain http to a
  // loopback host is allowed for it only with `allow_loopback_http`. `trust` names the TLS
  // authorities of both requests (the system's by default).
  SelfUpdater(Settings settings, std::string endpoint, bool allow_loopback_http,
              kyv_protocol::client::TlsTrust trust = {});

  // One GET of the filled-in endpoint: status 204 or a release not newer than
  // `current_version` is none; another failing status, a malformed answer or one without a
  // package for this platform is an error text.
  [[nodiscard]] std::expected<std::optional<Offer>, std::string> check(std::string_view current_version) const;
  // The package over https only, at most `max_bytes`; answered only once its signature holds
  // and, when the settings require it, states the offer's version.
  [[nodiscard]] std::expected<kyv_base::Bytes, std::string> download(const Offer& offer, std::size_t max_bytes) const;
  // Writes the program to a private temporary beside `executable` (its permissions), flushes
  // it, and renames it over `executable`; on failure the temporary is removed and the old
  // program stays.
  [[nodiscard]] static std::expected<void, std::string> install(kyv_base::ByteView program,
                                                                const std::filesystem::path& executable);

 private:
  Settings settings_;
  std::string endpoint_;
  bool allow_loopback_http_;
  kyv_protocol::client::TlsTrust trust_;
};

// The running program's file (links resolved), none when it cannot be determined.
std::optional<std::filesystem::path> running_executable();
// Why the program at `executable` cannot replace itself: its folder is not writable by this
// user (a system folder); none when it can.
std::optional<std::string> install_location_problem(const std::filesystem::path& executable);

// What installing needs of the shell.
struct Installer {
  Settings settings;
  std::optional<kyv_client::UpdateSource> source;
  std::string version;                         // the running program's
  std::optional<std::filesystem::path> executable;  // none: unknown
  kyv_protocol::client::TlsTrust trust;        // for the update server and the download
  std::function<void()> restart;               // ends the program; the installed one starts
  // Why the program cannot replace itself where it is, none when it can.
  std::function<std::optional<std::string>(const std::filesystem::path&)> location_problem = install_location_problem;
};

// Installs the kept offer and restarts: the path refused when it goes through a symbolic
// link, the folder when it is not writable, then the slot, the source, the server's offer
// matched against the signed release, the download with its signature, size and SHA-512,
// the rename, the restart. Every failure but the size and digest test is Other "update
// failed: {}"; that one is the client's Rejected. The slot keeps its offer.
[[nodiscard]] std::expected<void, kyv_app::AppError> install_update(const kyv_app::PendingUpdate& slot,
                                                                    const Installer& installer);

// The command bodies. check_update withdraws an offer this installation cannot install and
// says why; install_update answers null once the restart is under way.
[[nodiscard]] kyv_app::Reply check_update_command(kyv_app::App& app, kyv_app::PendingUpdate& slot,
                                                  const Installer& installer, const kyv_app::Json& args);
[[nodiscard]] kyv_app::Reply install_update_command(const kyv_app::PendingUpdate& slot, const Installer& installer,
                                                    const kyv_app::Json& args);

}  // namespace kyv_desktop::updater
