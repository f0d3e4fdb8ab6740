#include "kyv_viewer/pdf_doc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <poppler.h>

#include "pdf_draw.hpp"

extern char** environ;

namespace kyv_viewer::pdf_doc {

namespace {

namespace pd = pdf_draw;

constexpr float kMinSide = 1.0f;
constexpr float kMaxSide = 20000.0f;
// The child's own file descriptors are moved here or above first, so none of them is already
// one of the numbers it is given.
constexpr int kFirstHighFd = 10;

std::atomic<std::size_t> g_live_sources{0};

ViewError cant_start() { return ViewError::unreadable("the PDF renderer can't be started"); }
ViewError cancelled() { return ViewError::unreadable("drawing was cancelled"); }

// The document's bytes in memory that the renderer child maps too: one copy for both processes.
struct Source {
  int fd;
  std::uint8_t* data;
  std::size_t size;
  Source(int f, std::uint8_t* d, std::size_t n) noexcept : fd(f), data(d), size(n) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    kyv_base::cleanse(data, size);
    ::munmap(data, size);
    ::close(fd);
  }
};

// The GBytes free function: the last holder of the bytes, ours or poppler's, wipes them.
void release_source(gpointer p) {
  delete static_cast<Source*>(p);
  g_live_sources.fetch_sub(1, std::memory_order_relaxed);
}

Source* make_source(const kyv_base::SecretVec& bytes) {
  const int fd = ::memfd_create("kyv-pdf", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = ::ftruncate(fd, off_t(bytes.size())) == 0
                ? ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  std::memcpy(p, bytes.data(), bytes.size());
  return new Source{fd, static_cast<std::uint8_t*>(p), bytes.size()};
}

int high_dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstHighFd); }

struct PageRef {
  PopplerPage* p;
  ~PageRef() {
    if (p) g_object_unref(p);
  }
};

bool usable(float side) { return std::isfinite(side) && side >= kMinSide && side <= kMaxSide; }

// The request for page `index` at `width`: the pixmap's size from the drawing size at the scale.
pd::Request request_for(PopplerDocument* doc, std::size_t index, std::uint32_t width, std::uint32_t page_width) {
  const PageRef page{poppler_document_get_page(doc, int(index))};
  const float scale = float(width) / float(std::max<std::uint32_t>(page_width, 1));
  const pd::Drawing d = page.p ? pd::drawing_size(page.p) : pd::Drawing{float(page_width), float(page_width)};
  const std::uint32_t w = pd::pixmap_side(d.width, scale), h = pd::pixmap_side(d.height, scale);
  return {std::uint32_t(index), w, h, scale, std::uint64_t(w) * h * 4};
}

}  // namespace

// Found from the running program, never by a path of the build: an install keeps it in
// <prefix>/libexec/velmora beside <prefix>/bin, and the build tree mirrors that for its programs.
std::string default_renderer() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return {};
  const auto program = std::filesystem::canonical(exe.parent_path() / KYV_PDF_RENDERER, ec);
  if (ec) return {};
  return program.string();
}

struct PdfDoc::Parsed {
  explicit Parsed(PopplerDocument* d) noexcept : doc(d) {}
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() { g_object_unref(doc); }  // drops poppler's hold on the bytes: the last one wipes them
  PopplerDocument* doc;
};

// The parent's side of the renderer child: started on the first page, asked for one page at a
// time, killed and reaped past a bound, on cancel and at the end. The pixels come back through a
// shared page region, copied once into the bitmap.
class PdfDoc::Child {
 public:
  Child(Renderer r, int document_fd, std::size_t document_bytes) noexcept
      : renderer_(std::move(r)), doc_fd_(document_fd), doc_bytes_(document_bytes) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    end();
    if (page_map_) ::munmap(page_map_, page_bytes_);
    for (int fd : {page_fd_, doc_fd_})
      if (fd >= 0) ::close(fd);
  }

  std::expected<PageBitmap, ViewError> draw(const pd::Request& rq) {
    const std::lock_guard one_at_a_time(draw_mu_);
    if (cancelled_.load()) return std::unexpected(cancelled());
    if (sock_ < 0) {
      if (auto started = start(); !started) return std::unexpected(started.error());
    }
    if (!fit_region(rq.region_bytes)) return std::unexpected(ViewError::too_large("page size"));
    const auto deadline = std::chrono::steady_clock::now() + renderer_.deadline;
    if (::send(sock_, &rq, sizeof rq, MSG_NOSIGNAL) != ssize_t(sizeof rq)) return std::unexpected(died());
    pd::Reply reply{};
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{sock_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, int(std::min<std::int64_t>(left.count(), 1 << 30))) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        end();
        return std::unexpected(cancelled_.load() ? cancelled() : ViewError::unreadable("the page takes too long to draw"));
      }
      const ssize_t n = ready > 0 ? ::recv(sock_, &reply, sizeof reply, MSG_DONTWAIT) : -1;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n != ssize_t(sizeof reply)) return std::unexpected(died());
      break;
    }
    switch (reply.status) {
      case pd::Status::Drawn: break;
      case pd::Status::ImageTooLarge: return std::unexpected(ViewError::too_large("image size"));
      case pd::Status::NoMemory: return std::unexpected(ViewError::too_large("page size"));
      case pd::Status::Unreadable: return std::unexpected(ViewError::unreadable("damaged or password-protected PDF"));
      case pd::Status::BadRequest:
      default: end(); return std::unexpected(ViewError::unreadable("the page could not be drawn"));
    }
    const std::size_t n = std::size_t(rq.width) * rq.height * 4;
    return PageBitmap{rq.width, rq.height, std::vector<std::uint8_t>(page_map_, page_map_ + n)};
  }

  void cancel() noexcept {
    cancelled_.store(true);
    const std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(-pid_, SIGKILL);  // the renderer's wait sees its socket close
  }

 private:
  std::expected<void, ViewError> start() {
    if (!renderer_.program.starts_with('/') || doc_fd_ < 0) return std::unexpected(cant_start());
    if (page_fd_ < 0) {
      const int fd = ::memfd_create("kyv-pdf-page", MFD_CLOEXEC);
      page_fd_ = fd >= 0 ? high_dup(fd) : -1;
      if (fd >= 0) ::close(fd);
      if (page_fd_ < 0) return std::unexpected(cant_start());
      page_bytes_ = 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(cant_start());
    const int theirs = high_dup(pair[1]);
    ::close(pair[1]);
    if (theirs < 0) {
      ::close(pair[0]);
      return std::unexpected(cant_start());
    }

    std::string program = renderer_.program, bytes = std::to_string(doc_bytes_),
                limit = std::to_string(renderer_.address_space), ms = std::to_string(renderer_.deadline.count());
    char* argv[] = {program.data(), bytes.data(), limit.data(), ms.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int err = 0;
    err = err ? err : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    err = err ? err : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    err = err ? err : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    err = err ? err : posix_spawn_file_actions_adddup2(&actions, theirs, pd::kSocketFd);
    err = err ? err : posix_spawn_file_actions_adddup2(&actions, doc_fd_, pd::kDocumentFd);
    err = err ? err : posix_spawn_file_actions_adddup2(&actions, page_fd_, pd::kPageFd);
    err = err ? err : posix_spawn_file_actions_addclosefrom_np(&actions, pd::kPageFd + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGALRM);
    err = err ? err
              : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    err = err ? err : posix_spawnattr_setpgroup(&attr, 0);
    err = err ? err : posix_spawnattr_setsigmask(&attr, &none);
    err = err ? err : posix_spawnattr_setsigdefault(&attr, &defaults);
    {
      // Under the lock, so a cancel either sees the child or is seen before it is started.
      const std::lock_guard lock(mu_);
      if (cancelled_.load()) err = ECANCELED;
      pid_t pid = 0;
      if (!err) err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
      if (!err) pid_ = pid;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    if (err) {
      ::close(pair[0]);
      return std::unexpected(err == ECANCELED ? cancelled() : cant_start());
    }
    sock_ = pair[0];
    return {};
  }

  // The page region at exactly `n` bytes, in the child's next mapping and in ours.
  bool fit_region(std::size_t n) {
    if (n == page_bytes_ && page_map_) return true;
    if (page_map_) ::munmap(page_map_, page_bytes_);
    page_map_ = nullptr;
    page_bytes_ = 0;
    if (::ftruncate(page_fd_, off_t(n)) != 0) return false;
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, page_fd_, 0);
    if (p == MAP_FAILED) return false;
    page_map_ = static_cast<std::uint8_t*>(p);
    page_bytes_ = n;
    return true;
  }

  // Kills what is left of the child's group while the unreaped child still holds the group id,
  // so the id cannot have passed to another group; then reaps it. Gives its wait status.
  int end() noexcept {
    if (sock_ >= 0) ::close(std::exchange(sock_, -1));
    const std::lock_guard lock(mu_);
    int status = 0;
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
    }
    return status;
  }

  // The child went away in the middle of a page.
  ViewError died() {
    const int status = end();
    if (cancelled_.load()) return cancelled();
    // Allocations that fail under the address-space limit end in abort() in poppler and glib,
    // and in the child's own out-of-memory exit for C++ allocations.
    if ((WIFEXITED(status) && WEXITSTATUS(status) == pd::kExitNoMemory) ||
        (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT))
      return ViewError::too_large("page size");
    return ViewError::unreadable("the page could not be drawn");
  }

  Renderer renderer_;
  int doc_fd_;
  std::size_t doc_bytes_;
  int page_fd_ = -1;
  std::uint8_t* page_map_ = nullptr;  // our read-only view of the page region
  std::size_t page_bytes_ = 0;
  int sock_ = -1;          // with the page region, the drawing's own: under draw_mu_
  std::mutex draw_mu_;     // one page at a time
  std::mutex mu_;
  pid_t pid_ = 0;  // under mu_; the group's id while the child is unreaped
  std::atomic<bool> cancelled_{false};
};

PdfDoc::PdfDoc(std::unique_ptr<Parsed> p, std::size_t pages, std::unique_ptr<Child> child) noexcept
    : parsed_(std::move(p)), page_count_(pages), child_(std::move(child)) {}
PdfDoc::PdfDoc(PdfDoc&&) noexcept = default;
PdfDoc& PdfDoc::operator=(PdfDoc&&) noexcept = default;
PdfDoc::~PdfDoc() = default;

std::expected<PdfDoc, ViewError> PdfDoc::open(kyv_base::SecretVec source, Renderer renderer) {
  static constexpr char kSig[] = "%PDF-";
  const std::size_t sig_len = sizeof kSig - 1;
  bool found = false;
  for (std::size_t at = 0; at < kSignatureWindow && at + sig_len <= source.size() && !found; ++at)
    found = std::memcmp(source.data() + at, kSig, sig_len) == 0;
  if (!found) {
    kyv_base::SecretVec().swap(source);  // wiped before the error leaves
    return std::unexpected(ViewError::unreadable("not a PDF"));
  }

  Source* held = make_source(source);
  kyv_base::SecretVec().swap(source);
  if (!held) return std::unexpected(cant_start());
  g_live_sources.fetch_add(1, std::memory_order_relaxed);
  const int child_fd = high_dup(held->fd);
  const std::size_t size = held->size;
  GBytes* bytes = g_bytes_new_with_free_func(held->data, held->size, release_source, held);
  GError* err = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, &err);
  g_bytes_unref(bytes);  // poppler holds its own reference while the document lives
  if (err) g_error_free(err);
  auto child = std::make_unique<Child>(std::move(renderer), child_fd, size);  // owns child_fd from here
  if (!doc) return std::unexpected(ViewError::unreadable("damaged or password-protected PDF"));
  auto parsed = std::make_unique<Parsed>(doc);
  const int pages = poppler_document_get_n_pages(doc);
  if (pages <= 0) return std::unexpected(ViewError::unreadable("the PDF has no pages"));
  if (std::size_t(pages) > kMaxPages) return std::unexpected(ViewError::too_large("pages"));
  if (child_fd < 0) return std::unexpected(cant_start());
  return PdfDoc(std::move(parsed), std::size_t(pages), std::move(child));
}

std::expected<PageSize, ViewError> PdfDoc::page_size(std::size_t index) const {
  if (index >= page_count_) return std::unexpected(ViewError::no_such_page());
  const PageRef page{poppler_document_get_page(parsed_->doc, int(index))};
  if (!page.p) return std::unexpected(ViewError::unreadable("unusable page size"));
  const pd::Drawing d = pd::drawing_size(page.p);
  if (!usable(d.width) || !usable(d.height)) return std::unexpected(ViewError::unreadable("unusable page size"));
  return PageSize{std::uint32_t(std::ceil(d.width)), std::uint32_t(std::ceil(d.height))};
}

std::expected<PageBitmap, ViewError> PdfDoc::render(std::size_t index, std::uint32_t width,
                                                    std::uint32_t page_width) const {
  return child_->draw(request_for(parsed_->doc, index, width, page_width));
}

void PdfDoc::cancel() const noexcept { child_->cancel(); }

PageBitmap detail::render_in_process(const PdfDoc& doc, std::size_t index, std::uint32_t width,
                                     std::uint32_t page_width) {
  const pd::Request rq = request_for(doc.parsed_->doc, index, width, page_width);
  PageBitmap bm{rq.width, rq.height, std::vector<std::uint8_t>(rq.region_bytes, 255)};
  const PageRef page{poppler_document_get_page(doc.parsed_->doc, int(index))};
  if (page.p) pd::draw(page.p, rq.scale, rq.width, rq.height, bm.pixels.data());
  return bm;
}

std::size_t detail::live_sources() noexcept { return g_live_sources.load(std::memory_order_relaxed); }

}  // namespace kyv_viewer::pdf_doc
