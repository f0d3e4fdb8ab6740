#include "bridge.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/wiped_json.hpp"
#include "pool.hpp"

namespace kyv_desktop::bridge {
namespace {

using commands::Answer;

Answer fails(kyv_app::CommandError e) { return std::unexpected(std::move(e)); }

// The argument under which a repeated key lies, when that is why the arguments were refused.
std::optional<std::string> repeated_argument(const kyv_base::json::JsonError& e) {
  if (!e.message().starts_with("duplicate field `") || e.path().empty() || e.path().front() == '[') return std::nullopt;
  return e.path().substr(0, e.path().find_first_of(".["));
}

// The arguments may carry passwords and recovery passphrases: they are parsed into storage that
// is wiped when it is released, and the body is wiped as soon as it is parsed. No document means
// the empty object; a call of raw bytes is the first argument's error.
std::expected<std::optional<kyv_core::detail::WipedDocument>, kyv_app::CommandError> arguments(
    const commands::Command& c, Request& request) {
  if (request.body) {
    auto args = kyv_core::detail::parse_wiped_located(*request.body);
    request.body.reset();
    if (args) return std::optional<kyv_core::detail::WipedDocument>(std::move(*args));
    if (auto key = repeated_argument(args.error()))
      return std::unexpected(kyv_app::CommandError(commands::argument_error(c, *key, args.error().message())));
  }
  if (auto e = commands::bytes_payload_error(c)) return std::unexpected(kyv_app::CommandError(*e));
  return std::nullopt;
}

const commands::Json& root_of(const std::optional<kyv_core::detail::WipedDocument>& args) {
  static const commands::Json empty = commands::Json::object();
  return args ? args->root() : empty;
}

// Runs one command with its arguments; an exception from below becomes an "other" error.
Answer run(const commands::Command& c, commands::Shared& shared, Request& request) {
  try {
    auto args = arguments(c, request);
    if (!args) return fails(std::move(args.error()));
    return c.run(shared, commands::Caller{request.window}, root_of(*args));
  } catch (const std::exception& e) {
    return fails(kyv_app::AppError::other(e.what()));
  }
}

}  // namespace

Response to_response(Answer answer) {
  if (!answer) return json_answer(answer.error().to_json(), 400);
  if (auto* bytes = std::get_if<commands::Bytes>(&*answer))
    return Response{200, "application/octet-stream", {}, std::move(*bytes)};
  if (auto* text = std::get_if<kyv_app::JsonText>(&*answer))
    return Response{200, "application/json", std::move(text->text), {}};
  return json_answer(std::get<commands::Json>(*answer));
}

Response json_answer(const commands::Json& value, int status) {
  return Response{status, "application/json", value.dump(-1, ' ', false, commands::Json::error_handler_t::replace), {}};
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
  if (c->runs == commands::Runs::Sync) return done(to_response(run(*c, shared_, request)));

  // Whatever thread the answer comes from, the page gets it on the main thread.
  auto shared_done = std::make_shared<std::function<void(Response)>>(std::move(done));
  commands::Done answer = [post = runners_.post, shared_done](Answer a) {
    auto response = std::make_shared<Response>(to_response(std::move(a)));
    post([shared_done, response] { (*shared_done)(std::move(*response)); });
  };
  runners_.task([this, c, request = std::move(request), answer = std::move(answer)]() mutable {
    if (c->queue) {
      try {
        auto args = arguments(*c, request);
        if (!args) return answer(fails(std::move(args.error())));
        c->queue(shared_, commands::Caller{request.window}, root_of(*args), runners_.blocking, answer);
      } catch (const std::exception& e) {
        answer(fails(kyv_app::AppError::other(e.what())));
      }
      return;
    }
    auto body = std::make_shared<Request>(std::move(request));
    if (!runners_.blocking([this, c, body, answer] { answer(run(*c, shared_, *body)); }))
      answer(fails(kyv_app::AppError::other(std::string(kTooManyWaits))));
  });
}

}  // namespace kyv_desktop::bridge
