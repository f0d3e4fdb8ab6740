#pragma once
// Shared pieces of the client tests: a valid configuration pinned to the service double's
// registry key, and a scoped environment variable.
#include "kyv_testing/client_setup.hpp"

namespace kyv_client_test {

using kyv_testing::company_config;
using kyv_testing::ScopedEnv;

}  // namespace kyv_client_test
