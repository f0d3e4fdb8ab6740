#include "bridge.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/wiped_json.hpp"

namespace kyv_desktop::bridge {
namespace {

using commands::Answer;

Response to_response(const Answer& answer) {
  if (!answer) return json_answer(answer.error().to_json(), 400);
  if (const auto* bytes = std::get_if<commands::Bytes>(&*answer))
    return Response{200, "application/octet-stream", std::string(bytes->begin(), bytes->end())};
  return json_answer(std::get<commands::Json>(*answer));
}

// The argument under which a repeated key lies, when that is why the arguments were refused.
std::optional<std::string> repeated_argument(const kyv_base::json::JsonError& e) {
  if (!e.message().starts_with("duplicate field `") || e.path().empty() || e.path().front() == '[') return std::nullopt;
  return e.path().substr(0, e.path().find_first_of(".["));
}

// Runs one command with its arguments; an exception from below becomes an "other" error.
// The arguments may carry passwords and recovery passphrases: they are parsed into storage
// that is wiped when the command is done, and the body is wiped as soon as it is parsed.
Response run(const commands::Command& c, commands::Shared& shared, Request& request) {
  try {
    const commands::Caller caller{request.window};
    if (!request.body) {
      if (auto e = commands::bytes_payload_error(c)) return to_response(std::unexpected(kyv_app::CommandError(*e)));
      return to_response(c.run(shared, caller, commands::Json::object()));
    }
    auto args = kyv_core::detail::parse_wiped_located(*request.body);
    request.body.reset();
    if (!args) {
      if (auto key = repeated_argument(args.error()))
        return to_response(
            std::unexpected(kyv_app::CommandError(commands::argument_error(c, *key, args.error().message()))));
      if (auto e = commands::bytes_payload_error(c)) return to_response(std::unexpected(kyv_app::CommandError(*e)));
      return to_response(c.run(shared, caller, commands::Json::object()));
    }
    return to_response(c.run(shared, caller, args->root()));
  } catch (const std::exception& e) {
    return to_response(std::unexpected(kyv_app::CommandError(kyv_app::AppError::other(e.what()))));
  }
}

}  // namespace

Response json_answer(const commands::Json& value, int status) {
  return Response{status, "application/json", value.dump(-1, ' ', false, commands::Json::error_handler_t::replace)};
}

Response failure_text(std::string_view text) { return json_answer(commands::Json(std::string(text)), 400); }

void Bridge::handle(Request request, std::function<void(Response)> done) {
  const bool program = acl::is_program_command(request.command);
  if (!program && !request.command.starts_with("plugin:")) return done(failure_text(acl::not_found(request.command)));
  if (!request.own_origin || !permissions_.allows(request.command, request.window))
    return done(failure_text(acl::not_allowed(request.command)));
  if (!program) {
    if (auto r = shell_command_(request)) return done(std::move(*r));
    return done(failure_text(acl::not_found(request.command)));
  }
  const auto* c = commands::find(request.command);
  if (!c) return done(failure_text(acl::not_found(request.command)));
  if (c->runs == commands::Runs::Sync) return done(run(*c, shared_, request));
  auto shared_done = std::make_shared<std::function<void(Response)>>(std::move(done));
  spawn_([this, c, request = std::move(request), shared_done]() mutable {
    auto response = std::make_shared<Response>(run(*c, shared_, request));
    post_([shared_done, response] { (*shared_done)(std::move(*response)); });
  });
}

}  // namespace kyv_desktop::bridge
