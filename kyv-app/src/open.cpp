/*
 * Opens a received file through the client and reports the steps on the way. The open command
 * reads its arguments and calls App::open, which hands open_with the personal way of opening as a
 * function. open_with picks the folder, runs the personal or the ordinary open, and records what
 * was written, while the client's steps reach the caller's sink as Progress values. The outcome
 * leaves as an OpenResult, which the command turns into JSON.
 */
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_app/files.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_base/try.hpp"
#include "text.hpp"

namespace kyv_app::lib {

Progress Progress::from(const kyv_client::open::Step& step) {
  using Kind = kyv_client::open::Step::Kind;
  struct Row {
    std::string_view name;
    std::uint8_t index;
    bool carries_text;
  };
  // Waiting for approval shares the authorization step's place in the list.
  static constexpr std::array<Row, 8> kRows{{{"verifying", 1, false},
                                             {"signature_valid", 2, true},
                                             {"connecting", 3, false},
                                             {"authenticating", 4, false},
                                             {"checking_authorization", 5, false},
                                             {"awaiting_approval", 5, true},
                                             {"access_approved", 6, false},
                                             {"decrypting", 7, false}}};
  static_assert(static_cast<std::size_t>(Kind::Decrypting) + 1 == kRows.size());
  // The kind's value is the row number, so the rows must follow the enum's order. The assertion
  // checks only that Decrypting has the number of the last row; two swapped rows would still
  // compile.
  const Row& row = kRows[static_cast<std::size_t>(step.kind)];
  Progress p{.step = std::string(row.name), .index = row.index, .sender = std::nullopt};
  // Filled for signature_valid and awaiting_approval only; a text on another step is dropped.
  if (row.carries_text) p.sender = step.text;
  return p;
}

Json Progress::to_json() const {
  Json o = Json::object();
  o["step"] = step;
  o["index"] = index;
  o["sender"] = sender ? Json(detail::lossy_utf8(*sender)) : Json(nullptr);
  return o;
}

std::expected<Json, AppError> OpenResult::to_json() const {
  Json o = Json::object();
  KYV_TRY_LET(p, detail::path_json(path));
  o["path"] = std::move(p);
  o["name"] = name;
  o["is_folder"] = is_folder;
  o["size"] = size;
  o["sender_org"] = sender_org;
  o["artifact_id"] = artifact_id;
  o["classification"] = detail::or_null(classification);
  o["description"] = detail::or_null(description);
  o["can_open"] = can_open;
  // Invalid bytes are replaced here, so they cannot fail the answer. The texts set as they are
  // can, in dump_checked below.
  o["sent_as"] = sent_as ? Json(detail::lossy_utf8(*sent_as)) : Json(nullptr);
  KYV_TRY(detail::dump_checked(o));
  return o;
}

std::expected<OpenResult, AppError> App::open(const std::filesystem::path& path,
                                              std::optional<std::filesystem::path> output_dir,
                                              kyv_client::LoginMethod method, const ProgressSink& progress) {
  return open_with(*this, path, std::move(output_dir), std::move(method), progress,
                   [](const kyv_client::Client& client, const std::filesystem::path& input, kyv_client::Output output,
                      const kyv_client::Client::Progress& steps, const std::atomic<bool>& cancel) {
                     return client.open_personal(input, std::move(output), steps, cancel);
                   });
}

std::expected<OpenResult, AppError> open_with(App& app, const std::filesystem::path& path,
                                              std::optional<std::filesystem::path> output_dir,
                                              kyv_client::LoginMethod method, const ProgressSink& progress,
                                              const PersonalOpen& personal_open) {
  // Held to the end: a rebuilt client does not change an open under way.
  KYV_TRY_LET(client, app.client());
  std::filesystem::path dir;
  // A folder from the caller wins. The configured one is looked up only without it, and a failure
  // there ends the open before the client is asked.
  if (output_dir) {
    dir = std::move(*output_dir);
  } else {
    KYV_TRY_LET(configured, configured_output_dir(client->config()));
    dir = std::move(configured);
  }
  // Captures progress by reference, so steps must not be called after this function returns. An
  // empty sink is allowed and reports nothing.
  const kyv_client::Client::Progress steps = [&](kyv_client::Step step) {
    if (progress) progress(Progress::from(step));
  };
  // An account in the configuration makes the open personal: it goes through personal_open with a
  // cancel flag, and method is not used. Otherwise method decides how to sign in.
  const bool personal = client->config().account.has_value();
  const kyv_client::work::Job job(kyv_client::work::JobKind::Open, prefs::display_name(path));
  std::expected<kyv_client::OpenOutcome, kyv_client::ClientError> outcome;
  if (personal) {
    // Only a personal open waits for someone, so only it can be cancelled.
    CancelFlag cancel = app.new_cancel();
    outcome = personal_open(*client, path, kyv_client::Output::to_dir(dir, false), steps, *cancel);
  } else {
    outcome = client->open(path, kyv_client::Output::to_dir(dir, false), std::move(method), steps);
  }
  if (!outcome) {
    // Refused as opened before, when the open before was this computer's and was cut short.
    const auto& e = outcome.error();
    // The tests run from cheap to costly: the saved state is asked only for an AlreadyOpened
    // refusal of a job whose artifact is known. Other failures are passed on as they came.
    if (e.kind() == kyv_client::ClientError::Kind::Denied &&
        e.reason() == kyv_client::error::DenyReason::AlreadyOpened && !job.artifact_id().empty() &&
        kyv_client::work::open_cut_short(app.state_dir(), job.artifact_id()))
      return std::unexpected(AppError::unfinished_open(e));
    return std::unexpected(AppError(e));
  }
  if (!outcome->path) return std::unexpected(AppError::other("no output path"));
  const std::filesystem::path& written = *outcome->path;
  const auto& files = outcome->manifest.files;
  // The first file's content type tells a folder from a file. The test for an empty list must come
  // first, as front needs an element.
  const bool is_folder = !files.empty() && files.front().content_type == kyv_client::open::kFolderContentType;

  // Without this entry produced and openable would refuse the file later.
  app.add_produced(written);
  std::string name = prefs::display_name(written);
  // Must come before the result is built, which moves both the id and the name away.
  if (personal) app.remember_received(outcome->artifact_id, name);
  // The initialisers run in the order written, so total_size is read before the manifest's texts
  // are moved out. can_open is false for a folder whatever its name, even one written as a.pdf.
  return OpenResult{.path = written,
                    .name = std::move(name),
                    .is_folder = is_folder,
                    .size = outcome->manifest.total_size(),
                    .sender_org = std::move(outcome->sender),
                    .artifact_id = std::move(outcome->artifact_id),
                    .classification = std::move(outcome->manifest.classification),
                    .description = std::move(outcome->manifest.description),
                    .can_open = !is_folder && is_document(written),
                    .sent_as = std::move(outcome->sent_as)};
}

}  // namespace kyv_app::lib

namespace kyv_app::cmd {

Reply open(lib::App& app, const lib::ProgressSink& progress, const Json& args, kyv_client::login::UrlOpener opener) {
  const detail::Args a("open", args);
  KYV_TRY_LET(path, a.path("path"));
  KYV_TRY_LET(output_dir, a.opt_text("outputDir"));
  KYV_TRY_LET(dev_user, a.opt_text("devUser"));
  std::optional<std::filesystem::path> dir;
  // Without outputDir, dir stays empty and open_with falls back to the configured folder.
  if (output_dir) dir = std::filesystem::path(std::move(*output_dir));
  KYV_TRY_LET(result, app.open(path, std::move(dir), lib::App::login_method(dev_user, std::move(opener), app.closing()), progress));
  KYV_TRY_LET(j, result.to_json());
  return j;
}

}  // namespace kyv_app::cmd
