/*
 * Reads the chunk records of a container, feeds them to the payload hash and, for decryption,
 * opens them and writes the plaintext. With one thread a plain loop does this; otherwise each
 * batch of records is an OpenItem that the stages work on in turn, with Ring deciding when a stage
 * may touch it. A stage that fails cuts the item's count, so later stages still handle the chunks
 * before the failure, and the item that ends the run keeps the error until run_jobs returns.
 */
#include <limits>
#include <optional>

#include "kyv_base/try.hpp"
#include "pipeline.hpp"

namespace kyv_core::detail {

using error::CoreError;
using kyv_format::container::ChunkInfo;
using kyv_format::container::kTagLen;

namespace {

// Up to `per_item` chunk records as read, each in a stride of chunk size + 16 bytes; decryption
// turns each ciphertext into its plaintext in place.
struct OpenItem : BatchEnd {
  Slab buf{0};
  std::vector<ChunkInfo> info;
};

struct OpenRing {
  Shape shape;
  std::size_t stride;
  std::vector<OpenItem> items;

  OpenRing(std::uint32_t chunk_size, std::optional<Shape> forced)
      : shape(forced.value_or(shape_for(chunk_size))), stride(std::size_t(chunk_size) + kTagLen), items(shape.slots) {
    for (auto& it : items) {
      it.buf = Slab(shape.per_item * stride);
      it.info.resize(shape.per_item);
    }
  }
  OpenItem& at(std::uint64_t j) { return items[j % shape.slots]; }
  kyv_base::MutByteView chunk(OpenItem& it, std::size_t t) const {
    return it.buf.span(t * stride, stride);
  }
  // Valid only for t below count, since the length comes from the record that read() stored. After
  // decryption the plaintext fills all but the last kTagLen bytes of this view.
  kyv_base::MutByteView record(OpenItem& it, std::size_t t) const { return chunk(it, t).first(it.info[t].len); }

  // Reads records until the item is full or the final record is in.
  void read(kyv_format::container::Reader& reader, OpenItem& it) {
    // The slot still holds the ending of the item that used it before; a stale error or has_final
    // would stop the run.
    it.reset();
    for (std::size_t t = 0; t < shape.per_item; ++t) {
      auto c = reader.next_chunk_into(chunk(it, t));
      // A failure at t = 2 leaves count at 2, so chunks 0 and 1 are still hashed before the error
      // is reported.
      if (!c) return it.fail(t, CoreError(c.error()));
      if (!*c) return it.fail(t, CoreError::artifact_changed());  // cannot happen: the final record ends reading
      it.info[t] = **c;
      it.count = t + 1;
      if (it.info[t].is_final) {
        it.has_final = true;
        return;
      }
    }
  }

  void hash(kyv_crypto::transcript::PayloadHasher& payload, OpenItem& it) {
    for (std::size_t t = 0; t < it.count; ++t) payload.update(it.info[t], record(it, t));
  }
};

}  // namespace

std::expected<void, CoreError> hash_chunks(unsigned threads, kyv_format::container::Reader& reader,
                                           kyv_crypto::transcript::PayloadHasher& payload,
                                           std::optional<Shape> forced) {
  // On the caller's thread: everything with one thread, the start of the payload when the
  // engine chooses.
  const std::uint64_t serial_bytes = threads == 1 ? std::numeric_limits<std::uint64_t>::max()
                                     : threads == 0 ? kPipelineFrom
                                                    : 0;
  std::uint64_t hashed = 0;
  if (serial_bytes > 0) {
    kyv_base::Bytes buf;
    // The size is tested before each read, so this part may pass kPipelineFrom by part of a
    // record; the threads then go on with the same reader and hasher from where it stopped.
    while (hashed < serial_bytes) {
      KYV_TRY_LET(c, reader.next_chunk(buf));
      if (!c) return {};
      payload.update(*c, buf);
      // The final record ends the records: nothing is left for threads to read.
      if (c->is_final) return {};
      hashed += buf.size();
    }
  }
  kyv_base::Workers workers(threads);
  // With threads = 1 the call stays in the serial loop to the end, so it cannot recurse again, and
  // it goes on after the records already hashed.
  if (workers.start() == 1) return hash_chunks(1, reader, payload, forced);
  enum : std::size_t { Read, Hash, kStages };
  OpenRing ring(reader.header().chunk_size, forced);
  Ring r(ring.shape.slots, kStages);
  std::uint64_t end_item = 0;
  const Job jobs[] = {{{Hash}}, {{Read}}};
  run_jobs(workers, r, jobs, [&](std::size_t stage, std::uint64_t j) {
    OpenItem& it = ring.at(j);
    if (stage == Read) {
      ring.read(reader, it);
    } else {
      ring.hash(payload, it);
      if (it.ends()) end_item = j;
    }
    return it.ends();
  });
  // Its slot is intact: reusing it would take an item past the end, which acquire() refuses.
  OpenItem& last = ring.at(end_item);
  if (last.error) return std::unexpected(std::move(*last.error));
  return {};
}

namespace {

// Decrypts one record's ciphertext into `pt` and holds the running total to `limit`. The record
// check already bounds the ciphertext by the (unchanged) chunk size.
std::expected<void, CoreError> open_record(kyv_crypto::stream::StreamDecryptor& dec, const ChunkInfo& info,
                                           kyv_base::ByteView ct, kyv_base::MutByteView pt, std::uint64_t& total,
                                           std::uint64_t limit) {
  KYV_TRY(dec.decrypt_chunk_into(ct, info.is_final, pt));
  total += pt.size();
  if (total > limit) {
    // This chunk will not reach the writing step, which would have wiped it. With limit 100 and 90
    // bytes so far, a 16-byte chunk makes 106 and is refused.
    kyv_base::cleanse(pt.data(), pt.size());
    return std::unexpected(CoreError::length_mismatch());
  }
  return {};
}

std::expected<std::uint64_t, CoreError> decrypt_chunks_serial(kyv_format::container::Reader& reader,
                                                              kyv_crypto::stream::StreamDecryptor& dec,
                                                              kyv_crypto::transcript::PayloadHasher& payload,
                                                              std::uint64_t limit, kyv_format::io::Writer& out) {
  kyv_base::Bytes ct;
  kyv_base::SecretBytes plain(std::size_t(reader.header().chunk_size));
  std::uint64_t total = 0;
  for (;;) {
    KYV_TRY_LET(c, reader.next_chunk(ct));
    if (!c) return total;
    const auto& info = *c;
    payload.update(info, ct);
    // Keeps the subtraction from wrapping and the plaintext within the one-chunk buffer: a chunk
    // size of 64 admits at most 80 bytes of ciphertext.
    if (ct.size() < kTagLen || ct.size() - kTagLen > plain.size()) return std::unexpected(CoreError::artifact_changed());
    auto pt = plain.mut_view().first(ct.size() - kTagLen);
    KYV_TRY(open_record(dec, info, ct, pt, total, limit));
    auto w = out.write_all(pt);
    // Wiped before the result is looked at, so a failed write leaves no plaintext here either.
    kyv_base::cleanse(pt.data(), pt.size());
    if (!w) return std::unexpected(CoreError(w.error()));
  }
}

}  // namespace

std::expected<std::uint64_t, CoreError> decrypt_chunks(unsigned threads, kyv_format::container::Reader& reader,
                                                       kyv_crypto::stream::StreamDecryptor& dec,
                                                       kyv_crypto::transcript::PayloadHasher& payload,
                                                       std::uint64_t limit, kyv_format::io::Writer& out,
                                                       std::optional<Shape> forced) {
  kyv_base::Workers workers(stream_threads(threads, limit));
  if (workers.start() == 1) return decrypt_chunks_serial(reader, dec, payload, limit, out);
  enum : std::size_t { Read, Hash, Decrypt, Write, kStages };
  OpenRing ring(reader.header().chunk_size, forced);
  Ring r(ring.shape.slots, kStages);
  std::uint64_t total = 0, end_item = 0;

  // The ciphertext can be overwritten because Hash is done with the item. A failure here replaces
  // one left by Read, since its chunk comes earlier: if reading failed at chunk 3 and decryption
  // at chunk 1, chunk 0 is written and the decryption error is reported.
  auto decrypt_item = [&](OpenItem& it) {
    for (std::size_t t = 0; t < it.count; ++t) {
      auto ct = ring.record(it, t);
      if (ct.size() < kTagLen) return it.fail(t, CoreError::artifact_changed());
      if (auto d = open_record(dec, it.info[t], ct, ct.first(ct.size() - kTagLen), total, limit); !d)
        return it.fail(t, std::move(d.error()));
    }
  };
  auto write_item = [&](OpenItem& it) {
    for (std::size_t t = 0; t < it.count; ++t) {
      // Cannot wrap: decrypt_item cut count before any record shorter than the tag.
      auto pt = ring.record(it, t).first(it.info[t].len - kTagLen);
      auto w = out.write_all(pt);
      kyv_base::cleanse(pt.data(), pt.size());
      if (!w) return it.fail(t, CoreError(w.error()));
    }
  };

  // The payload hash has a thread of its own; the output is written from the caller's thread.
  std::vector<Job> jobs;
  if (workers.size() >= 4)
    jobs = {{{Write}}, {{Hash}}, {{Read}}, {{Decrypt}}};
  else if (workers.size() == 3)
    jobs = {{{Decrypt}, {Write}}, {{Hash}}, {{Read}}};
  else  // decryption waits for the hash of the same item: two items behind the reading
    jobs = {{{Decrypt, 2}, {Write, 2}, {Read}}, {{Hash}}};
  run_jobs(workers, r, jobs, [&](std::size_t stage, std::uint64_t j) {
    OpenItem& it = ring.at(j);
    switch (stage) {
      case Read: ring.read(reader, it); break;
      case Hash: ring.hash(payload, it); break;
      case Decrypt: decrypt_item(it); break;
      default:
        write_item(it);
        if (it.ends()) end_item = j;
        break;
    }
    return it.ends();
  });
  OpenItem& last = ring.at(end_item);
  if (last.error) return std::unexpected(std::move(*last.error));
  return total;
}

}  // namespace kyv_core::detail
