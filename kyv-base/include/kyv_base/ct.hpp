#pragma once
// Constant-time helpers for comparing commitments, tags and secrets.
#include "kyv_base/bytes.hpp"

namespace kyv_base {

// True when both views have the same length and content; the time depends on the length only.
bool ct_equal(ByteView a, ByteView b) noexcept;

}  // namespace kyv_base
