/*
 * Connects the application to its windowing shell through Handle: file dialogs, the windows that
 * show view-only files, and a queue of paths waiting to be handled. Pending guards its list with a
 * mutex; a caller takes the whole list and may restore what it could not handle.
 */
#include "kyv_app/shell.hpp"

#include <algorithm>
#include <iterator>

namespace kyv_app::shell {

std::expected<std::optional<std::filesystem::path>, AppError> dialog(Handle& handle, const Dialog& d) {
  auto chosen = handle.dialog(d);
  if (!chosen) return std::unexpected(AppError::other(std::move(chosen.error())));
  return std::move(*chosen);
}

bool is_view_label(std::string_view label) {
  constexpr std::string_view kPrefix = "view-";
  // At least one digit must follow the prefix: "view-7" passes, "view-" and "view-7a" do not.
  if (!label.starts_with(kPrefix) || label.size() == kPrefix.size()) return false;
  return std::all_of(label.begin() + kPrefix.size(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void close_views(Handle& handle, Views& views) {
  for (const auto& label : handle.window_labels())
    if (is_view_label(label)) handle.destroy_window(label);
  views.clear();
}

void Pending::push(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  paths_.push_back(std::move(path));
}

std::vector<std::filesystem::path> Pending::take() {
  std::lock_guard lock(mu_);
  // The list is emptied under the same lock that reads it, so a path pushed meanwhile lands in the
  // next take.
  return std::exchange(paths_, {});
}

void Pending::restore(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mu_);
  // Restored paths go in front of those pushed since the take, which keeps the order of arrival:
  // [a, b] restored onto [c] gives [a, b, c].
  paths.insert(paths.end(), std::make_move_iterator(paths_.begin()), std::make_move_iterator(paths_.end()));
  paths_ = std::move(paths);
}

}  // namespace kyv_app::shell
