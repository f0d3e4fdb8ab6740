#pragma once
// A file to be sealed, opened for reading only when it is a regular file, and held to what it
// was when it was opened: a file that moves while it is read is not sealed. Every failure
// names the file.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "kyv_client/error.hpp"
#include "kyv_format/io.hpp"

namespace kyv_client::input {

// What `lstat`/`fstat` said when the file was opened: what a writer changes.
struct Snapshot {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

// Whether the last component of the path may be a symbolic link. The input a person chose
// may be one (it is read as what it points to); a file inside a folder may not.
enum class Links : std::uint8_t { Follow, Refuse };

// "cannot read {path}: {system's text}", an I/O error of the kind the number gives.
[[nodiscard]] ClientError read_error(const std::filesystem::path& path, int err);

// "{path} changed while it was being sealed, ..."
[[nodiscard]] ClientError changed_error(const std::filesystem::path& path);

// The refusal of what is not a regular file ("cannot send {path}: it is a named pipe; ..."),
// or nothing for a regular file. Folders are refused too: the caller reads those itself.
[[nodiscard]] std::optional<ClientError> not_regular(const std::filesystem::path& path, mode_t mode);

// An open regular file. The first look at the path never opens a FIFO, socket or device: those
// are refused by name at once. The open itself does not block (O_NONBLOCK, cleared once the
// handle is known to be the same regular file).
class InputFile {
 public:
  [[nodiscard]] static std::expected<InputFile, ClientError> open(const std::filesystem::path& path,
                                                                  Links links = Links::Refuse);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  const Snapshot& snapshot() const noexcept { return snap_; }
  std::uint64_t size() const noexcept { return snap_.size; }

  // A buffered reader of the file from its current offset, on its own duplicate of the handle.
  // It counts what it gives and keeps its first failure for finish(), also when this value
  // moves or goes first.
  [[nodiscard]] std::expected<std::unique_ptr<kyv_format::io::Reader>, ClientError> reader();

  // For callers that read the handle themselves: bytes they got, and a failed read.
  void counted(std::uint64_t n) noexcept { tally_->read += n; }
  void failed(int err) noexcept;
  std::uint64_t bytes_read() const noexcept { return tally_->read; }

  // What the readers saw.
  struct Tally {
    std::uint64_t read = 0;
    std::optional<int> failure;
  };

  // After the reading: the change error when the size, the modification or the change time
  // moved, or (with `whole`, the reading said it reached the end) when the bytes read are not
  // the size seen at the open; else the first read failure, named; else nothing. A caller puts
  // this before its own outcome: a file that moved explains whatever else went wrong.
  [[nodiscard]] std::expected<void, ClientError> finish(bool whole) const;

 private:
  InputFile(std::filesystem::path path, int fd)
      : path_(std::move(path)), fd_(fd), tally_(std::make_shared<Tally>()) {}

  std::filesystem::path path_;
  int fd_ = -1;
  Snapshot snap_;
  std::shared_ptr<Tally> tally_;
};

}  // namespace kyv_client::input
