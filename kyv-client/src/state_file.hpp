#pragma once
#include "kyv_client/state_file.hpp"

namespace kyv_client::detail {

using state_file::read_small_file;
using state_file::replace_file;

}  // namespace kyv_client::detail
