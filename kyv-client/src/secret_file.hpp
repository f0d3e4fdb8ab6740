#pragma once
// Reading a file whose contents are to be wiped once used: documents for view-only packages.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "kyv_base/bytes.hpp"
#include "kyv_client/error.hpp"
#include "kyv_format/io.hpp"

namespace kyv_client::detail {

// At most `size` bytes of `in` (fewer when it ends first) in one buffer sized up front.
[[nodiscard]] std::expected<kyv_base::SecretVec, ClientError> read_secret(kyv_format::io::Reader& in,
                                                                          std::uint64_t size);

}  // namespace kyv_client::detail
