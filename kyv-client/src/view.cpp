#include "kyv_client/view.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "kyv_base/civil_time.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/work.hpp"
#include "placing.hpp"

namespace kyv_client::view {
namespace {

namespace fs = std::filesystem;

// What a copy writes, and the manifest that describes it. The parts keep their buffers, which
// wipe themselves when the decrypted value goes.
struct Copy {
  kyv_base::ByteView bytes;
  Manifest manifest;
};

Copy copy_of(const Decrypted& d) {
  Copy c{{}, d.manifest};
  std::string name;
  if (d.parts.original) {
    name = d.parts.original->name;
    c.bytes = {d.parts.original->bytes.data(), d.parts.original->bytes.size()};
  } else {
    name = d.manifest.files.front().name;
    c.bytes = {d.parts.display.data(), d.parts.display.size()};
  }
  c.manifest.files = {kyv_core::manifest::FileEntry{std::move(name), c.bytes.size(), std::nullopt}};
  return c;
}

// The decrypted package: one block of exactly the bound, reserved before decryption. Parsing
// tells which bytes it is done with; their whole pages are wiped and handed back to the system
// at once, so the unpacked entries take the place of the package rather than doubling it. What
// is left is wiped when the block goes.
class PackageMemory {
 public:
  explicit PackageMemory(std::size_t size) noexcept
      : base_(size ? static_cast<std::uint8_t*>(::operator new(size, std::nothrow)) : nullptr), size_(size) {}
  PackageMemory(const PackageMemory&) = delete;
  PackageMemory& operator=(const PackageMemory&) = delete;
  ~PackageMemory() {
    if (!base_) return;
    // Every byte written and still held; what was handed back was wiped before it went, and
    // nothing was ever written past `filled`.
    std::size_t at = 0;
    for (std::size_t i = 0; i < released_count_; ++i) {
      const auto [begin, end] = released_[i];
      if (begin > at) kyv_base::cleanse(base_ + at, begin - at);
      at = end;
    }
    if (filled > at) kyv_base::cleanse(base_ + at, filled - at);
    ::operator delete(base_);
  }

  bool reserved() const noexcept { return base_ || size_ == 0; }
  kyv_base::MutByteView room() noexcept { return {base_, size_}; }
  kyv_base::ByteView bytes() const noexcept { return {base_, filled}; }

  // Wipes the whole pages inside [from, to) and hands them back. A range may extend one told
  // before from the same start; ranges of different starts never meet (one per entry).
  void release(std::size_t from, std::size_t to) noexcept {
    const auto base = reinterpret_cast<std::uintptr_t>(base_);
    const std::uintptr_t first = page_up(base + from), last = page_down(base + std::min(to, filled));
    if (last <= first) return;
    const std::size_t a = first - base, b = last - base;
    for (std::size_t i = 0; i < released_count_; ++i) {
      auto& [begin, end] = released_[i];
      if (a < begin || a > end) continue;
      if (b > end) {
        drop(end, b);
        end = b;
      }
      return;
    }
    if (released_count_ == released_.size()) return;  // wiped with the rest at the end
    drop(a, b);
    released_[released_count_++] = {a, b};
    std::sort(released_.begin(), released_.begin() + std::ptrdiff_t(released_count_));
  }

  std::size_t filled = 0;

 private:
  static std::uintptr_t page() noexcept {
    static const auto n = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    return n;
  }
  static std::uintptr_t page_up(std::uintptr_t n) noexcept { return (n + page() - 1) / page() * page(); }
  static std::uintptr_t page_down(std::uintptr_t n) noexcept { return n / page() * page(); }

  void drop(std::size_t a, std::size_t b) noexcept {
    kyv_base::cleanse(base_ + a, b - a);
    // The pages read as zeros from now on; should the system keep them, they are zeros already.
    (void)::madvise(base_ + a, b - a, MADV_DONTNEED);
  }

  std::uint8_t* base_;
  std::size_t size_;
  std::array<std::pair<std::size_t, std::size_t>, 2> released_{};  // a package has two entries at most
  std::size_t released_count_ = 0;
};

}  // namespace

std::expected<void, IoError> Bounded::write_all(kyv_base::ByteView data) {
  if (data.empty()) return {};
  const std::size_t filled = vec_ ? vec_->size() : *filled_;
  if (data.size() > limit_ - filled || (vec_ && filled + data.size() > vec_->capacity()))
    return std::unexpected(IoError::other("larger than the file says"));
  if (vec_) {
    vec_->insert(vec_->end(), data.begin(), data.end());
  } else {
    std::memcpy(room_.data() + filled, data.data(), data.size());
    *filled_ += data.size();
  }
  return {};
}

std::expected<std::uint64_t, ClientError> memory_bound(std::uint64_t chunks, std::uint32_t chunk_size) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(chunks, std::uint64_t(chunk_size), &product) ||
      product > std::uint64_t(chunk_size) + kMemorySlack)
    return std::unexpected(ClientError::rejected("this view-only file is larger than the limit"));
  return product;
}

std::expected<Decrypted, ClientError> decrypt(const fs::path& path, const VerifiedArtifact& artifact,
                                              const Share& service_share, const Share& recipient_share) {
  KYV_TRY_LET(bound, memory_bound(artifact.chunk_count(), artifact.header().chunk_size));
  // Reserved once, exactly; wiped whatever happens.
  PackageMemory memory{std::size_t(bound)};
  if (!memory.reserved()) return std::unexpected(ClientError(IoError::from_errno(ENOMEM)));
  KYV_TRY_LET(reader, kyv_format::io::FileReader::open(path));
  Bounded sink(memory.room(), memory.filled);
  auto manifest = artifact.decrypt(std::move(reader), service_share, recipient_share, sink);
  if (!manifest) return std::unexpected(ClientError::rejected(manifest.error().message()));
  const auto& type = manifest->files.front().content_type;
  if (!type || *type != viewfile::kMediaType)
    return std::unexpected(ClientError::rejected("this file is marked view-only but holds no view-only content"));
  KYV_TRY_LET(parts, viewfile::detail::parse(memory.bytes(), [&memory](std::size_t from, std::size_t to) {
                memory.release(from, to);
              }));
  return Decrypted{std::move(*manifest), std::move(parts)};
}

std::expected<open::OpenOutcome, ClientError> save(const fs::path& path, const VerifiedArtifact& artifact,
                                                   const Share& service_share, const Share& recipient_share,
                                                   open::Output output, std::string sender, std::string artifact_id,
                                                   open::Room room) {
  // The shares are spent: this runs to its end, and the program waits for it.
  const work::Finishing finishing;
  if (!room.temp) {
    KYV_TRY_LET(made, open::make_room(output, path, artifact));
    room = std::move(made);
  }
  KYV_TRY_LET(decrypted, decrypt(path, artifact, service_share, recipient_share));
  Copy copy = copy_of(decrypted);
  open::OpenOutcome outcome{.manifest = std::move(copy.manifest),
                            .sender = std::move(sender),
                            .artifact_id = std::move(artifact_id),
                            .path = std::nullopt,
                            .sent_as = std::nullopt};

  if (auto* w = std::get_if<open::Output::Writer>(&output.value)) {
    KYV_TRY(w->sink->write_all(copy.bytes));
    KYV_TRY(w->sink->flush());
    return outcome;
  }
  const auto& dir = std::get<open::Output::Dir>(output.value);
  KYV_TRY_LET(saved, open::saved_path(dir.dir, outcome.manifest.files.front().name, false));
  if (saved.renamed) outcome.sent_as = outcome.manifest.files.front().name;
  auto target = std::move(saved.path);
  const auto written = [&](ClientError e) { return std::unexpected(space::named(std::move(e), room.target, true)); };
  auto temp = std::move(room.temp);
  {
    const int fd = ::dup(temp->fd());
    if (fd < 0) return written(IoError::from_errno(errno));
    kyv_format::io::FileWriter sink(fd);
    if (auto w = sink.write_all(copy.bytes); !w) return written(w.error());
    // The room was claimed for the whole package; the copy is smaller. Cut before the sync.
    if (::ftruncate(fd, off_t(copy.bytes.size())) != 0) return written(IoError::from_errno(errno));
    if (auto synced = sink.sync(); !synced) return written(synced.error());
    if (auto closed = sink.close(); !closed) return written(closed.error());
  }
  if (auto placed = open::place(std::move(temp), target, dir.overwrite); !placed)
    return written(std::move(placed.error()));
  KYV_TRY(detail::placed());
  outcome.path = std::move(target);
  return outcome;
}

ViewSession::ViewSession(const VerifiedArtifact& artifact, std::string sender, const Manifest& manifest,
                         ViewParts parts, std::string viewer, std::int64_t opened_at)
    : file_name_(manifest.files.empty() ? std::string() : manifest.files.front().name),
      artifact_id_(kyv_base::hex_encode(artifact.header().artifact_id)),
      sender_(std::move(sender)),
      viewer_(std::move(viewer)),
      display_name_(std::move(parts.display_name)),
      display_(std::move(parts.display)),
      opened_at_(opened_at) {
  // The original is not needed to view: its buffer wipes itself here.
  parts.original.reset();
}

std::vector<std::string> ViewSession::watermark_lines() const {
  const auto t = kyv_base::civil::from_unix(opened_at_);
  return {
      viewer_,
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", t.date.year, t.date.month, t.date.day, t.hour, t.minute),
      fmt::format("file {}", artifact_id_.substr(0, 8)),
  };
}

}  // namespace kyv_client::view
