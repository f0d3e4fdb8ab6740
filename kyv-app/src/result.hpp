#pragma once
// A client result as the application's.
#include <expected>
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

}  // namespace kyv_app::detail
