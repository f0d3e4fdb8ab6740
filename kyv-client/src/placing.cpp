/*
 * Passes the step after placement on to work::Job and turns an empty parent path into a usable
 * folder.
 */
#include "placing.hpp"

#include "kyv_client/work.hpp"

namespace kyv_client::detail {

std::expected<void, ClientError> placed() { return work::Job::placed(); }

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace kyv_client::detail
