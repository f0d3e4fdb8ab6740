/*
 * Decrypts an artifact into a file that takes its final name after decryption has succeeded.
 * Plaintext goes to a temporary file with mode 0600 in the target's directory; commit then makes
 * it durable and moves it into place. A PartialFile destroyed before that move unlinks its
 * temporary file, so an early return from decrypt_to_file discards what was written.
 */
#include "kyv_core/output.hpp"

#include <unistd.h>

#include "kyv_core/fs_util.hpp"
#include "kyv_base/try.hpp"

namespace kyv_core::output {

using error::CoreError;
using kyv_format::error::IoError;

PartialFile::PartialFile(std::unique_ptr<kyv_format::io::FileWriter> w, std::filesystem::path p)
    : file_(std::move(w)), path_(std::move(p)) {}

std::expected<std::unique_ptr<PartialFile>, CoreError> PartialFile::create(const std::filesystem::path& dir) {
  KYV_TRY_LET(tmp, detail::create_temp(dir, kPartialPrefix, 0600));
  return std::unique_ptr<PartialFile>(
      new PartialFile(std::make_unique<kyv_format::io::FileWriter>(tmp.fd), std::move(tmp.path)));
}

PartialFile::~PartialFile() {
  if (committed_) return;
  file_.reset();
  ::unlink(path_.c_str());
}

std::expected<void, IoError> PartialFile::write_all(kyv_base::ByteView data) { return file_->write_all(data); }
std::expected<void, IoError> PartialFile::flush() { return file_->flush(); }

std::expected<void, CoreError> PartialFile::commit(const std::filesystem::path& target) {
  // The contents reach the disk before the name does, so a crash should not leave the target name
  // on a file with missing data.
  KYV_TRY(file_->sync());
  KYV_TRY(file_->close());
  KYV_TRY(detail::move_no_replace(path_, target));
  // Set before the directory sync, since path_ no longer names the file by then; if that sync
  // fails, the target is removed below, not by the destructor.
  committed_ = true;
  // Not written until it lasts where it went: what was placed is taken back.
  if (auto synced = detail::sync_dir(detail::parent_dir(target)); !synced) {
    ::unlink(target.c_str());
    return std::unexpected(CoreError(synced.error()));
  }
  return {};
}

std::expected<manifest::Manifest, CoreError> decrypt_to_file(const verify::VerifiedArtifact& artifact,
                                                             std::unique_ptr<kyv_format::io::Reader> reader,
                                                             const verify::Share& service_share,
                                                             const verify::Share& recipient_share,
                                                             const std::filesystem::path& target,
                                                             unsigned threads) {
  KYV_TRY_LET(out, PartialFile::create(detail::parent_dir(target)));
  KYV_TRY_LET(m, artifact.decrypt(std::move(reader), service_share, recipient_share, *out, threads));
  KYV_TRY(out->commit(target));
  return m;
}

}  // namespace kyv_core::output
