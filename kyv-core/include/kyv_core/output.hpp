#pragma once
// Decrypting into a file: the plaintext goes into a private temporary ".kyv-partial-…" beside
// the target and is moved into place only once decryption has succeeded, so a failed or
// tampered file never leaves plaintext behind.
#include <expected>
#include <filesystem>
#include <memory>
#include "kyv_core/error.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"

namespace kyv_core::output {

inline constexpr std::string_view kPartialPrefix = ".kyv-partial-";

// A new file (mode 0600) in a folder, removed when released unless committed.
class PartialFile final : public kyv_format::io::Writer {
 public:
  [[nodiscard]]
  static std::expected<std::unique_ptr<PartialFile>, error::CoreError> create(const std::filesystem::path& dir);
  ~PartialFile() override;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  [[nodiscard]] std::expected<void, kyv_format::error::IoError> write_all(kyv_base::ByteView data) override;
  [[nodiscard]] std::expected<void, kyv_format::error::IoError> flush() override;
  const std::filesystem::path& path() const noexcept { return path_; }

  // Puts the data on disk and moves the file to `target`, which must not exist (Io with
  // AlreadyExists then, and the temporary is removed).
  [[nodiscard]] std::expected<void, error::CoreError> commit(const std::filesystem::path& target);

 private:
  PartialFile(std::unique_ptr<kyv_format::io::FileWriter> w, std::filesystem::path p);
  std::unique_ptr<kyv_format::io::FileWriter> file_;
  std::filesystem::path path_;
  bool committed_ = false;
};

// Decrypts a verified artifact into a new file at `target` (never replacing one) by way of a
// partial file in the target's folder.
[[nodiscard]]
std::expected<manifest::Manifest, error::CoreError> decrypt_to_file(const verify::VerifiedArtifact& artifact,
                                                                    std::unique_ptr<kyv_format::io::Reader> reader,
                                                                    const verify::Share& service_share,
                                                                    const verify::Share& recipient_share,
                                                                    const std::filesystem::path& target,
                                                                    unsigned threads = 0);

}  // namespace kyv_core::output
