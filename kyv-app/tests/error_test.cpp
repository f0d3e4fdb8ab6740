/*
 * Pins how a client error becomes the application's error record, the JSON object with kind, exit
 * code, message, denial reason and path. A table sends one error of each listed client kind
 * through AppError and checks the fields one by one; the tests after it fix the exact text of the
 * record, the string that takes its place when a path is not UTF-8, and the two forms a failed
 * command can answer. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "kyv_app/error.hpp"

namespace {

using kyv_app::AppError;
using kyv_client::ClientError;
using kyv_client::IoError;
using kyv_protocol::types::DenyReason;

TEST(AppErrorTest, EveryClientKindMapsToItsKindAndExitCode) {
  struct Case {
    ClientError error;
    std::string_view kind;
    int exit_code;
  };
  // The exit code is 1 where the artifact or the access is refused, 3 for an unavailable service
  // and 2 otherwise. The loop only walks these rows, so a new client kind is covered once it has a
  // row here.
  const Case cases[] = {
      {ClientError::config("invalid org_id"), "config", 2},
      {ClientError(IoError::from_errno(ENOENT)), "io", 2},
      {ClientError::rejected("bad signature"), "rejected", 1},
      {ClientError::not_recipient("globex", "acme"), "not_recipient", 1},
      {ClientError::expired(), "expired", 1},
      {ClientError::denied(DenyReason::AlreadyOpened), "denied", 1},
      {ClientError::unavailable("HTTP 503"), "unavailable", 3},
      {ClientError::login("token has no exp"), "login", 2},
      {ClientError::not_logged_in(), "not_logged_in", 2},
      {ClientError::output_exists("/home/u/KYV/report.pdf"), "output_exists", 2},
      {ClientError::invalid("add at least one recipient"), "invalid", 2},
      {ClientError::account_exists(), "account_exists", 2},
      {ClientError::suspended(), "suspended", 1},
      {ClientError::cancelled(), "cancelled", 2},
      {ClientError::not_confirmed(), "not_confirmed", 2},
      {ClientError::view_unsupported(), "view_unsupported", 2},
      {ClientError::write_failed("/home/u/KYV", "open report.kyv", IoError::from_errno(ENOSPC), 1'000'000, 1, true),
       "write_failed", 2},
      {ClientError::other("something else"), "other", 2},
  };
  for (const auto& c : cases) {
    const AppError e(c.error);
    const auto j = e.to_json();
    EXPECT_EQ(e.kind_name(), c.kind);
    // Stops at a missing key: j is const, and operator[] on a const object must not be given a key
    // it lacks.
    for (const char* key : {"kind", "exit_code", "message", "deny_reason", "path"})
      ASSERT_TRUE(j.contains(key)) << key << " in " << j.dump();
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j["exit_code"], c.exit_code) << c.kind;
    EXPECT_EQ(j["message"], c.error.message()) << c.kind;
    EXPECT_EQ(j["deny_reason"], c.kind == "denied" ? kyv_app::Json("already_opened") : kyv_app::Json(nullptr));
    // The write_failed row carries the folder /home/u/KYV, and its path field must still be null.
    EXPECT_EQ(j["path"], c.kind == "output_exists" ? kyv_app::Json("/home/u/KYV/report.pdf") : kyv_app::Json(nullptr));
  }
}

TEST(AppErrorTest, OwnKindsAndTheirExactText) {
  EXPECT_EQ(AppError::not_configured().to_json().dump(),
            R"({"deny_reason":null,"exit_code":2,"kind":"not_configured","message":"KYV is not set up yet","path":null})");
  EXPECT_EQ(AppError::other("not a file produced by this app").to_json().dump(),
            R"({"deny_reason":null,"exit_code":2,"kind":"other","message":"not a file produced by this app","path":null})");
  EXPECT_EQ(AppError(ClientError::denied(DenyReason::NotAuthorized)).to_json().dump(),
            R"({"deny_reason":"not_authorized","exit_code":1,"kind":"denied","message":"access denied: not authorized","path":null})");
  // An I/O error converts as the client's I/O error.
  const AppError io(IoError::other("disk full"));
  EXPECT_EQ(io.kind_name(), "io");
  EXPECT_EQ(io.message(), "disk full");
}

TEST(AppErrorTest, PathThatIsNotTextBecomesTheWritersMessage) {
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a dot follows it, so the path cannot be
  // written as JSON text.
  const AppError e(ClientError::output_exists(std::string("/tmp/caf\xe9.pdf")));
  EXPECT_EQ(e.kind_name(), "output_exists");
  EXPECT_EQ(e.to_json(), kyv_app::Json("path contains invalid UTF-8 characters"));
  // The message itself stays writable: the broken byte shows as U+FFFD.
  EXPECT_EQ(e.message(), "/tmp/caf\xef\xbf\xbd.pdf already exists (use --overwrite or choose another directory)");
  // dump() throws on invalid UTF-8 by default, so this holds only if the broken byte was replaced
  // beforehand.
  EXPECT_NO_THROW((void)kyv_app::Json(e.message()).dump());
}

TEST(AppErrorTest, BridgeErrorsAreTheRecordOrTheRefusalText) {
  const kyv_app::CommandError app = AppError::not_configured();
  EXPECT_EQ(app.to_json()["kind"], "not_configured");
  const kyv_app::CommandError arg = kyv_app::ArgError{"command pick missing required key kind"};
  EXPECT_EQ(arg.to_json(), kyv_app::Json("command pick missing required key kind"));
}

}  // namespace
