#pragma once
// The registry of open views. Each view-only document shown in a viewer window is one View:
// the opened document with its watermark and the few texts the viewer commands answer. Views
// are numbered from 1 and a number is never handed out twice in a run; the viewer window of
// view N is labelled "view-N" and may use that view only. The registry's lock covers one map
// operation, a view's own lock one render; the two are never held together.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_app/error.hpp"
#include "kyv_app/shell.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_viewer/document.hpp"

namespace kyv_desktop::viewer {

// Exactly this many bytes are still opened.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{128} << 20;
// Each view may hold a document of kMaxDocumentBytes, so the number open at once is bounded.
inline constexpr std::size_t kMaxViews = 16;
inline constexpr std::string_view kTooManyViews = "at most 16 view-only files can be open at once: close one first";
// A lock or a sign-out closed every view while this one was still opening.
inline constexpr std::string_view kClosedWhileOpening =
    "the viewer windows were closed while this file was opening: open it again";

// Takes the decrypted display document and wipes it on every path (a PDF keeps it, wiped when
// the document goes). TooLarge "bytes" beyond kMaxDocumentBytes, nothing parsed; else the
// kind's own opener. Blocking: run off the main thread.
[[nodiscard]] std::expected<kyv_viewer::Document, kyv_viewer::ViewError> open_view_document(kyv_base::SecretVec bytes,
                                                                                          kyv_viewer::Kind kind);

using PageAnswer = std::vector<std::uint8_t>;
using PageResult = std::expected<PageAnswer, kyv_app::AppError>;
// Starts a job on the blocking pool; false when the pool refused it.
using Submit = std::function<bool(std::function<void()>)>;

class View {
 public:
  // Every page's size is asked once, here; the first failure is Other with its text and
  // nothing is kept.
  [[nodiscard]] static std::expected<std::shared_ptr<View>, kyv_app::AppError> new_(
      kyv_viewer::Document doc, kyv_viewer::watermark::Watermark watermark, std::string artifact_id,
      std::filesystem::path path, std::string file_name, std::string sender);

  const std::string& artifact_id() const noexcept { return artifact_id_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& file_name() const noexcept { return file_name_; }
  const std::string& sender() const noexcept { return sender_; }
  const std::vector<kyv_viewer::PageSize>& pages() const noexcept { return pages_; }

  // The page with the watermark: width and height as u32 little-endian, then the RGBA rows
  // from the top. Renders of one view run one at a time. A render that threw marks the view
  // broken (the exception goes on to the caller); a broken view answers Other "the viewer
  // stopped working; close it and open the file again" from then on.
  [[nodiscard]] std::expected<PageAnswer, kyv_app::AppError> render(std::size_t page, std::uint32_t width) const;
  // Queues a page request; `done` gets its answer once, on the thread that rendered it (or at
  // once, with kTooManyWaits, when the pool refuses). The requests of one view are rendered in
  // order by at most one blocking job, so those waiting for the view hold no thread. Requests
  // still queued when the view leaves the registry answer "this view has been closed".
  static void request_page(std::shared_ptr<const View> view, std::size_t page, std::uint32_t width,
                           const Submit& submit, std::function<void(PageResult)> done);
  // The registry let go of this view: queued requests are not drawn, and a page being drawn
  // stops at once (the document's cancel never waits for the view's lock).
  void mark_closed() const noexcept {
    closed_.store(true);
    doc_.cancel();
  }

 private:
  struct Request {
    std::size_t page;
    std::uint32_t width;
    std::function<void(PageResult)> done;
  };
  void drain() const;

  View(kyv_viewer::Document doc, kyv_viewer::watermark::Watermark watermark, std::string artifact_id,
       std::filesystem::path path, std::string file_name, std::string sender,
       std::vector<kyv_viewer::PageSize> pages);

  mutable std::mutex mu_;
  mutable bool broken_ = false;  // under mu_
  kyv_viewer::Document doc_;     // under mu_
  kyv_viewer::watermark::Watermark watermark_;
  std::string artifact_id_;
  std::filesystem::path path_;
  std::string file_name_;
  std::string sender_;
  std::vector<kyv_viewer::PageSize> pages_;
  mutable std::atomic<bool> closed_{false};
  mutable std::mutex queue_mu_;
  mutable std::deque<Request> queue_;  // under queue_mu_
  mutable bool draining_ = false;      // under queue_mu_: a job renders the queue
};

// The blocking job of a page request: holds the view for the render, whose result it answers;
// an exception from the render is Other with its text.
[[nodiscard]] std::expected<PageAnswer, kyv_app::AppError> render_view_page(std::shared_ptr<const View> view,
                                                                            std::size_t page, std::uint32_t width);

// The number in a viewer window's label: "view-" then an unsigned 64-bit decimal number
// (digits, one leading '+' allowed); none for any other label.
std::optional<std::uint64_t> view_number(std::string_view label);
// "view-" and the number in decimal.
std::string view_label(std::uint64_t number);

class Views final : public kyv_app::Views {
 public:
  // One of the kMaxViews places, taken before anything is released for a view and given back
  // when it is dropped unused.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : views_(std::exchange(other.views_, nullptr)), epoch_(other.epoch_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class Views;
    Slot(Views* views, std::uint64_t epoch) : views_(views), epoch_(epoch) {}
    Views* views_;
    std::uint64_t epoch_;  // the clears before it was taken
  };

  // Other kTooManyViews while every place is open or taken by an open still under way.
  [[nodiscard]] std::expected<Slot, kyv_app::AppError> reserve();
  // The new view's number, in the place taken. Other kClosedWhileOpening, and the view is
  // dropped, when the registry was cleared since the place was taken: a lock wins over an
  // open in flight. No number is used by a refusal.
  [[nodiscard]] std::expected<std::uint64_t, kyv_app::AppError> add(Slot slot, std::shared_ptr<View> view);
  // The view for the window labelled `label`: Other "not your view" unless the label is exactly
  // "view-" and the number (checked first, registered or not), Other "this view has been
  // closed" once it left the registry.
  [[nodiscard]] std::expected<std::shared_ptr<const View>, kyv_app::AppError> get(std::uint64_t number,
                                                                                  std::string_view label) const;
  // Numbers not registered are no error; the counter is kept either way. A view that leaves
  // stops drawing: a render still holding it ends at once.
  void remove(std::uint64_t number);
  // Every view goes, and every open under way is refused when it comes to add its view.
  void clear() override;
  bool contains(std::uint64_t number) const;
  std::size_t size() const;
  // Called after each clear, off the lock (the shell sweeps away viewer windows whose view
  // is gone, however the clear and a window's creation crossed).
  void on_clear(std::function<void()> hook);

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<View>> map_;
  std::size_t reserved_ = 0;  // places taken by opens under way
  std::uint64_t epoch_ = 0;   // clears so far
  std::atomic<std::uint64_t> next_id_{0};
  std::function<void()> on_clear_;  // set before any clear
};

}  // namespace kyv_desktop::viewer
