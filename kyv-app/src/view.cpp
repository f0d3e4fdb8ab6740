#include "kyv_app/view.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/prefs.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/view.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "result.hpp"
#include "text.hpp"

namespace kyv_app::view {
namespace {

ViewCheck refuse(bool office, std::string reason) { return {false, office, std::move(reason)}; }

}  // namespace

Json ViewCheck::to_json() const {
  Json o = Json::object();
  o["ok"] = ok;
  o["office"] = office;
  o["reason"] = detail::or_null(reason);
  return o;
}

ViewCheck view_check(const std::filesystem::path& path, const FindConverter& find_converter) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(false, "this file can't be read");
  if (!S_ISREG(st.st_mode)) return refuse(false, "only a single file can be view-only, not a folder");

  // The kinds and texts are the package builder's, so the check never promises what sealing refuses.
  const std::string name = prefs::display_name(path);
  const auto plan = kyv_client::viewfile::plan_for(name);
  if (!plan) return refuse(false, std::string(plan.error()));
  const bool office = *plan == kyv_client::viewfile::ViewPlan::Convert;
  const std::uint64_t limit = office ? kConvertedLimit : kShownLimit;
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return refuse(office, fmt::format("this file is larger than {} MB, the limit for view-only files", limit >> 20));
  if (office && !find_converter(*kyv_client::viewfile::extension(name)))
    return refuse(true, std::string(kyv_client::viewfile::kNoConverterText));
  return {true, office, std::nullopt};
}

}  // namespace kyv_app::view

namespace kyv_app::lib {

std::expected<kyv_client::view::ViewSession, AppError> App::view_start(const std::filesystem::path& path,
                                                                       const ProgressSink& progress) {
  KYV_TRY_LET(client, this->client());
  if (!client->config().account) return std::unexpected(AppError::other("view-only files are for personal accounts"));
  // A file released for a window that cannot be protected would be spent and never shown.
  if (!view_supported()) return std::unexpected(AppError(kyv_client::ClientError::view_unsupported()));
  const CancelFlag cancel = new_cancel();
  KYV_TRY_LET(session, detail::app_result(client->view_personal(
                           path, [&progress](kyv_client::open::Step step) { progress(Progress::from(step)); },
                           *cancel)));
  // The manifest's name is the sender's choice and is never checked as an output name here:
  // it is kept as an opened file's name would be, or in the escaped form that rule shows.
  remember_received(session.artifact_id(), kyv_client::open::kept_name(session.file_name()));
  return session;
}

std::expected<kyv_protocol::personal::ShareStatus, AppError> App::request_share(std::string_view artifact) const {
  KYV_TRY_LET(client, this->client());
  return detail::app_result(client->request_share(artifact));
}

std::expected<kyv_protocol::personal::ShareStatus, AppError> App::share_status(std::string_view artifact) const {
  KYV_TRY_LET(client, this->client());
  return detail::app_result(client->share_status(artifact));
}

}  // namespace kyv_app::lib

namespace kyv_app::cmd {

Reply view_check(const Json& args, const view::FindConverter& find_converter) {
  const detail::Args a("view_check", args);
  KYV_TRY_LET(path, a.path("path"));
  return view::view_check(path, find_converter).to_json();
}

}  // namespace kyv_app::cmd
