#pragma once
// Sealing one file or folder for a recipient organisation with this computer's signing key,
// registering it with the service, and placing it beside the input without replacing
// anything unless asked. A registered artifact is placed only after the service accepted it,
// so a failed registration leaves no file behind and the same request can simply be retried.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/space.hpp"
#include "kyv_client/work.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_client::pack {

// What exactly is sealed: the file itself, or a private zip of the folder.
struct PackInput {
  std::filesystem::path path;
  std::string name;  // recorded in the manifest
  std::filesystem::path default_output;
  std::optional<std::string> content_type;  // the folder zip's media type
  std::optional<folder::TempZip> temp;      // the folder's zip, deleted with this value
};

[[nodiscard]] std::expected<PackInput, ClientError> prepare_input(const std::filesystem::path& input,
                                                                  const std::optional<std::string>& name);

// One request of Client::pack.
struct PackRequest {
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;  // absent: beside the input
  std::string recipient;
  std::string policy;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  KeyRef signing_key;
  std::optional<std::string> name;
  bool overwrite = false;
  bool register_ = false;
};

// The sealing step's request.
struct ManagedPack {
  std::optional<std::int64_t> expires_at;
  std::filesystem::path output;
  std::string sender_org;
  kyv_format::ident::Identifier recipient_org;
  kyv_format::ident::Identifier policy;
  std::string name;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  std::optional<std::string> content_type;
  std::optional<std::uint32_t> chunk_size;  // always absent: the engine's default
  std::filesystem::path input;
  const kyv_crypto::keys::SigningKey& signing_key;
  bool overwrite = false;
};

// A sealed artifact not yet placed: a ".tmp" file beside its output path, and what a refused
// write or read there is named for.
struct Sealed {
  std::unique_ptr<open::PartialFile> temp;
  kyv_core::pack::PackSummary summary;
  space::Target target;
};

// Seals into a new ".tmp" beside `output`, once the folder has room for the whole sealed file
// (its length follows from the payload's, the chunk size, the header and the longest trailer);
// `shown` names the input in a refusal ("seal {shown}"). A program that is ending stops the
// sealing: Cancelled. Nothing is placed.
[[nodiscard]] std::expected<Sealed, ClientError> seal_beside(const kyv_core::pack::PackRequest& request,
                                                             std::unique_ptr<kyv_format::io::Reader> source,
                                                             const std::filesystem::path& output,
                                                             std::string_view shown);

struct PackResult {
  std::filesystem::path path;
  std::string artifact_id;
  std::string sender_org;
  std::string recipient_org;
  std::string service_id;
  std::string policy;
  std::optional<std::int64_t> expires_at;
  std::string signing_key_id;
  bool registered = false;
  std::string protection;

  // The JSON object the application shows, keys in this order.
  std::string to_json() const;
};

// The text of the protection a suite gives.
std::string_view protection_text(kyv_crypto::suite::Suite suite);

// The registry checks and the sealing into a temporary beside `output`; nothing is placed.
// Also gives the service id of the verified service record.
[[nodiscard]] std::expected<std::pair<Sealed, std::string>, ClientError> seal(
    const ClientConfig& config, const kyv_protocol::client::ManagedClient& http, const ManagedPack& request);

// Reads the sealed artifact back, verifies it against the sender's registry keys and registers
// it at the service with the bearer token. The hold is taken just before the registration is
// sent (the service may record it whatever happens here) and is given to the caller, who keeps
// it until the artifact is placed; a refused registration removes the artifact first. A program
// that started closing before the registration is sent sends nothing: Cancelled.
[[nodiscard]] std::expected<work::Awaiting, ClientError> register_(const ClientConfig& config,
                                                                   const kyv_protocol::client::ManagedClient& http,
                                                                   std::string_view bearer, Sealed& sealed);

// Places a sealed file that no service registered, so that it lasts there; without
// `overwrite` a file at `output` is never replaced (OutputExists). A refused write is named for
// the sealing job.
[[nodiscard]] std::expected<void, ClientError> place_sealed(Sealed& sealed, const std::filesystem::path& output,
                                                            bool overwrite);

// Places an artifact the service already registered, so that it lasts there. Should the output have been taken
// meanwhile, the artifact is kept under "{stem} (n){ext}" beside it and the error names it.
[[nodiscard]] std::expected<void, ClientError> place_registered(Sealed& sealed, const std::filesystem::path& output,
                                                                bool overwrite);

}  // namespace kyv_client::pack

namespace kyv_client {
using pack::PackResult;
}  // namespace kyv_client
