#pragma once
// Character-level helpers shared by the readers of key files and manifests.
#include <cstddef>
#include <string_view>

namespace kyv_core::detail {

// The value of a hex digit of either case, or -1.
int hex_digit(char c) noexcept;

}  // namespace kyv_core::detail
