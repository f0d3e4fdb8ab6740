// Replay driver for fuzz targets built without libFuzzer: runs every file of a seed corpus,
// then deterministic pseudo-random mutations of those seeds, bounded in count and in time.
//   usage: <target> <corpus-dir> [--iterations N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Feeds each seed file unchanged to the fuzz target, then feeds it mutated copies until the count
// or time limit is reached. Paths are sorted and Rng starts from a fixed state, so the same corpus
// gives the same sequence of inputs, and a time limit only cuts that sequence short. The target's
// return value is ignored; a failure shows up as the process aborting inside run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Buf = std::vector<std::uint8_t>;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Returns a value from 0 to n - 1, and 0 when n is 0, which avoids a division by zero.
  std::size_t below(std::size_t n) { return n ? std::size_t(next() % n) : 0; }
};

void run(const Buf& b) {
  // A heap copy of exactly the input's size, so a read past its end is caught by ASan.
  auto* p = static_cast<std::uint8_t*>(std::malloc(b.size() ? b.size() : 1));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  LLVMFuzzerTestOneInput(p, b.size());
  std::free(p);
}

// Overwrites in place and drops bytes that would pass the end, so the buffer never grows. For
// example, 0x100 with n = 2 writes 00 01.
void put_le(Buf& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n && at + i < b.size(); ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

void mutate(Buf& b, const std::vector<Buf>& seeds, Rng& rng) {
  // Many of these sit on or next to format limits: 64 is the smallest chunk size, 262144 the
  // longest field, 1048576 the longest header and 65552 the largest encrypted manifest.
  static constexpr std::uint64_t kInteresting[] = {0,       1,          2,          15,         16,
                                                   17,      63,         64,         65,         0x7F,
                                                   0x80,    0xFF,       0x100,      0x7FFF,     0x8000,
                                                   0xFFFF,  262144,     262145,     1048576,    1048577,
                                                   65552,   65553,      0x7FFFFFFF, 0xFFFFFFFF, 0x8000000000000000ull};
  const int rounds = 1 + int(rng.below(6));
  for (int r = 0; r < rounds; ++r) {
    // The position may equal the size, so that inserts can append. Cases that read or erase at it
    // must first check that it is inside the buffer.
    const std::size_t at = rng.below(b.size() + 1);
    switch (rng.below(8)) {
      case 0:
        if (!b.empty()) b[rng.below(b.size())] ^= std::uint8_t(1u << rng.below(8));
        break;
      case 1:
        if (!b.empty()) b[rng.below(b.size())] = std::uint8_t(rng.next());
        break;
      case 2: {
        const int widths[] = {1, 2, 4, 8};
        // A value wider than the chosen width keeps only its low bytes: 262145 written in 2 bytes
        // becomes 1.
        put_le(b, at, kInteresting[rng.below(std::size(kInteresting))], widths[rng.below(4)]);
        break;
      }
      case 3: {  // insert a few random bytes
        Buf ins(1 + rng.below(8));
        for (auto& x : ins) x = std::uint8_t(rng.next());
        b.insert(b.begin() + at, ins.begin(), ins.end());
        break;
      }
      case 4:  // erase a range
        if (at < b.size()) b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + rng.below(32)));
        break;
      case 5:  // truncate
        b.resize(rng.below(b.size() + 1));
        break;
      case 6:  // duplicate a range
        if (at < b.size()) {
          const std::size_t n = std::min(b.size() - at, 1 + rng.below(64));
          // The range is copied out first because vector::insert must not be given iterators into
          // the same vector.
          Buf copy(b.begin() + at, b.begin() + at + n);
          b.insert(b.begin() + rng.below(b.size() + 1), copy.begin(), copy.end());
        }
        break;
      default: {  // splice in part of another seed
        const Buf& o = seeds[rng.below(seeds.size())];
        if (o.empty()) break;
        const std::size_t from = rng.below(o.size());
        const std::size_t n = std::min(o.size() - from, 1 + rng.below(256));
        const std::size_t to = rng.below(b.size() + 1);
        // Replaces up to n bytes with n bytes, so the buffer grows only when the splice passes its
        // end. With size 100, to = 90 and n = 20, 10 bytes go, 20 come in and the size becomes
        // 110.
        b.erase(b.begin() + to, b.begin() + std::min(b.size(), to + n));
        b.insert(b.begin() + to, o.begin() + from, o.begin() + from + n);
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir> [--iterations N] [--seconds S]\n", argv[0]);
    return 2;
  }
  long iterations = 20000;
  double seconds = 20;
  // Options are read in pairs, so a last option without a value is ignored, as is a pair with an
  // unknown name.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }

  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.is_regular_file()) paths.push_back(e.path());
  // Directory order is unspecified, and seeds are picked by index, so without sorting the
  // mutations would differ between machines.
  std::sort(paths.begin(), paths.end());
  // Must stop here, because picking from an empty seed list below would index out of range.
  if (paths.empty()) {
    std::fprintf(stderr, "no seed files in %s\n", argv[1]);
    return 2;
  }
  std::vector<Buf> seeds;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run(seeds.back());
  }

  Rng rng{0x4B5956u};
  const auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (; done < iterations; ++done) {
    // The clock is read once every 64 mutations to keep its cost low, so a run can pass the limit
    // by up to that many. Time spent on the unchanged seeds is not counted.
    if ((done & 63) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
      break;
    Buf b = seeds[rng.below(seeds.size())];
    mutate(b, seeds, rng);
    run(b);
  }
  std::printf("%zu seeds, %ld mutations\n", seeds.size(), done);
  return 0;
}
