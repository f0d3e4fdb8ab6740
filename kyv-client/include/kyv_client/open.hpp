#pragma once
// Opening a company artifact: verified against the sender's registry keys, its two key
// shares released by the service and the organisation's key agent to a one-time session
// key for an ID token bound to that session, then decrypted into a private temporary beside
// the destination and moved into place (a sealed folder is extracted in one rename).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/space.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_client::open {

inline constexpr std::string_view kFolderContentType = "application/vnd.kyv.folder+zip";

struct Output {
  struct Dir {
    std::filesystem::path dir;
    bool overwrite = false;
  };
  struct Writer {
    std::unique_ptr<kyv_format::io::Writer> sink;
  };
  std::variant<Dir, Writer> value;

  static Output to_dir(std::filesystem::path dir, bool overwrite) { return {Dir{std::move(dir), overwrite}}; }
  static Output to_writer(std::unique_ptr<kyv_format::io::Writer> sink) { return {Writer{std::move(sink)}}; }
};

struct OpenOutcome {
  kyv_core::manifest::Manifest manifest;
  std::string sender;
  std::string artifact_id;  // 32 lower-case hex digits
  std::optional<std::filesystem::path> path;
  // The sender's name (a folder's without ".zip"), exactly as sent, when the rule for names
  // refused it and the file or folder was saved under a safe name made from it (the file name
  // of `path`). Outside text: shown isolated, with its controls replaced.
  std::optional<std::string> sent_as;
};

// A progress step; the kinds in the order an open reports them.
struct Step {
  enum class Kind : std::uint8_t {
    Verifying,
    SignatureValid,  // text: the sender
    Connecting,
    Authenticating,
    CheckingAuthorization,
    AwaitingApproval,  // text; only the personal open waits for approval
    AccessApproved,
    Decrypting,
  };
  Kind kind;
  std::string text;

  static Step of(Kind k, std::string text = {}) { return Step{k, std::move(text)}; }
  bool operator==(const Step&) const = default;
};
using Progress = std::function<void(Step)>;

// The whole company open. No cancel flag: once started it runs until it succeeds or fails.
[[nodiscard]] std::expected<OpenOutcome, ClientError> open(Output output, const ClientConfig& config,
                                                           const kyv_protocol::client::ManagedClient& http,
                                                           const login::Authenticator& auth,
                                                           const std::filesystem::path& input,
                                                           const Progress& progress);

// The folder joined with a sender-chosen name, which must be one plain component that is
// portable, not hidden (no leading "."), and free of bidirectional controls; otherwise
// Rejected "unsafe file name in manifest: {}" with the name escaped.
[[nodiscard]] std::expected<std::filesystem::path, ClientError> output_path(const std::filesystem::path& dir,
                                                                            std::string_view name);
// Where a sender-chosen name is saved in `dir`: under the name itself when the rule for names
// takes it, else under names::safe_name (and `renamed`). A name that would point the output
// elsewhere (empty, ".", "..", holding a "/") is refused as output_path refuses it.
struct SavedPath {
  std::filesystem::path path;
  bool renamed = false;
};
[[nodiscard]] std::expected<SavedPath, ClientError> saved_path(const std::filesystem::path& dir, std::string_view name,
                                                               bool folder);
// A sealed folder's name: its entry's name without a final ".zip" (exact bytes).
[[nodiscard]] std::string folder_name(const std::string& entry);
// A sender-chosen name as this computer may keep and show it: unchanged when output_path takes
// it, else in the escaped form its refusal shows.
[[nodiscard]] std::string kept_name(std::string_view name);

// An open's temporary beside its output: kyv_client/temp.hpp's file.
using PartialFile = temp::File;

// A new ".kyv-partial-" file in `dir` (made 0700 with its missing parents first, each synced
// in its parent).
[[nodiscard]] std::expected<std::unique_ptr<PartialFile>, ClientError> private_temp(const std::filesystem::path& dir);

// Puts the finished temporary at `path` so that it lasts there (temp::File::place); without
// `overwrite` an existing file is never replaced (OutputExists). The temporary is gone
// afterwards either way.
[[nodiscard]] std::expected<void, ClientError> place(std::unique_ptr<PartialFile> temp,
                                                     const std::filesystem::path& path, bool overwrite);

// Where an open goes when the caller names nothing: a new file (never replacing one) in the
// configured output folder, else the default one.
[[nodiscard]] std::expected<Output, ClientError> default_output(const ClientConfig& config);

// The room an open makes in its output folder before anything is released for it: a partial
// file holding as many bytes as the plaintext, and what a refused write there is named for. An
// output to a writer needs none.
struct Room {
  std::unique_ptr<PartialFile> temp;
  space::Target target;
};
// The plaintext's size is the verified artifact's records less their framing. A folder short of
// it is WriteFailed (no space), named for opening the input.
[[nodiscard]] std::expected<Room, ClientError> make_room(const Output& output, const std::filesystem::path& input,
                                                         const kyv_core::verify::VerifiedArtifact& artifact);

// Decrypts the verified artifact at `input` into the output, by way of the room made for it
// (or made now).
[[nodiscard]] std::expected<OpenOutcome, ClientError> write_output(const std::filesystem::path& input,
                                                                   const kyv_core::verify::VerifiedArtifact& artifact,
                                                                   const kyv_core::verify::Share& service_share,
                                                                   const kyv_core::verify::Share& recipient_share,
                                                                   Output output, Room room = {});

}  // namespace kyv_client::open

namespace kyv_client {
using open::OpenOutcome;
using open::Output;
using open::Step;
}  // namespace kyv_client
