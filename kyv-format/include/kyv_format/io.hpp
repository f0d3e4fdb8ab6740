#pragma once
// Byte sources and sinks that the container reader and writer, sealing and decryption use.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include "kyv_base/bytes.hpp"
#include "kyv_format/io_error.hpp"

namespace kyv_format::io {

using error::IoError;

// A byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes and returns how many; 0 (for a non-empty buffer) is end of
  // input. An interrupted attempt is reported as IoError::Kind::Interrupted so callers decide.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) = 0;
  // Fills buf completely, retrying interrupted reads; end of input first is Kind::EndOfFile.
  [[nodiscard]] std::expected<void, IoError> read_exact(kyv_base::MutByteView buf);
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  [[nodiscard]] virtual std::expected<void, IoError> write_all(kyv_base::ByteView data) = 0;
  // Hands buffered bytes on to the layer below.
  [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

// Reads from a buffer of its own.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(kyv_base::Bytes data) : data_(std::move(data)) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override;
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

 private:
  kyv_base::Bytes data_;
  std::size_t pos_ = 0;
};

// Reads from bytes owned by the caller, which must outlive the reader.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(kyv_base::ByteView data) noexcept : data_(data) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override;
  std::size_t position() const noexcept { return pos_; }

 private:
  kyv_base::ByteView data_;
  std::size_t pos_ = 0;
};

// Appends to a growable buffer of its own.
class MemoryWriter final : public Writer {
 public:
  [[nodiscard]] std::expected<void, IoError> write_all(kyv_base::ByteView data) override;
  [[nodiscard]] std::expected<void, IoError> flush() override { return {}; }
  const kyv_base::Bytes& bytes() const noexcept { return data_; }
  kyv_base::Bytes take() noexcept { return std::move(data_); }

 private:
  kyv_base::Bytes data_;
};

// Buffered reader over a file descriptor it owns (closed on release). Small reads are served from
// one large block read; reads of kDirectRead bytes or more go straight to the caller's buffer.
class FileReader final : public Reader {
 public:
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  static constexpr std::size_t kDirectRead = 64 * 1024;
  [[nodiscard]] static std::expected<std::unique_ptr<FileReader>, IoError> open(const std::filesystem::path& path);
  explicit FileReader(int fd);  // takes ownership
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  [[nodiscard]] std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t touched_ = 0;  // bytes of buf_ ever filled: what the release wipes
};

// Buffered writer over a file descriptor it owns. Small writes gather into one large block; a
// write of kDirectWrite bytes or more goes out together with what is buffered, in one system
// call, without being copied.
// Releasing it hands on what it still holds (errors ignored) and closes the descriptor; call
// flush(), sync() or close() to see errors.
class FileWriter final : public Writer {
 public:
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  static constexpr std::size_t kDirectWrite = 64 * 1024;
  // Creates a new file (never replaces an existing one) with the given permission bits.
  [[nodiscard]]
  static std::expected<std::unique_ptr<FileWriter>, IoError> create_new(const std::filesystem::path& path,
                                                                        unsigned mode = 0600);
  explicit FileWriter(int fd);  // takes ownership
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  [[nodiscard]] std::expected<void, IoError> write_all(kyv_base::ByteView data) override;
  [[nodiscard]] std::expected<void, IoError> flush() override;
  // flush, then ask the system to put the file's data on disk.
  [[nodiscard]] std::expected<void, IoError> sync();
  // flush and close; later writes fail.
  [[nodiscard]] std::expected<void, IoError> close();
  int fd() const noexcept { return fd_; }

 private:
  [[nodiscard]] std::expected<void, IoError> write_raw(kyv_base::ByteView data);
  [[nodiscard]] std::expected<void, IoError> write_gathered(kyv_base::ByteView first, kyv_base::ByteView second);
  int fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
  std::size_t touched_ = 0;  // bytes of buf_ ever filled: what the release wipes
};

}  // namespace kyv_format::io
