#include <gtest/gtest.h>

#include "kyv_client/error.hpp"
#include "kyv_protocol/client.hpp"

namespace {

using kyv_client::ClientError;
using Kind = ClientError::Kind;
using kyv_protocol::ProtocolError;
using kyv_protocol::types::DenyReason;

TEST(ClientError, DisplayTexts) {
  struct Case {
    ClientError e;
    std::string_view text;
  };
  const Case cases[] = {
      {ClientError::config("x"), "configuration error: x"},
      {ClientError(kyv_client::IoError::from_errno(ENOENT)), "No such file or directory"},
      {ClientError::rejected("bad"), "artifact rejected: bad"},
      {ClientError::not_recipient("beta", "acme"), "this artifact is addressed to beta, not to your organization (acme)"},
      {ClientError::expired(), "artifact expired"},
      {ClientError::denied(DenyReason::NotAuthorized), "access denied: not authorized"},
      {ClientError::unavailable("down"), "KYV service unavailable: down"},
      {ClientError::login("no"), "login failed: no"},
      {ClientError::not_logged_in(), "not logged in (run `kyv login`)"},
      {ClientError::output_exists("/tmp/my file.txt"),
       "/tmp/my file.txt already exists (use --overwrite or choose another directory)"},
      {ClientError::invalid("as is"), "as is"},
      {ClientError::account_exists(),
       "this account already has keys on another device: restore your backup, or reset your keys"},
      {ClientError::suspended(),
       "your KYV account is suspended; write to support@velmora.app if you think this is a mistake"},
      {ClientError::cancelled(), "cancelled"},
      {ClientError::not_confirmed(), "not confirmed: confirm it's you to continue"},
      {ClientError::view_unsupported(),
       "view-only files can't be shown on this computer: it can't block screenshots. Open the file on a Mac or a "
       "Windows computer"},
      {ClientError::other("free"), "free"},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.e.kind()), i++);
    EXPECT_EQ(c.e.message(), c.text);
  }
  EXPECT_EQ(i, 17);
}

TEST(ClientError, FromProtocolError) {
  const std::string exists(kyv_client::error::kAccountExistsText);
  struct Case {
    const char* name;
    ProtocolError in;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"insecure", ProtocolError::insecure_url("http://x"), Kind::Config, "configuration error: insecure URL http://x"},
      {"network", ProtocolError::network("refused"), Kind::Unavailable, "KYV service unavailable: refused"},
      {"denied unavailable", ProtocolError::denied(DenyReason::Unavailable), Kind::Unavailable,
       "KYV service unavailable: service reported unavailable"},
      {"denied", ProtocolError::denied(DenyReason::NotAuthorized), Kind::Denied, "access denied: not authorized"},
      {"account exists", ProtocolError::service_message(exists), Kind::AccountExists, exists},
      {"suspended", ProtocolError::service_message(std::string(kyv_client::error::suspension_text())), Kind::Suspended,
       std::string(kyv_client::error::suspension_text())},
      {"one byte off", ProtocolError::service_message(exists.substr(0, 87) + "S"), Kind::Invalid,
       exists.substr(0, 87) + "S"},
      {"trailing newline", ProtocolError::service_message(exists + "\n"), Kind::Invalid, exists + "\n"},
      {"status 499", ProtocolError::unexpected_status(499), Kind::Other, "unexpected HTTP status 499"},
      {"status 500", ProtocolError::unexpected_status(500), Kind::Unavailable, "KYV service unavailable: HTTP 500"},
      {"status 503", ProtocolError::unexpected_status(503), Kind::Unavailable, "KYV service unavailable: HTTP 503"},
      {"invalid response", ProtocolError::invalid_response("x"), Kind::Other, "invalid response: x"},
  };
  for (const auto& c : cases) {
    const ClientError e = c.in;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.message(), c.text) << c.name;
  }
  EXPECT_EQ(exists.size(), 88u);
}

TEST(ClientError, NowIsUnixSeconds) {
  const auto t = kyv_client::now();
  EXPECT_GT(t, 1'700'000'000u);
  EXPECT_EQ(static_cast<std::int64_t>(t), kyv_protocol::unix_now());
}

}  // namespace
