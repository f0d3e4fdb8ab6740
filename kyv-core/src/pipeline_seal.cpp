#include <optional>

#include "kyv_base/try.hpp"

#include "kyv_core/pack.hpp"
#include "pipeline.hpp"

namespace kyv_core::detail {

using error::CoreError;
using kyv_format::container::kTagLen;

namespace {

enum SealStage : std::size_t { Read, Encrypt, Write, Hash, kSealStages };

// Up to `per_item` chunks, each in a stride of chunk size + 16 bytes: plaintext, encrypted in
// place, then the ciphertext that is written and hashed.
struct SealItem : BatchEnd {
  Slab buf{0};
  std::size_t last_len = 0;  // plaintext length of the final chunk
};

// Threads to stages: the payload hash always has a thread of its own, since it bounds the speed.
std::vector<Job> seal_plan(unsigned threads) {
  if (threads >= 4) return {{{Write}}, {{Read}}, {{Encrypt}}, {{Hash}}};
  if (threads == 3) return {{{Encrypt}, {Write}}, {{Read}}, {{Hash}}};
  return {{{Read}, {Encrypt}, {Write}}, {{Hash}}};
}

// Reads from the source and counts what was read; a source longer than the manifest says is
// refused as soon as it passes that size, not read to its end.
struct Counted {
  kyv_format::io::Reader& source;
  std::uint64_t limit;
  std::uint64_t read = 0;

  std::expected<std::size_t, CoreError> fill(kyv_base::MutByteView buf) {
    KYV_TRY_LET(got, pack::read_full(source, buf));
    read += got;
    if (read > limit) return std::unexpected(CoreError::length_mismatch());
    return got;
  }
};

// The loop on the caller's thread alone. Two plaintext buffers so the source is read one chunk
// ahead: a full chunk is final only when nothing follows it.
std::expected<std::uint64_t, CoreError> seal_chunks_serial(Counted& source, kyv_format::container::Writer& writer,
                                                           kyv_crypto::stream::StreamEncryptor& enc,
                                                           kyv_crypto::transcript::PayloadHasher& payload,
                                                           std::uint32_t chunk_size) {
  kyv_base::SecretBytes cur(chunk_size), next(chunk_size);
  kyv_base::Bytes ct(std::size_t(chunk_size) + kTagLen);
  KYV_TRY_LET(n, source.fill(cur.mut_view()));
  std::uint64_t total = 0;
  for (;;) {
    std::size_t m = 0;
    if (n == chunk_size) {
      KYV_TRY_LET(r, source.fill(next.mut_view()));
      m = r;
    }
    const bool is_final = m == 0;
    auto out = kyv_base::MutByteView(ct).first(n + kTagLen);
    KYV_TRY(enc.encrypt_chunk_into(cur.view().first(n), is_final, out));
    KYV_TRY_LET(info, writer.write_chunk(is_final, out));
    payload.update(info, out);
    total += n;
    if (is_final) break;
    std::swap(cur, next);
    n = m;
  }
  return total;
}

}  // namespace

std::expected<std::uint64_t, CoreError> seal_chunks(kyv_base::Workers* pool, kyv_format::io::Reader& from,
                                                    kyv_format::container::Writer& writer,
                                                    kyv_crypto::stream::StreamEncryptor& enc,
                                                    kyv_crypto::transcript::PayloadHasher& payload,
                                                    std::uint32_t chunk_size, std::uint64_t limit,
                                                    std::optional<Shape> forced) {
  Counted source{from, limit};
  if (!pool || pool->start() == 1) return seal_chunks_serial(source, writer, enc, payload, chunk_size);
  kyv_base::Workers& workers = *pool;
  const Shape shape = forced.value_or(shape_for(chunk_size));
  const std::size_t stride = std::size_t(chunk_size) + kTagLen;
  std::vector<SealItem> items(shape.slots);
  for (auto& it : items) it.buf = Slab(shape.per_item * stride);
  // The chunk read ahead to learn whether the one before it is the last. With one chunk to an
  // item it changes places with the item's buffer instead of being copied.
  Slab ahead(shape.per_item > 1 ? chunk_size : stride);
  std::size_t ahead_n = 0;
  std::uint64_t total = 0;
  std::uint64_t end_item = 0;

  auto chunk = [&](SealItem& it, std::size_t t) { return it.buf.span(t * stride, stride); };
  auto is_final = [](const SealItem& it, std::size_t t) { return it.has_final && t + 1 == it.count; };
  auto plain_len = [&](const SealItem& it, std::size_t t) { return is_final(it, t) ? it.last_len : chunk_size; };

  auto read_item = [&](SealItem& it, std::uint64_t j) {
    it.reset();
    std::size_t n;
    if (j == 0) {
      auto r = source.fill(chunk(it, 0).first(chunk_size));
      if (!r) return it.fail(0, r.error());
      n = *r;
    } else if (shape.per_item > 1) {
      std::copy_n(ahead.span(0, ahead_n).data(), ahead_n, chunk(it, 0).data());
      n = ahead_n;
    } else {
      std::swap(it.buf, ahead);  // one chunk to an item: the read-ahead buffer is the item's
      n = ahead_n;
    }
    for (std::size_t t = 0;; ++t) {
      std::size_t m = 0;
      if (n == chunk_size) {
        auto dst = t + 1 < shape.per_item ? chunk(it, t + 1) : ahead.span(0, chunk_size);
        auto r = source.fill(dst.first(chunk_size));
        if (!r) return it.fail(t, r.error());
        m = *r;
      }
      total += n;
      it.count = t + 1;
      if (m == 0) {
        it.has_final = true;
        it.last_len = n;
        return;
      }
      if (t + 1 == shape.per_item) {
        ahead_n = m;
        return;
      }
      n = m;
    }
  };

  auto encrypt_item = [&](SealItem& it) {
    for (std::size_t t = 0; t < it.count; ++t) {
      const std::size_t n = plain_len(it, t);
      auto c = chunk(it, t);
      if (auto r = enc.encrypt_chunk_into(c.first(n), is_final(it, t), c.first(n + kTagLen)); !r)
        return it.fail(t, CoreError(r.error()));
    }
  };

  auto write_item = [&](SealItem& it) {
    for (std::size_t t = 0; t < it.count; ++t) {
      if (auto r = writer.write_chunk(is_final(it, t), chunk(it, t).first(plain_len(it, t) + kTagLen)); !r)
        return it.fail(t, CoreError(r.error()));
    }
  };

  auto hash_item = [&](SealItem& it) {
    for (std::size_t t = 0; t < it.count; ++t)
      payload.update(is_final(it, t), chunk(it, t).first(plain_len(it, t) + kTagLen));
  };

  Ring ring(shape.slots, kSealStages);
  const auto plan = seal_plan(workers.size());
  run_jobs(workers, ring, plan, [&](std::size_t stage, std::uint64_t j) {
    SealItem& it = items[j % shape.slots];
    switch (stage) {
      case Read: read_item(it, j); break;
      case Encrypt: encrypt_item(it); break;
      case Write: write_item(it); break;
      default: hash_item(it); break;
    }
    if (it.ends() && stage == Hash) end_item = j;
    return it.ends();
  });

  SealItem& last = items[end_item % shape.slots];
  if (last.error) return std::unexpected(std::move(*last.error));
  return total;
}

}  // namespace kyv_core::detail
