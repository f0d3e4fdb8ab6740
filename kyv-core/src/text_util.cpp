/*
 * Turns one hex digit character into its value, so that 'b' gives 11.
 */
#include "text_util.hpp"

namespace kyv_core::detail {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kyv_core::detail
