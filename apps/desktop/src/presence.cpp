/*
 * Tells the pages while a presence prompt is up, through a handle that may arrive late. Until the
 * cell is filled the prompt works the same, unannounced.
 */
#include "presence.hpp"

#include <nlohmann/json.hpp>

namespace kyv_desktop {
namespace {

void announce(const HandleCell& cell, bool up) {
  if (auto h = cell.get()) h->emit("presence", kyv_app::Json(up));
}

}  // namespace

// The first handle stays; later calls change nothing.
void HandleCell::set_once(std::shared_ptr<kyv_app::Handle> handle) {
  std::lock_guard lock(mu_);
  if (!handle_) handle_ = std::move(handle);
}

std::shared_ptr<kyv_app::Handle> HandleCell::get() const {
  std::lock_guard lock(mu_);
  return handle_;
}

std::expected<void, kyv_client::ClientError> AnnouncedPresence::confirm(std::string_view reason) {
  announce(*cell_, true);
  auto result = prompt_->confirm(reason);
  announce(*cell_, false);  // looked up again: the handle may have come meanwhile
  return result;
}

}  // namespace kyv_desktop
