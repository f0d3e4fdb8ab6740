#pragma once
// Opening a view-only artifact: the package is decrypted into memory only, into one buffer
// whose size is fixed before decryption, and the display document moves into a ViewSession
// that also gives the watermark lines. Keeping a copy decrypts the package again and writes
// its original like an opened file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/viewfile.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_client/open.hpp"
#include "kyv_format/io.hpp"

namespace kyv_client::view {

using kyv_core::manifest::Manifest;
using kyv_core::verify::Share;
using kyv_core::verify::VerifiedArtifact;
using viewfile::ViewParts;

// What a decrypted package may take beyond one chunk: both entry limits and 1 MiB.
inline constexpr std::uint64_t kMemorySlack = 374341632;  // 357 MiB
static_assert(kMemorySlack == viewfile::kMaxDisplayBytes + viewfile::kMaxOriginalBytes + (1u << 20));

// A sink over a buffer reserved up front. A write appends only what fits into the reserved
// room ("larger than the file says" otherwise, nothing appended); the buffer never grows, so
// the plaintext is never copied into a second block. An empty write always succeeds.
class Bounded final : public kyv_format::io::Writer {
 public:
  // `buffer` must be empty with at least `limit` bytes reserved; it must outlive the sink.
  Bounded(kyv_base::SecretVec& buffer, std::size_t limit) noexcept : vec_(&buffer), limit_(limit) {}
  // Over fixed room that is not a vector: `filled` (zero to begin with) counts what was written.
  // Both must outlive the sink.
  Bounded(kyv_base::MutByteView room, std::size_t& filled) noexcept
      : room_(room), filled_(&filled), limit_(room.size()) {}
  [[nodiscard]] std::expected<void, IoError> write_all(kyv_base::ByteView data) override;
  [[nodiscard]] std::expected<void, IoError> flush() override { return {}; }

 private:
  kyv_base::SecretVec* vec_ = nullptr;
  kyv_base::MutByteView room_;
  std::size_t* filled_ = nullptr;
  std::size_t limit_;
};

// The memory a package of `chunks` chunks of `chunk_size` bytes may take: their product, or
// Rejected "this view-only file is larger than the limit" when it overflows or exceeds one
// chunk plus kMemorySlack.
[[nodiscard]] std::expected<std::uint64_t, ClientError> memory_bound(std::uint64_t chunks, std::uint32_t chunk_size);

struct Decrypted {
  Manifest manifest;
  ViewParts parts;
};

// Decrypts the artifact at `path` with the two released shares into memory and unpacks the
// package. The size is refused before any memory is reserved; the buffer is wiped whatever
// happens. An engine failure (an overflow of the buffer included) is Rejected with its text.
[[nodiscard]] std::expected<Decrypted, ClientError> decrypt(const std::filesystem::path& path,
                                                            const VerifiedArtifact& artifact,
                                                            const Share& service_share, const Share& recipient_share);

// Keeps a copy: the original when the package has one, else the display document under the
// manifest's file name, written like an opened file (into a folder by way of a private partial
// file, never replacing an existing one unless the output allows it; or into a sink, flushed).
// The outcome's manifest names what was written; sender and artifact id are as given. The copy
// goes through the room made for the open, or through one made now.
[[nodiscard]] std::expected<open::OpenOutcome, ClientError> save(const std::filesystem::path& path,
                                                                 const VerifiedArtifact& artifact,
                                                                 const Share& service_share,
                                                                 const Share& recipient_share, open::Output output,
                                                                 std::string sender, std::string artifact_id,
                                                                 open::Room room = {});

// An opened view-only document in memory. It never holds the original: that is wiped when the
// session is made. The display document is wiped when the session goes.
class ViewSession {
 public:
  // `sender` is the sender's label found by the release; `viewer` the viewer's label;
  // `opened_at` Unix seconds.
  ViewSession(const VerifiedArtifact& artifact, std::string sender, const Manifest& manifest, ViewParts parts,
              std::string viewer, std::int64_t opened_at);

  const std::string& file_name() const noexcept { return file_name_; }
  const std::string& artifact_id() const noexcept { return artifact_id_; }
  const std::string& sender() const noexcept { return sender_; }
  const std::string& viewer() const noexcept { return viewer_; }
  const std::string& display_name() const noexcept { return display_name_; }
  kyv_base::ByteView display() const noexcept { return {display_.data(), display_.size()}; }
  // Moves the display document out (never copied); the session keeps none.
  kyv_base::SecretVec take_display() noexcept { return std::exchange(display_, {}); }
  std::int64_t opened_at() const noexcept { return opened_at_; }

  // The viewer, "YYYY-MM-DD HH:MM UTC" of the open, and "file " with the id's first 8 digits.
  std::vector<std::string> watermark_lines() const;

 private:
  std::string file_name_;
  std::string artifact_id_;
  std::string sender_;
  std::string viewer_;
  std::string display_name_;
  kyv_base::SecretVec display_;
  std::int64_t opened_at_;
};

}  // namespace kyv_client::view
