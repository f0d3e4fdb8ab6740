// Writes the seed corpus of the container fuzz target: valid artifacts of each suite and shape,
// header areas alone, and a few broken files. Run by hand when the format grows:
//   kyv_format_fuzz_corpus_gen kyv-format/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/format_fixtures.hpp"
#include "kyv_format/container.hpp"

using namespace fixtures;
namespace c = kyv_format::container;
namespace io = kyv_format::io;
namespace suite_id = kyv_format::suite_id;

namespace {

// Builds container files in memory and saves them as fuzz seeds. The artifact function drives a
// Writer from header through records to trailer, and save writes the result under g_dir, which
// main must set first. The area files hold a header area without a prelude, because the fuzz
// target also decodes its raw input as one. Broken seeds are small edits of good ones, so each
// gets past the checks that come before its defect.
std::filesystem::path g_dir;

void save(const std::string& name, const Bytes& b) {
  std::ofstream out(g_dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes artifact(std::uint16_t suite, const Header& h, std::size_t payload) {
  auto w = c::Writer::new_(std::make_unique<io::MemoryWriter>(), suite, h).value();
  std::size_t left = payload, n = 0;
  // The body runs at least once, so an empty payload still yields its one final record. With chunk
  // size 64, a payload of 135 gives records of 64, 64 and 7 bytes, each plus the tag length.
  do {
    const std::size_t take = std::min<std::size_t>(left, h.chunk_size);
    left -= take;
    (void)w.write_chunk(left == 0, Bytes(take + c::kTagLen, std::uint8_t(0x40 + n++))).value();
  } while (left > 0);
  // By now n equals the number of records written. Commitment and signature are filler, since the
  // container layer neither hashes nor signs.
  c::Trailer t{n, Bytes(c::commitment_len(suite), 0xAB), std::uint16_t(suite == suite_id::Max ? 3 : 1), Bytes(8, 0x51)};
  auto sink = std::move(w).finish(t).value();
  // The cast holds because finish hands back the same sink that was created above as a
  // MemoryWriter.
  return static_cast<io::MemoryWriter&>(*sink).take();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  std::filesystem::create_directories(g_dir);

  const Header classical = sample(suite_id::Classical, 64);
  save("valid-classical-empty.kyv", artifact(suite_id::Classical, classical, 0));
  save("valid-classical-3-chunks.kyv", artifact(suite_id::Classical, classical, 64 * 2 + 7));
  // The payload exactly fills one chunk, so the single full record is also the final one and no
  // empty record follows.
  save("valid-hybrid.kyv", artifact(suite_id::Hybrid, sample(suite_id::Hybrid, 64), 64));

  Header full = sample(suite_id::Max, 128);
  full.expires_at = full.created_at + 86400;
  full.recipients = {id("globex"), id("initech"), id("umbrella")};
  full.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 3, 1665));
  full.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 4, 1665));
  full.view_only = true;
  save("valid-max-recipients-view-only.kyv", artifact(suite_id::Max, full, 300));

  Header unknown = classical;
  unknown.expires_at = unknown.created_at + 1;
  // These tags lack the critical bit 0x8000, so a reader keeps them instead of refusing. They
  // stand in ascending order.
  unknown.unknown_fields = {{0x0001, {}}, {0x0100, {'x', 'y'}}, {0x7FFF, Bytes(20, 0x11)}};
  const Bytes unknown_file = artifact(suite_id::Classical, unknown, 65);
  save("valid-unknown-fields.kyv", unknown_file);

  save("area-classical.bin", classical.encode().value());
  save("area-max-recipients.bin", full.encode().value());

  Bytes b = unknown_file;
  b[1] = 'k';
  save("broken-magic.kyv", b);
  b = unknown_file;
  b.resize(unknown_file.size() / 3);
  save("broken-truncated.kyv", b);
  b = unknown_file;
  b.push_back(0);
  save("broken-trailing.kyv", b);
  b = artifact(suite_id::Classical, classical, 10);
  // 16 is the prelude length, so the index lands on the first byte of the first record.
  b[16 + classical.encode()->size()] = 2;  // record flag
  save("broken-chunk-flag.kyv", b);
  auto fs = sample_fields(classical);
  // 0x8011 has the critical bit set and lies just past ViewOnly, the highest known tag, so order
  // is kept and only the unknown critical tag is at fault.
  fs.push_back({0x8011, {}});
  save("broken-area-critical.bin", join(fs));
  fs = sample_fields(classical);
  std::swap(fs[2], fs[3]);
  save("broken-area-order.bin", join(fs));
  save("short.bin", {0x89, 'K', 'Y', 'V', 0x0D});
  return 0;
}
