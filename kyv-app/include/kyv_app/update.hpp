#pragma once
// Updates: the slot that keeps the release offered by the last check for the installation,
// and the two commands of the application object. Installing is the desktop shell's.
#include <mutex>
#include <optional>
#include <string_view>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_client/update.hpp"

namespace kyv_app::update {

// The update offered by the last successful check; empty at start. Thread-safe; the lock is
// held only for the copy.
class PendingUpdate {
 public:
  void replace(std::optional<kyv_client::AvailableUpdate> offer);
  // A copy; the slot keeps its offer.
  std::optional<kyv_client::AvailableUpdate> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<kyv_client::AvailableUpdate> offer_;
};

}  // namespace kyv_app::update

namespace kyv_app::cmd {

// A task. The offer of the update source for the running `version`, or null; a successful
// check replaces the slot's content (null empties it), a failed one leaves it.
[[nodiscard]] Reply check_update(lib::App& app, update::PendingUpdate& slot, std::string_view version,
                                 const Json& args);
// Synchronous: {"on": boolean}; the state snapshot.
[[nodiscard]] Reply set_check_updates(lib::App& app, const Json& args);

}  // namespace kyv_app::cmd

namespace kyv_app {
using update::PendingUpdate;
}  // namespace kyv_app
