#include "folder_write.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_client/input.hpp"
#include "kyv_client/work.hpp"

namespace kyv_client::folder::writer {
namespace {

namespace fs = std::filesystem;

// A file is read and deflated in blocks of this size, each block primed with the 32 KiB before
// it (the deflate window), so the blocks of one file deflate on several threads and join into
// one stream.
constexpr std::size_t kBlock = std::size_t(256) << 10;
constexpr std::size_t kWindow = std::size_t(32) << 10;
constexpr int kLevel = 6;
// Blocks read ahead of the writer: bounded in number and in bytes, whatever the tree.
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kAheadPerThread = 16;
constexpr std::uint64_t kAheadBytes = std::uint64_t(8) << 20;

constexpr std::uint32_t k32 = 0xFFFFFFFFu;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kStored = 0, kDeflated = 8;
// 1980-01-01 00:00:00, the earliest date a zip can hold: no real time is recorded.
constexpr std::uint16_t kDosTime = 0, kDosDate = (1 << 5) | 1;

ClientError io_errno() { return ClientError(IoError::from_errno(errno)); }

// ---- Reading one file

// A file read into the archive, through the one way a file to seal is read: only a regular
// file, opened without blocking, and not sealed when it moved while it was read. Its size must
// be the one it was listed with: the archive was planned for that.
class Source {
 public:
  static std::expected<Source, ClientError> open(const fs::path& path, std::uint64_t listed) {
    KYV_TRY_LET(file, input::InputFile::open(path, input::Links::Refuse));
    if (file.size() != listed) return std::unexpected(input::changed_error(path));
    return Source(std::move(file));
  }

  // Exactly out.size() bytes from `offset`, on any thread; a file that ends sooner has changed.
  std::expected<void, ClientError> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(file_.fd(), out.data() + got, out.size() - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(input::read_error(file_.path(), errno));
      if (n == 0) return std::unexpected(input::changed_error(file_.path()));
      got += std::size_t(n);
    }
    return {};
  }

  // Once every byte was read, on one thread: unchanged, and all of it read.
  std::expected<void, ClientError> finish(std::uint64_t bytes) {
    file_.counted(bytes);
    return file_.finish(true);
  }
  // The change error when the file moved, whatever was read of it.
  std::expected<void, ClientError> moved() const { return file_.finish(false); }

 private:
  explicit Source(input::InputFile file) : file_(std::move(file)) {}
  input::InputFile file_;
};

// ---- Deflating a block

// One raw deflate stream per thread, reset for each block.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // `data` deflated after `dict`, ending the stream when `last`, else on a byte boundary.
  void run(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> data, bool last,
           std::vector<std::uint8_t>& out) {
    deflateReset(&z_);
    if (!dict.empty()) deflateSetDictionary(&z_, dict.data(), uInt(dict.size()));
    out.resize(deflateBound(&z_, uLong(data.size())) + 16);
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = uInt(data.size());
    std::size_t done = 0;
    for (;;) {
      z_.next_out = out.data() + done;
      z_.avail_out = uInt(out.size() - done);
      const int r = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      done = out.size() - z_.avail_out;
      if ((last && r == Z_STREAM_END) || (!last && z_.avail_out != 0)) break;
      out.resize(out.size() * 2);
    }
    out.resize(done);
  }

  // A full block of zeros after a window of zeros, deflated, and its CRC.
  std::vector<std::uint8_t> zero_packed;
  std::uint32_t zero_crc = 0;

 private:
  z_stream z_{};
};

// ---- The blocks in flight

enum class Method { Unknown, Deflate, Store };

// What the blocks of a file of more than one block share: the open file and the method the
// writer chose on its first block (blocks read before that deflate anyway).
struct SharedFile {
  std::optional<Source> source;
  std::atomic<Method> method{Method::Unknown};
};

struct Block {
  std::size_t entry = 0;
  std::uint64_t offset = 0;
  std::size_t len = 0;
  bool first = true, last = true;
  std::shared_ptr<SharedFile> shared;  // none for a file of one block: the worker opens it
  // Filled by the worker.
  std::vector<std::uint8_t> raw;  // the window before the block, then the block
  std::size_t dict = 0;
  std::vector<std::uint8_t> packed;
  std::uint32_t crc = 0;
  std::optional<ClientError> error;
  bool done = false;

  std::span<const std::uint8_t> data() const { return std::span(raw).subspan(dict); }
};

class Pool {
 public:
  // Without a thread of its own (none could be started), the pool does each job as it is given.
  explicit Pool(std::size_t threads) {
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
    }
    if (threads_.empty()) inline_.emplace();
  }
  // Blocks not started are dropped; those under way are finished first.
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(Block* b, std::function<void(Block&, Deflater&)> work) {
    if (inline_) {
      work(*b, *inline_);
      b->done = true;
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back({b, std::move(work)});
    }
    wake_.notify_one();
  }
  void wait(const Block& b) {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return b.done; });
  }

 private:
  struct Job {
    Block* block;
    std::function<void(Block&, Deflater&)> work;
  };
  void serve() {
    Deflater z;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job.work(*job.block, z);
      lock.lock();
      job.block->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::deque<Job> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
  std::optional<Deflater> inline_;
};

std::size_t pool_size() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<std::size_t>(std::size_t(n), 1, kMaxThreads);
}

// ---- Writing the archive

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(std::uint8_t(x));
  v.push_back(std::uint8_t(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}
void set32(std::span<std::uint8_t> at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) at[std::size_t(i)] = std::uint8_t(x >> (8 * i));
}
void set64(std::span<std::uint8_t> at, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) at[std::size_t(i)] = std::uint8_t(x >> (8 * i));
}

// The archive file written through a buffer; what is already written can be patched.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) { buf_.reserve(kBuffer); }

  std::uint64_t offset() const noexcept { return flushed_ + buf_.size(); }

  std::expected<void, ClientError> write(std::span<const std::uint8_t> data) {
    if (buf_.size() + data.size() > kBuffer) KYV_TRY(flush());
    if (data.size() >= kBuffer) {
      KYV_TRY(write_at(data, flushed_));
      flushed_ += data.size();
      return {};
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  std::expected<void, ClientError> patch(std::uint64_t at, std::span<const std::uint8_t> data) {
    if (at >= flushed_) {
      std::memcpy(buf_.data() + (at - flushed_), data.data(), data.size());
      return {};
    }
    // Headers are small and the buffer large: a patch never straddles it.
    return write_at(data, at);
  }
  std::expected<void, ClientError> flush() {
    KYV_TRY(write_at(buf_, flushed_));
    flushed_ += buf_.size();
    buf_.clear();
    return {};
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t(1) << 20;
  std::expected<void, ClientError> write_at(std::span<const std::uint8_t> data, std::uint64_t at) {
    std::size_t put = 0;
    while (put < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + put, data.size() - put, off_t(at + put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_errno());
      put += std::size_t(n);
    }
    return {};
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t flushed_ = 0;
};

// What the central directory needs of an entry written.
struct Written {
  std::uint64_t offset = 0;
  std::uint64_t packed = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = kStored;
};

std::vector<std::uint8_t> local_header(const TreeEntry& e, std::uint16_t method) {
  std::vector<std::uint8_t> h;
  const std::string name = e.is_folder ? e.name + "/" : e.name;
  h.reserve(30 + name.size() + 20);
  put32(h, 0x04034b50);
  put16(h, e.is_folder ? 20 : 45);
  put16(h, kUtf8Flag);
  put16(h, method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, 0);  // CRC, patched
  if (e.is_folder) {
    put32(h, 0);
    put32(h, 0);
  } else {
    // Every file is a large-file entry: its sizes are in the ZIP64 field below, so that no
    // size needs a header of another length once known.
    put32(h, k32);
    put32(h, k32);
  }
  put16(h, std::uint16_t(name.size()));
  put16(h, e.is_folder ? 0 : 20);
  h.insert(h.end(), name.begin(), name.end());
  if (!e.is_folder) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, e.size);
    put64(h, 0);  // compressed size, patched
  }
  return h;
}

void central_header(std::vector<std::uint8_t>& v, const TreeEntry& e, const Written& w) {
  const std::string name = e.is_folder ? e.name + "/" : e.name;
  const bool big_size = e.size >= k32, big_packed = w.packed >= k32, big_offset = w.offset >= k32;
  const std::uint16_t extra = std::uint16_t((big_size + big_packed + big_offset) * 8);
  put32(v, 0x02014b50);
  put16(v, (3 << 8) | 45);  // made on Unix, by APPNOTE 4.5
  put16(v, e.is_folder ? 20 : 45);
  put16(v, kUtf8Flag);
  put16(v, w.method);
  put16(v, kDosTime);
  put16(v, kDosDate);
  put32(v, w.crc);
  put32(v, big_packed ? k32 : std::uint32_t(w.packed));
  put32(v, big_size ? k32 : std::uint32_t(e.size));
  put16(v, std::uint16_t(name.size()));
  put16(v, extra ? std::uint16_t(extra + 4) : 0);
  put16(v, 0);  // comment
  put16(v, 0);  // disk
  put16(v, 0);  // internal attributes
  const std::uint32_t mode = e.is_folder ? (S_IFDIR | 0700) : (S_IFREG | 0600);
  put32(v, (mode << 16) | (e.is_folder ? 0x10 : 0));
  put32(v, big_offset ? k32 : std::uint32_t(w.offset));
  v.insert(v.end(), name.begin(), name.end());
  if (extra) {
    put16(v, 0x0001);
    put16(v, extra);
    if (big_size) put64(v, e.size);
    if (big_packed) put64(v, w.packed);
    if (big_offset) put64(v, w.offset);
  }
}

void end_records(std::vector<std::uint8_t>& v, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
  if (count >= 0xFFFF || cd_offset >= k32 || cd_size >= k32) {
    const std::uint64_t at = cd_offset + cd_size;
    put32(v, 0x06064b50);
    put64(v, 44);
    put16(v, (3 << 8) | 45);
    put16(v, 45);
    put32(v, 0);
    put32(v, 0);
    put64(v, count);
    put64(v, count);
    put64(v, cd_size);
    put64(v, cd_offset);
    put32(v, 0x07064b50);
    put32(v, 0);
    put64(v, at);
    put32(v, 1);
  }
  put32(v, 0x06054b50);
  put16(v, 0);
  put16(v, 0);
  put16(v, std::uint16_t(std::min<std::uint64_t>(count, 0xFFFF)));
  put16(v, std::uint16_t(std::min<std::uint64_t>(count, 0xFFFF)));
  put32(v, std::uint32_t(std::min<std::uint64_t>(cd_size, k32)));
  put32(v, std::uint32_t(std::min<std::uint64_t>(cd_offset, k32)));
  put16(v, 0);
}

// `data` as stored deflate blocks (at most 65,535 bytes each), the last one final when `last`.
std::expected<void, ClientError> write_stored_blocks(Out& out, std::span<const std::uint8_t> data, bool last,
                                                     std::uint64_t& packed) {
  do {
    const std::size_t n = std::min<std::size_t>(data.size(), 0xFFFF);
    const bool final = last && n == data.size();
    const std::array<std::uint8_t, 5> head{std::uint8_t(final ? 1 : 0), std::uint8_t(n), std::uint8_t(n >> 8),
                                           std::uint8_t(~n), std::uint8_t(~n >> 8)};
    KYV_TRY(out.write(head));
    KYV_TRY(out.write(data.first(n)));
    packed += head.size() + n;
    data = data.subspan(n);
  } while (!data.empty());
  return {};
}

bool zeros(std::span<const std::uint8_t> v) { return v.empty() || (v[0] == 0 && std::memcmp(v.data(), v.data() + 1, v.size() - 1) == 0); }

// What a worker does for a block: read it (opening and checking a file of one block), its CRC,
// and its deflated form unless its file is known to be stored.
void fill(Block& b, Deflater& z, const fs::path& path, const TreeEntry& e) {
  std::optional<Source> own;
  const Source* src = nullptr;
  if (b.shared) {
    src = &*b.shared->source;
  } else {
    auto opened = Source::open(path, e.size);
    if (!opened) {
      b.error = std::move(opened.error());
      return;
    }
    own.emplace(std::move(*opened));
    src = &*own;
  }
  b.dict = std::min<std::uint64_t>(b.offset, kWindow);
  b.raw.resize(b.dict + b.len);
  if (auto r = src->read_at(b.raw, b.offset - b.dict); !r) {
    // A file that moved explains whatever else went wrong with it.
    if (own) {
      if (auto moved = own->moved(); !moved) r = std::unexpected(std::move(moved.error()));
    }
    b.error = std::move(r.error());
    return;
  }
  if (own) {
    if (auto r = own->finish(b.len); !r) {
      b.error = std::move(r.error());
      return;
    }
  }
  const auto data = b.data();
  const bool known_stored = b.shared && b.shared->method.load() == Method::Store;
  // A whole block of zeros after a window of zeros (a disk image's empty space) always comes
  // out the same: made once a thread.
  if (!b.last && b.len == kBlock && b.dict == kWindow && zeros(b.raw)) {
    if (z.zero_packed.empty()) {
      z.zero_crc = std::uint32_t(crc32_z(0, data.data(), data.size()));
      z.run(std::span(b.raw).first(b.dict), data, false, z.zero_packed);
    }
    b.crc = z.zero_crc;
    if (!known_stored) b.packed = z.zero_packed;
    return;
  }
  b.crc = std::uint32_t(crc32_z(0, data.data(), data.size()));
  if (!data.empty() && !known_stored) z.run(std::span(b.raw).first(b.dict), data, b.last, b.packed);
}

// A block of deflate data is kept when the archive so far, that block included, is still
// large enough for what it expands to.
bool fits(std::uint64_t expanded, std::uint64_t zip_size, const ExtractLimits& limits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (limits.ratio != 0 && zip_size > (kMax - limits.slack) / limits.ratio) return true;
  return expanded <= zip_size * limits.ratio + limits.slack;
}

}  // namespace

std::uint64_t expanded_size(std::span<const TreeEntry> entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) {
    const std::uint64_t add = e.is_folder ? kFolderCharge : e.size;
    sum = add > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + add;
  }
  return sum;
}

std::expected<std::uint64_t, ClientError> write_zip(int fd, const fs::path& root, std::span<const TreeEntry> entries,
                                                    const ExtractLimits& limits) {
  Out out(fd);
  std::vector<Written> written(entries.size());
  // The blocks read ahead, oldest first; the pool is gone (its blocks finished) before they are.
  std::deque<std::unique_ptr<Block>> ahead;
  std::uint64_t ahead_bytes = 0;
  Pool pool(pool_size());
  const std::size_t max_ahead = kAheadPerThread * pool_size();
  // The next block to read: entry and offset.
  std::size_t next_entry = 0;
  std::uint64_t next_offset = 0;
  std::shared_ptr<SharedFile> next_shared;
  const auto read_ahead = [&] {
    while (next_entry < entries.size() && ahead.size() < max_ahead && ahead_bytes < kAheadBytes) {
      const TreeEntry& e = entries[next_entry];
      auto b = std::make_unique<Block>();
      b->entry = next_entry;
      if (e.is_folder) {
        b->done = true;
        ++next_entry;
        ahead.push_back(std::move(b));
        continue;
      }
      b->offset = next_offset;
      b->len = std::size_t(std::min<std::uint64_t>(kBlock, e.size - next_offset));
      b->first = next_offset == 0;
      b->last = next_offset + b->len == e.size;
      if (b->first && !b->last) {
        next_shared = std::make_shared<SharedFile>();
        auto opened = Source::open(root / e.name, e.size);
        if (!opened) {
          b->error = std::move(opened.error());
          b->done = true;
          ahead.push_back(std::move(b));
          next_entry = entries.size();
          return;
        }
        next_shared->source.emplace(std::move(*opened));
      }
      if (!(b->first && b->last)) b->shared = next_shared;
      next_offset += b->len;
      if (b->last) {
        ++next_entry;
        next_offset = 0;
        next_shared.reset();
      }
      ahead_bytes += b->len;
      Block* raw = b.get();
      ahead.push_back(std::move(b));
      pool.submit(raw, [&root, &e](Block& blk, Deflater& z) { fill(blk, z, root / e.name, e); });
    }
  };

  std::uint64_t expanded = 0;
  std::uint64_t packed = 0;
  std::uint32_t crc = 0;
  Method method = Method::Unknown;
  const auto write_all = [&]() -> std::expected<void, ClientError> {
    for (;;) {
      read_ahead();
      if (ahead.empty()) return {};
      Block& b = *ahead.front();
      pool.wait(b);
      work::step();
      if (work::stopping()) return std::unexpected(ClientError::cancelled());
      if (b.error) {
        // A file that moved explains whatever else went wrong with it.
        if (b.shared && b.shared->source) KYV_TRY(b.shared->source->moved());
        return std::unexpected(std::move(*b.error));
      }
      const TreeEntry& e = entries[b.entry];
      Written& w = written[b.entry];
      if (e.is_folder) {
        w.offset = out.offset();
        KYV_TRY(out.write(local_header(e, kStored)));
        expanded += kFolderCharge;
      } else {
        if (b.first) {
          // A file whose first block does not shrink is stored whole: more of the same would be
          // deflated for nothing.
          const auto data = b.data();
          const bool shrinks = !data.empty() && b.packed.size() < data.size() - data.size() / 32;
          method = shrinks ? Method::Deflate : Method::Store;
          if (b.shared) b.shared->method.store(method);
          w.offset = out.offset();
          w.method = shrinks ? kDeflated : kStored;
          KYV_TRY(out.write(local_header(e, w.method)));
          packed = 0;
          crc = 0;
        }
        const auto data = b.data();
        crc = b.first ? b.crc : std::uint32_t(crc32_combine(crc, b.crc, z_off_t(data.size())));
        expanded += data.size();
        if (method == Method::Store) {
          KYV_TRY(out.write(data));
          packed += data.size();
        } else if (fits(expanded, out.offset() + b.packed.size(), limits)) {
          KYV_TRY(out.write(b.packed));
          packed += b.packed.size();
        } else {
          KYV_TRY(write_stored_blocks(out, data, b.last, packed));
        }
        if (b.last) {
          if (b.shared) KYV_TRY(b.shared->source->finish(e.size));
          w.crc = crc;
          w.packed = packed;
          std::array<std::uint8_t, 8> field{};
          set32(std::span(field).first(4), crc);
          KYV_TRY(out.patch(w.offset + 14, std::span(field).first(4)));
          set64(field, packed);
          KYV_TRY(out.patch(w.offset + 30 + e.name.size() + 12, field));
        }
      }
      ahead_bytes -= b.len;
      ahead.pop_front();
    }
  };
  KYV_TRY(write_all());

  const std::uint64_t cd_offset = out.offset();
  std::vector<std::uint8_t> cd;
  cd.reserve(std::size_t(1) << 16);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    central_header(cd, entries[i], written[i]);
    if (cd.size() >= (std::size_t(1) << 16)) {
      KYV_TRY(out.write(cd));
      cd.clear();
    }
  }
  KYV_TRY(out.write(cd));
  cd.clear();
  end_records(cd, entries.size(), cd_offset, out.offset() - cd_offset);
  KYV_TRY(out.write(cd));
  KYV_TRY(out.flush());
  return out.offset();
}

}  // namespace kyv_client::folder::writer
