#pragma once
// Streaming reader and writer of a whole sealed artifact: prelude, header, chunk records, trailer.
// Neither encrypts, hashes nor signs; they keep the records in shape and in order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include "kyv_base/bytes.hpp"
#include "kyv_format/error.hpp"
#include "kyv_format/header.hpp"
#include "kyv_format/io.hpp"

namespace kyv_format::container {

constexpr std::size_t kTagLen = 16;
constexpr std::size_t kRecordPrefixLen = 5;
constexpr std::uint64_t kMaxChunks = std::uint64_t(1) << 32;
constexpr std::array<std::uint8_t, 4> kTrailerMagic = {'K', 'Y', 'V', 'T'};
constexpr std::size_t kMaxSignatureLen = 65535;

// Payload commitment length in the trailer: 64 under suite 0x0004, else 32.
constexpr std::size_t commitment_len(std::uint16_t suite) noexcept { return suite == suite_id::Max ? 64 : 32; }

// Magic, chunk count, commitment, algorithm and signature length around the two variable parts.
constexpr std::size_t trailer_len(std::size_t commitment_len, std::size_t signature_len) noexcept {
  return kTrailerMagic.size() + 8 + commitment_len + 2 + 2 + signature_len;
}

// The records a payload takes: full chunks, the last of them final when nothing follows; an
// empty payload is one empty final record.
constexpr std::uint64_t chunk_count(std::uint64_t payload_len, std::uint32_t chunk_size) noexcept {
  return payload_len == 0 ? 1 : (payload_len + chunk_size - 1) / chunk_size;
}

// The length of an artifact of the given parts.
constexpr std::uint64_t artifact_len(std::uint64_t payload_len, std::uint32_t chunk_size,
                                     std::uint64_t header_region_len, std::uint64_t trailer_len) noexcept {
  return header_region_len + payload_len + chunk_count(payload_len, chunk_size) * (kRecordPrefixLen + kTagLen) +
         trailer_len;
}

// The payload length of an artifact `len` bytes long with `chunks` records; none when the other
// parts do not fit in it.
constexpr std::optional<std::uint64_t> payload_len(std::uint64_t len, std::uint64_t header_region_len,
                                                   std::uint64_t trailer_len, std::uint64_t chunks) noexcept {
  if (chunks > kMaxChunks) return std::nullopt;
  const std::uint64_t framing = header_region_len + trailer_len + chunks * (kRecordPrefixLen + kTagLen);
  if (len < framing) return std::nullopt;
  return len - framing;
}

// One validated chunk record.
struct ChunkInfo {
  std::uint64_t index = 0;
  std::uint32_t len = 0;  // ciphertext length
  bool is_final = false;

  [[nodiscard]]
  static std::expected<ChunkInfo, error::FormatError> check(std::uint64_t index, std::uint8_t flag, std::uint32_t len,
                                                            std::uint32_t chunk_size);
  // Flag byte and little-endian length: the 5 bytes before the ciphertext.
  std::array<std::uint8_t, kRecordPrefixLen> record_prefix() const noexcept;

  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

struct Trailer {
  std::uint64_t chunk_count = 0;
  kyv_base::Bytes commitment;
  std::uint16_t signature_alg = 0;
  kyv_base::Bytes signature;

  [[nodiscard]] std::expected<kyv_base::Bytes, error::FormatError> encode() const;
  friend bool operator==(const Trailer&, const Trailer&) = default;
};

class Reader {
 public:
  struct Finished {
    Trailer trailer;
    std::unique_ptr<io::Reader> source;  // positioned at its end
  };

  // Reads and checks prelude and header; on failure the source is released.
  [[nodiscard]] static std::expected<Reader, error::FormatError> new_(std::unique_ptr<io::Reader> source);

  const header::Header& header() const noexcept { return header_; }
  const header::Prelude& prelude() const noexcept { return prelude_; }
  // Prelude and header bytes exactly as read: the header hash input.
  kyv_base::ByteView header_region() const noexcept { return region_; }
  std::uint64_t chunks_read() const noexcept { return count_; }

  // Reads the next record's ciphertext into buf (replacing its contents); nullopt once the
  // final record has been read (and on every later call).
  [[nodiscard]] std::expected<std::optional<ChunkInfo>, error::FormatError> next_chunk(kyv_base::Bytes& buf);
  // The same into caller storage of at least the chunk size plus 16 bytes: the ciphertext fills
  // its first ChunkInfo::len bytes, the rest is left as it was.
  [[nodiscard]]
  std::expected<std::optional<ChunkInfo>, error::FormatError> next_chunk_into(kyv_base::MutByteView storage);
  // Reads and checks the trailer and the end of input.
  [[nodiscard]] std::expected<Finished, error::FormatError> finish() &&;

 private:
  Reader(std::unique_ptr<io::Reader> src, kyv_base::Bytes region, header::Prelude p, header::Header h);
  [[nodiscard]] std::expected<ChunkInfo, error::FormatError> next_prefix();
  [[nodiscard]]
  std::expected<std::optional<ChunkInfo>, error::FormatError> read_body(const ChunkInfo& info,
                                                                        kyv_base::MutByteView dst);
  std::unique_ptr<io::Reader> src_;
  kyv_base::Bytes region_;
  header::Prelude prelude_;
  header::Header header_;
  std::uint64_t count_ = 0;
  bool final_seen_ = false;
};

class Writer {
 public:
  // Writes prelude and header in one write; on failure the sink is released.
  [[nodiscard]]
  static std::expected<Writer, error::FormatError> new_(std::unique_ptr<io::Writer> sink, std::uint16_t suite,
                                                        const header::Header& h);

  // Prelude and header bytes exactly as written: the header hash input.
  kyv_base::ByteView header_region() const noexcept { return region_; }
  std::uint16_t suite() const noexcept { return suite_; }
  std::uint64_t chunks_written() const noexcept { return count_; }

  [[nodiscard]] std::expected<ChunkInfo, error::FormatError> write_chunk(bool is_final, kyv_base::ByteView ciphertext);
  // Writes the trailer, flushes and hands the sink back.
  [[nodiscard]] std::expected<std::unique_ptr<io::Writer>, error::FormatError> finish(const Trailer& trailer) &&;

 private:
  Writer(std::unique_ptr<io::Writer> sink, kyv_base::Bytes region, std::uint16_t suite, std::uint32_t chunk_size);
  std::unique_ptr<io::Writer> sink_;
  kyv_base::Bytes region_;
  std::uint16_t suite_;
  std::uint32_t chunk_size_;
  std::uint64_t count_ = 0;
  bool final_written_ = false;
};

}  // namespace kyv_format::container
