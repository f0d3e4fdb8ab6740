// Placeholder bodies until the personal release lands; every call says so plainly.
#include <fmt/format.h>

#include "kyv_client/client.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/view.hpp"

namespace kyv_client::client {
namespace {
ClientError not_yet(std::string_view what) { return ClientError::config(fmt::format("{} is not supported yet", what)); }
}  // namespace

std::expected<personal::Released, ClientError> Client::release_personal(const std::filesystem::path&,
                                                                        const Progress&, const std::atomic<bool>&,
                                                                        kyv_protocol::personal::ReleaseMode) const {
  return std::unexpected(not_yet("a personal release"));
}

void Client::opened(const personal::Released&) const {}

std::expected<kyv_client::open::OpenOutcome, ClientError> Client::open_personal(
    const std::filesystem::path&, std::optional<kyv_client::open::Output>, const Progress&,
    const std::atomic<bool>&) const {
  return std::unexpected(not_yet("a personal open"));
}

std::expected<view::ViewSession, ClientError> Client::view_personal(const std::filesystem::path&, const Progress&,
                                                                    const std::atomic<bool>&) const {
  return std::unexpected(not_yet("viewing"));
}

}  // namespace kyv_client::client
