/*
 * Asks for a newer version and keeps the last offer in a slot. The check_update command fills
 * PendingUpdate from App::check_update, and get hands out a copy under the slot's lock. The
 * preference that turns checks off is read and written under prefs_mu_.
 */
#include "kyv_app/update.hpp"

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "result.hpp"
#include "text.hpp"

namespace kyv_app::update {

void PendingUpdate::replace(std::optional<kyv_client::AvailableUpdate> offer) {
  std::lock_guard lock(mu_);
  offer_ = std::move(offer);
}

std::optional<kyv_client::AvailableUpdate> PendingUpdate::get() const {
  std::lock_guard lock(mu_);
  return offer_;
}

}  // namespace kyv_app::update

namespace kyv_app::lib {

std::expected<std::optional<kyv_client::AvailableUpdate>, AppError> App::check_update(std::string_view version) const {
  {
    std::lock_guard lock(prefs_mu_);
    // An unset preference is not equal to false, so checks run until they are turned off. The lock
    // ends with this block and is not held during the check itself.
    if (prefs_.check_updates == false) return std::nullopt;
  }
  if (!update_source_) return std::nullopt;
  return detail::app_result(kyv_client::update::check(*update_source_, version, kyv_client::update::platform_key()));
}

AppState App::set_check_updates(bool on) {
  {
    std::lock_guard lock(prefs_mu_);
    // The choice holds in memory even when the save below fails.
    prefs_.check_updates = on;
    (void)prefs_.save(prefs_path(paths_));
  }
  return state();
}

}  // namespace kyv_app::lib

namespace kyv_app::cmd {

Reply check_update(lib::App& app, update::PendingUpdate& slot, std::string_view version, const Json&) {
  KYV_TRY_LET(offer, app.check_update(version));
  // Stored even when there is no offer, which clears an older one. A failed check has returned
  // above and leaves the slot as it was.
  slot.replace(offer);
  if (!offer) return Json(nullptr);
  return detail::record_json(*offer);
}

Reply set_check_updates(lib::App& app, const Json& args) {
  const detail::Args a("set_check_updates", args);
  KYV_TRY_LET(on, a.boolean("on"));
  KYV_TRY_LET(j, app.set_check_updates(on).to_json());
  return j;
}

}  // namespace kyv_app::cmd
