#pragma once
// A client result as the application's.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "kyv_app/error.hpp"

namespace kyv_app::detail {

template <class T>
[[nodiscard]] std::expected<T, AppError> app_result(std::expected<T, kyv_client::ClientError> r) {
  if (!r) return std::unexpected(AppError(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// A step that already took effect (at the service, or in files) whose record could not be
// saved: the save's kind, with what was done, why it was not kept and what to do next.
[[nodiscard]] AppError not_kept(const AppError& saved, std::string_view done, std::string_view next);

}  // namespace kyv_app::detail
