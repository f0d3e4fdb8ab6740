#include "kyv_format/container.hpp"

#include <algorithm>
#include <cstring>

#include "kyv_base/endian.hpp"

namespace kyv_format::container {
namespace {

using error::FormatError;
using error::IoError;
using kyv_base::ByteView;
using kyv_base::Bytes;

std::unexpected<FormatError> fail(FormatError e) { return std::unexpected(std::move(e)); }

// Exact-length read; a short source is Truncated.
std::expected<void, FormatError> read_exact(io::Reader& src, kyv_base::MutByteView buf) {
  if (auto r = src.read_exact(buf); !r) return fail(error::map_eof(std::move(r.error())));
  return {};
}

}  // namespace

// ---- records

std::expected<ChunkInfo, FormatError> ChunkInfo::check(std::uint64_t index, std::uint8_t flag, std::uint32_t len,
                                                       std::uint32_t chunk_size) {
  if (index >= kMaxChunks) return fail(FormatError::limit_exceeded("chunk count", kMaxChunks));
  const std::uint64_t full = std::uint64_t(chunk_size) + kTagLen;
  if (flag != 0) {
    if (flag != 1) return fail(FormatError::malformed("chunk flag"));
    if (len < kTagLen || len > full) return fail(FormatError::malformed("final chunk length"));
    if (index != 0 && len == kTagLen) return fail(FormatError::malformed("empty final chunk"));
    return ChunkInfo{index, len, true};
  }
  if (len != full) return fail(FormatError::malformed("non-final chunk length"));
  return ChunkInfo{index, len, false};
}

std::array<std::uint8_t, kRecordPrefixLen> ChunkInfo::record_prefix() const noexcept {
  return {std::uint8_t(is_final ? 1 : 0), std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(len >> 16),
          std::uint8_t(len >> 24)};
}

std::expected<Bytes, FormatError> Trailer::encode() const {
  if (signature.size() > kMaxSignatureLen) return fail(FormatError::limit_exceeded("signature", kMaxSignatureLen));
  if (commitment.size() != 32 && commitment.size() != 64)
    return fail(FormatError::malformed("payload commitment length"));
  Bytes out;
  out.reserve(16 + commitment.size() + signature.size());
  kyv_base::append(out, kTrailerMagic);
  kyv_base::put_le64(out, chunk_count);
  kyv_base::append(out, commitment);
  kyv_base::put_le16(out, signature_alg);
  kyv_base::put_le16(out, std::uint16_t(signature.size()));
  kyv_base::append(out, signature);
  return out;
}

// ---- reader

Reader::Reader(std::unique_ptr<io::Reader> src, Bytes region, header::Prelude p, header::Header h)
    : src_(std::move(src)), region_(std::move(region)), prelude_(p), header_(std::move(h)) {}

std::expected<Reader, FormatError> Reader::new_(std::unique_ptr<io::Reader> source) {
  std::array<std::uint8_t, header::kPreludeLen> pre{};
  if (auto r = read_exact(*source, pre); !r) return fail(std::move(r.error()));
  auto prelude = header::Prelude::decode(pre);
  if (!prelude) return fail(std::move(prelude.error()));

  // The header length is bounded by the prelude check before anything is allocated for it.
  Bytes region(header::kPreludeLen + prelude->header_len);
  std::memcpy(region.data(), pre.data(), pre.size());
  if (auto r = read_exact(*source, kyv_base::MutByteView(region).subspan(header::kPreludeLen)); !r)
    return fail(std::move(r.error()));

  auto h = header::Header::decode(ByteView(region).subspan(header::kPreludeLen));
  if (!h) return fail(std::move(h.error()));
  if (auto ok = check_suite_layout(prelude->suite, *h); !ok) return fail(std::move(ok.error()));
  return Reader(std::move(source), std::move(region), *prelude, std::move(*h));
}

std::expected<ChunkInfo, FormatError> Reader::next_prefix() {
  std::array<std::uint8_t, kRecordPrefixLen> pre{};
  if (auto r = read_exact(*src_, pre); !r) return fail(std::move(r.error()));
  return ChunkInfo::check(count_, pre[0], kyv_base::get_le32(&pre[1]), header_.chunk_size);
}

std::expected<std::optional<ChunkInfo>, FormatError> Reader::read_body(const ChunkInfo& info,
                                                                       kyv_base::MutByteView dst) {
  if (auto r = read_exact(*src_, dst); !r) return fail(std::move(r.error()));
  ++count_;
  final_seen_ = info.is_final;
  return std::optional<ChunkInfo>(info);
}

std::expected<std::optional<ChunkInfo>, FormatError> Reader::next_chunk(Bytes& buf) {
  if (final_seen_) return std::optional<ChunkInfo>{};
  auto info = next_prefix();
  if (!info) return fail(std::move(info.error()));
  // A reused buffer of the right length is read into as it is, without zero-filling it first.
  buf.resize(info->len);
  return read_body(*info, buf);
}

std::expected<std::optional<ChunkInfo>, FormatError> Reader::next_chunk_into(kyv_base::MutByteView storage) {
  if (final_seen_) return std::optional<ChunkInfo>{};
  auto info = next_prefix();
  if (!info) return fail(std::move(info.error()));
  if (storage.size() < info->len) return fail(FormatError::limit_exceeded("chunk length", storage.size()));
  return read_body(*info, storage.first(info->len));
}

std::expected<Reader::Finished, FormatError> Reader::finish() && {
  if (!final_seen_) return fail(FormatError::malformed("trailer requested before final chunk"));
  std::array<std::uint8_t, 12> head{};
  if (auto r = read_exact(*src_, head); !r) return fail(std::move(r.error()));
  if (!std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), head.begin()))
    return fail(FormatError::malformed("trailer magic"));
  Trailer t;
  t.chunk_count = kyv_base::get_le64(&head[4]);
  t.commitment.resize(commitment_len(prelude_.suite));
  if (auto r = read_exact(*src_, t.commitment); !r) return fail(std::move(r.error()));
  std::array<std::uint8_t, 4> sig_head{};
  if (auto r = read_exact(*src_, sig_head); !r) return fail(std::move(r.error()));
  t.signature_alg = kyv_base::get_le16(&sig_head[0]);
  const std::uint16_t sig_len = kyv_base::get_le16(&sig_head[2]);
  if (sig_len == 0) return fail(FormatError::malformed("signature length"));
  t.signature.resize(sig_len);
  if (auto r = read_exact(*src_, t.signature); !r) return fail(std::move(r.error()));
  if (t.chunk_count != count_) return fail(FormatError::malformed("trailer chunk count"));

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
  if (auto ok = check_suite_layout(suite, h); !ok) return fail(std::move(ok.error()));
  auto area = h.encode();
  if (!area) return fail(std::move(area.error()));
  const auto pre = header::Prelude::encode(std::uint32_t(area->size()), suite, header::kMajorVersion,
                                           header::Prelude::minor_for(suite, h));
  Bytes region;
  region.reserve(pre.size() + area->size());
  kyv_base::append(region, pre);
  kyv_base::append(region, *area);
  if (auto r = sink->write_all(region); !r) return fail(FormatError::io(std::move(r.error())));
  return Writer(std::move(sink), std::move(region), suite, h.chunk_size);
}

std::expected<ChunkInfo, FormatError> Writer::write_chunk(bool is_final, ByteView ciphertext) {
  if (final_written_) return fail(FormatError::writer_state("chunk after final chunk"));
  if (ciphertext.size() > 0xFFFFFFFFu) return fail(FormatError::limit_exceeded("chunk length", 0xFFFFFFFFu));
  auto info = ChunkInfo::check(count_, is_final ? 1 : 0, std::uint32_t(ciphertext.size()), chunk_size_);
  if (!info) return fail(std::move(info.error()));
  const auto pre = info->record_prefix();
  if (auto r = sink_->write_all(pre); !r) return fail(FormatError::io(std::move(r.error())));
  if (auto r = sink_->write_all(ciphertext); !r) return fail(FormatError::io(std::move(r.error())));
  ++count_;
  final_written_ = is_final;
  return *info;
}

std::expected<std::unique_ptr<io::Writer>, FormatError> Writer::finish(const Trailer& trailer) && {
  if (!final_written_) return fail(FormatError::writer_state("finish before final chunk"));
  if (trailer.chunk_count != count_) return fail(FormatError::writer_state("trailer chunk count mismatch"));
  if (trailer.commitment.size() != commitment_len(suite_))
    return fail(FormatError::writer_state("payload commitment length"));
  auto bytes = trailer.encode();
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto r = sink_->write_all(*bytes); !r) return fail(FormatError::io(std::move(r.error())));
  if (auto r = sink_->flush(); !r) return fail(FormatError::io(std::move(r.error())));
  return std::move(sink_);
}

}  // namespace kyv_format::container
