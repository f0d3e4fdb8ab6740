/*
 * Reads and writes a container as one forward pass over a byte stream: prelude, header area, chunk
 * records, trailer. Both sides keep a running chunk count and a flag for the final chunk, and both
 * judge records through ChunkInfo::check, so a record the writer accepts also meets the reader's
 * length rules. Construction handles the prelude and header, chunk calls follow until the final
 * chunk has passed, and finish then handles the trailer and gives the underlying stream back.
 */
#include "kyv_format/container.hpp"

#include <algorithm>
#include <cstring>

#include "kyv_base/byte_io.hpp"
#include "kyv_base/try.hpp"

namespace kyv_format::container {
namespace {

using error::FormatError;
using error::IoError;
using kyv_base::ByteReader;
using kyv_base::ByteView;
using kyv_base::ByteWriter;
using kyv_base::Bytes;

std::unexpected<FormatError> fail(FormatError e) { return std::unexpected(std::move(e)); }

// Exact-length read; a short source is Truncated.
[[nodiscard]] std::expected<void, FormatError> read_exact(io::Reader& src, kyv_base::MutByteView buf) {
  if (auto r = src.read_exact(buf); !r) return fail(error::map_eof(std::move(r.error())));
  return {};
}

// An I/O failure while writing, kept unchanged inside a FormatError.
[[nodiscard]] std::expected<void, FormatError> written(std::expected<void, IoError> r) {
  if (!r) return fail(FormatError::io(std::move(r.error())));
  return {};
}

}  // namespace

// ---- records

std::expected<ChunkInfo, FormatError> ChunkInfo::check(std::uint64_t index, std::uint8_t flag, std::uint32_t len,
                                                       std::uint32_t chunk_size) {
  if (index >= kMaxChunks) return fail(FormatError::limit_exceeded("chunk count", kMaxChunks));
  // Widened to 64 bits first: a chunk_size near 2^32 plus the tag would otherwise wrap to a small
  // length.
  const std::uint64_t full = std::uint64_t(chunk_size) + kTagLen;
  if (flag != 0) {
    if (flag != 1) return fail(FormatError::malformed("chunk flag"));
    // A final chunk may be shorter than the rest, down to the bare tag. The bare tag is accepted
    // at index 0 only, which is how an empty payload is stored; after other chunks, the last one
    // with data has to carry the final flag itself.
    if (len < kTagLen || len > full) return fail(FormatError::malformed("final chunk length"));
    if (index != 0 && len == kTagLen) return fail(FormatError::malformed("empty final chunk"));
    return ChunkInfo{index, len, true};
  }
  // Other chunks are full: with chunk_size 65536, len must be exactly 65536 + kTagLen.
  if (len != full) return fail(FormatError::malformed("non-final chunk length"));
  return ChunkInfo{index, len, false};
}

std::array<std::uint8_t, kRecordPrefixLen> ChunkInfo::record_prefix() const noexcept {
  ByteWriter w(kRecordPrefixLen);
  // One flag byte, then the length in little-endian: a final chunk with len 0x120 gives 01 20 01
  // 00 00.
  w.u8(is_final ? 1 : 0).u32le(len);
  std::array<std::uint8_t, kRecordPrefixLen> out;
  std::memcpy(out.data(), w.view().data(), kRecordPrefixLen);
  return out;
}

std::expected<Bytes, FormatError> Trailer::encode() const {
  if (signature.size() > kMaxSignatureLen) return fail(FormatError::limit_exceeded("signature", kMaxSignatureLen));
  // Accepts either commitment size because a Trailer does not know the suite; Writer::finish
  // narrows it to the one the suite uses.
  if (commitment.size() != 32 && commitment.size() != 64)
    return fail(FormatError::malformed("payload commitment length"));
  ByteWriter w(trailer_len(commitment.size(), signature.size()));
  w.bytes(kTrailerMagic).u64le(chunk_count).bytes(commitment).u16le(signature_alg);
  w.prefixed_u16le([&](ByteWriter& c) { c.bytes(signature); });
  return std::move(w).finish();
}

// ---- reader

Reader::Reader(std::unique_ptr<io::Reader> src, Bytes region, header::Prelude p, header::Header h)
    : src_(std::move(src)), region_(std::move(region)), prelude_(p), header_(std::move(h)) {}

std::expected<Reader, FormatError> Reader::new_(std::unique_ptr<io::Reader> source) {
  std::array<std::uint8_t, header::kPreludeLen> pre{};
  KYV_TRY(read_exact(*source, pre));
  KYV_TRY_LET(prelude, header::Prelude::decode(pre));

  // The header length is bounded by the prelude check before anything is allocated for it.
  Bytes region(header::kPreludeLen + prelude.header_len);
  // The region holds the prelude and header bytes as they arrived, not a re-encoding of the
  // decoded values.
  std::memcpy(region.data(), pre.data(), pre.size());
  KYV_TRY(read_exact(*source, kyv_base::MutByteView(region).subspan(header::kPreludeLen)));

  KYV_TRY_LET(h, header::Header::decode(ByteView(region).subspan(header::kPreludeLen)));
  KYV_TRY(check_suite_layout(prelude.suite, h));
  return Reader(std::move(source), std::move(region), prelude, std::move(h));
}

std::expected<ChunkInfo, FormatError> Reader::next_prefix() {
  std::array<std::uint8_t, kRecordPrefixLen> pre{};
  KYV_TRY(read_exact(*src_, pre));
  ByteReader r(pre);
  const auto flag = r.u8();
  const auto len = r.u32le();
  if (!flag || !len) return fail(FormatError::truncated());  // not with five bytes
  // count_ still holds the number of chunks read so far, which is the zero-based index of this
  // one.
  return ChunkInfo::check(count_, *flag, *len, header_.chunk_size);
}

std::expected<std::optional<ChunkInfo>, FormatError> Reader::read_body(const ChunkInfo& info,
                                                                       kyv_base::MutByteView dst) {
  // The size of dst decides how many bytes are taken, so callers pass exactly info.len. The state
  // moves on only after a full read.
  KYV_TRY(read_exact(*src_, dst));
  ++count_;
  final_seen_ = info.is_final;
  return std::optional<ChunkInfo>(info);
}

std::expected<std::optional<ChunkInfo>, FormatError> Reader::next_chunk(Bytes& buf) {
  // The source is not touched here, so the trailer stays unread for finish.
  if (final_seen_) return std::optional<ChunkInfo>{};
  KYV_TRY_LET(info, next_prefix());
  // A reused buffer of the right length is read into as it is, without zero-filling it first.
  buf.resize(info.len);
  return read_body(info, buf);
}

std::expected<std::optional<ChunkInfo>, FormatError> Reader::next_chunk_into(kyv_base::MutByteView storage) {
  if (final_seen_) return std::optional<ChunkInfo>{};
  KYV_TRY_LET(info, next_prefix());
  // The prefix is already consumed at this point, so the call cannot be repeated with a larger
  // span. Storage of chunk_size + kTagLen bytes fits every record that passed the check.
  if (storage.size() < info.len) return fail(FormatError::limit_exceeded("chunk length", storage.size()));
  return read_body(info, storage.first(info.len));
}

std::expected<Reader::Finished, FormatError> Reader::finish() && {
  if (!final_seen_) return fail(FormatError::malformed("trailer requested before final chunk"));
  std::array<std::uint8_t, 12> head{};
  KYV_TRY(read_exact(*src_, head));
  ByteReader hr(head);
  const auto magic = hr.fixed<kTrailerMagic.size()>();
  const auto count = hr.u64le();
  if (!magic || !count) return fail(FormatError::truncated());  // not with twelve bytes
  if (*magic != kTrailerMagic) return fail(FormatError::malformed("trailer magic"));
  Trailer t;
  t.chunk_count = *count;
  // The commitment has no length on the wire; the suite in the prelude fixes it.
  t.commitment.resize(commitment_len(prelude_.suite));
  KYV_TRY(read_exact(*src_, t.commitment));
  std::array<std::uint8_t, 4> sig_head{};
  KYV_TRY(read_exact(*src_, sig_head));
  ByteReader sr(sig_head);
  const auto alg = sr.u16le();
  const auto sig_len = sr.u16le();
  if (!alg || !sig_len) return fail(FormatError::truncated());  // not with four bytes
  if (*sig_len == 0) return fail(FormatError::malformed("signature length"));
  t.signature_alg = *alg;
  t.signature.resize(*sig_len);
  KYV_TRY(read_exact(*src_, t.signature));
  if (t.chunk_count != count_) return fail(FormatError::malformed("trailer chunk count"));

  // One more byte is requested to prove that the stream ends here. End of input is the wanted
  // result, so this calls read rather than read_exact and has to retry interrupted attempts
  // itself.
  std::uint8_t extra = 0;
  for (;;) {
    auto n = src_->read({&extra, 1});
    if (!n) {
      if (n.error().kind() == IoError::Kind::Interrupted) continue;
      return fail(FormatError::io(std::move(n.error())));
    }
    if (*n != 0) return fail(FormatError::trailing_data());
    break;
  }
  return Finished{std::move(t), std::move(src_)};
}

// ---- writer

Writer::Writer(std::unique_ptr<io::Writer> sink, Bytes region, std::uint16_t suite, std::uint32_t chunk_size)
    : sink_(std::move(sink)), region_(std::move(region)), suite_(suite), chunk_size_(chunk_size) {}

std::expected<Writer, FormatError> Writer::new_(std::unique_ptr<io::Writer> sink, std::uint16_t suite,
                                                const header::Header& h) {
  // Layout, semantics and size limits are judged before the first write, so a refused header
  // leaves the sink untouched.
  KYV_TRY(check_suite_layout(suite, h));
  KYV_TRY_LET(area, h.encode());
  const auto pre = header::Prelude::encode(std::uint32_t(area.size()), suite, header::kMajorVersion,
                                           header::Prelude::minor_for(suite, h));
  Bytes region = kyv_base::concat({pre, area});
  KYV_TRY(written(sink->write_all(region)));
  return Writer(std::move(sink), std::move(region), suite, h.chunk_size);
}

std::expected<ChunkInfo, FormatError> Writer::write_chunk(bool is_final, ByteView ciphertext) {
  if (final_written_) return fail(FormatError::writer_state("chunk after final chunk"));
  // Checked before the cast to 32 bits, where 0x100000010 bytes would turn into 16.
  if (ciphertext.size() > 0xFFFFFFFFu) return fail(FormatError::limit_exceeded("chunk length", 0xFFFFFFFFu));
  KYV_TRY_LET(info, ChunkInfo::check(count_, is_final ? 1 : 0, std::uint32_t(ciphertext.size()), chunk_size_));
  KYV_TRY(written(sink_->write_all(info.record_prefix())));
  KYV_TRY(written(sink_->write_all(ciphertext)));
  // Reached only when prefix and body were both written. After a failure the sink may hold part of
  // a record while count_ stays the same.
  ++count_;
  final_written_ = is_final;
  return info;
}

std::expected<std::unique_ptr<io::Writer>, FormatError> Writer::finish(const Trailer& trailer) && {
  if (!final_written_) return fail(FormatError::writer_state("finish before final chunk"));
  if (trailer.chunk_count != count_) return fail(FormatError::writer_state("trailer chunk count mismatch"));
  if (trailer.commitment.size() != commitment_len(suite_))
    return fail(FormatError::writer_state("payload commitment length"));
  KYV_TRY_LET(bytes, trailer.encode());
  KYV_TRY(written(sink_->write_all(bytes)));
  KYV_TRY(written(sink_->flush()));
  return std::move(sink_);
}

}  // namespace kyv_format::container
