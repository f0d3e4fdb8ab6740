#pragma once
// The organisation commands: company setup from the four values an administrator hands out,
// onboarding a new organisation, and the administrator's sign-in. The client checks and
// writes; these put the pieces in order, ask before an existing setup is replaced, keep the
// pending registration in the preferences and rebuild the application's client.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/onboard.hpp"
#include "kyv_client/setup.hpp"

namespace kyv_app::org {

// The setup form as the interface exchanges it.
struct SetupForm {
  std::string service_url;
  std::string registry_key;
  std::string org_id;
  std::string idp_client_id;
  bool dev = false;
  std::optional<std::filesystem::path> default_output_dir;

  // An object (unknown keys ignored, the four texts required, "dev" a boolean, the folder a
  // text or null) or an array of its values in this order, four to six of them.
  [[nodiscard]] static kyv_base::json::Result<SetupForm> read_json(const kyv_base::json::Json& v);
  // All six keys, the folder null when absent.
  void write_json(kyv_base::json::RecordWriter& w) const;
  // The client's request: the four texts trimmed of Unicode white space, nothing else
  // changed.
  kyv_client::setup::SetupRequest request() const;

  bool operator==(const SetupForm&) const = default;
};

// The six form values of a configuration file. Outside development mode a `dev` value in
// the file is dropped rather than refused, so a development file still fills the form.
[[nodiscard]] std::expected<SetupForm, AppError> read_config_file(const std::filesystem::path& path);
// Checks the form against the service and its registry; writes nothing.
[[nodiscard]] std::expected<kyv_client::setup::SetupPreview, AppError> setup_verify(const SetupForm& form);
// Checks again, asks a forced confirmation before an existing configuration is replaced,
// writes the configuration and reloads.
[[nodiscard]] std::expected<kyv_client::setup::SetupPreview, AppError> setup_save(lib::App& app, const SetupForm& form,
                                                                                 bool replace);

// Registers the organisation and keeps the registration as the pending one. A failed
// preferences write is answered (the registration stays in memory and at the service, and the
// text says so); a failure to register keeps an earlier registration.
[[nodiscard]] std::expected<kyv_client::onboard::PendingOrg, AppError> onboard_register(
    lib::App& app, kyv_client::onboard::OnboardRequest request);
// Completes the pending registration: Other "no organization registration in progress"
// without one; on success the registration is forgotten and the client rebuilt.
[[nodiscard]] std::expected<kyv_client::setup::SetupPreview, AppError> onboard_complete(
    lib::App& app, const std::optional<std::string>& dev_user, bool replace, kyv_client::login::UrlOpener opener);
// Forgets the pending registration.
void onboard_cancel(lib::App& app);

// Signs in with the chosen method and keeps the session.
[[nodiscard]] std::expected<kyv_client::WhoAmI, AppError> login(const lib::App& app,
                                                               const std::optional<std::string>& dev_user,
                                                               kyv_client::login::UrlOpener opener);
// Who is signed in; none when nobody is (no request is made without a session).
[[nodiscard]] std::expected<std::optional<kyv_client::WhoAmI>, AppError> whoami(const lib::App& app);
// Deletes the session: true when there was one.
[[nodiscard]] std::expected<bool, AppError> logout(const lib::App& app);

}  // namespace kyv_app::org

namespace kyv_app::cmd {

// Synchronous; {"path": text}. The SetupForm.
[[nodiscard]] Reply read_config_file(const Json& args);
// Tasks; {"form": SetupForm} and for saving also {"replace": boolean}. The SetupPreview.
[[nodiscard]] Reply setup_verify(const Json& args);
[[nodiscard]] Reply setup_save(lib::App& app, const Json& args);
// A task; {"req": OnboardRequest}. The PendingOrg.
[[nodiscard]] Reply onboard_register(lib::App& app, const Json& args);
// A task; {"devUser": text or null (optional), "replace": boolean}. The SetupPreview.
[[nodiscard]] Reply onboard_complete(lib::App& app, kyv_client::login::UrlOpener opener, const Json& args);
// Synchronous; null.
[[nodiscard]] Reply onboard_cancel(lib::App& app, const Json& args);
// A task; {"devUser": text or null (optional)}. The WhoAmI.
[[nodiscard]] Reply login(const lib::App& app, kyv_client::login::UrlOpener opener, const Json& args);
// A task; the WhoAmI, or null when nobody is signed in.
[[nodiscard]] Reply whoami(const lib::App& app, const Json& args);
// Synchronous; true when a session was removed, else false.
[[nodiscard]] Reply logout(const lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
