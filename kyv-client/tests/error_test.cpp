/*
 * Builds client errors in several ways and compares their kind and exact user-facing text with
 * tables of expected values. The tests share no state: a loop walks each table, constructs or
 * converts the error, and checks kind() and message() side by side. One table pins the numeric
 * order of the kinds, another the wording and size units of refused writes, and a third the
 * conversion from protocol errors, where certain service texts select a kind by exact match. A
 * last check compares the client's clock with the protocol library's.
 */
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
  // The rows follow the numeric order of the Kind enumerators, because the loop below takes a
  // row's index as its expected kind. A new kind needs its row at the matching position, not just
  // anywhere in the table.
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
      {ClientError::write_failed("/home/ana/KYV", "open report.kyv", kyv_client::IoError::from_errno(ENOSPC),
                                 1'000'000'000, 200'000'000, false),
       "There isn't enough free space in /home/ana/KYV to open report.kyv (1.0 GB needed, 200 MB free)"},
      {ClientError::other("free"), "free"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Config has to be 0, the errno case 1, and so on up to Other at 17; swapping two enumerators
    // fails both of their rows.
    EXPECT_EQ(static_cast<int>(c.e.kind()), i++);
    EXPECT_EQ(c.e.message(), c.text);
  }
  // Adding or dropping a row also fails here until the count is updated along with it.
  EXPECT_EQ(i, 18);
}

// A refused write names the folder, the job and, for a full disk or quota, the sizes in decimal
// units; once the release was spent it says what that costs.
TEST(ClientError, WriteFailuresSayWhatTheSystemRefused) {
  struct Case {
    int err;
    std::uint64_t needed;
    // No value drops the free part from the text, unlike a known zero, which is printed as "0
    // bytes free".
    std::optional<std::uint64_t> free;
    bool spent;
    std::string_view text;
  };
  // 999'500 bytes would round to 1000 KB, so the text moves up a unit to 1.0 MB, while 12'345
  // becomes 12 KB. Below ten, MB and GB keep one decimal: 5'260'000 gives 5.3 MB, but
  // 9'960'000'000 would round to 10.0 and is shown as 10 GB. Nothing above TB is used, hence 3200
  // TB. The EDQUOT row passes a free size and expects it to be left out.
  const Case cases[] = {
      {ENOSPC, 999'500, 12'345, false,
       "There isn't enough free space in /srv/in to open a.kyv (1.0 MB needed, 12 KB free)"},
      {ENOSPC, 9'960'000'000, 999, false,
       "There isn't enough free space in /srv/in to open a.kyv (10 GB needed, 999 bytes free)"},
      {ENOSPC, 1, std::nullopt, false, "There isn't enough free space in /srv/in to open a.kyv (1 byte needed)"},
      {ENOSPC, 3'200'000'000'000'000, 0, true,
       "There isn't enough free space in /srv/in to open a.kyv (3200 TB needed, 0 bytes free). The key to the file "
       "had already been released: if it could be opened only once, ask the sender to send it again."},
      {EDQUOT, 5'260'000, 1, false,
       "Your disk quota is used up, so there isn't room in /srv/in to open a.kyv (5.3 MB needed)"},
      {EROFS, 1, std::nullopt, false, "/srv/in is on a read-only disk, so nothing can be written there to open a.kyv"},
      {EACCES, 1, std::nullopt, false,
       "You don't have permission to write in /srv/in, so it can't be used to open a.kyv"},
      {EIO, 1, std::nullopt, false,
       "The disk holding /srv/in reported an input/output error while trying to open a.kyv"},
  };
  for (const auto& c : cases) {
    const auto e = ClientError::write_failed("/srv/in", "open a.kyv", kyv_client::IoError::from_errno(c.err), c.needed,
                                             c.free, c.spent);
    // The errno changes the wording only; the kind stays the same for a full disk, a quota, a
    // permission or an I/O error.
    EXPECT_EQ(e.kind(), Kind::WriteFailed);
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(ClientError, FromProtocolError) {
  const std::string exists(kyv_client::error::kAccountExistsText);
  struct Case {
    const char* name;
    ProtocolError in;
    Kind kind;
    std::string text;
  };
  // A denial whose reason is Unavailable counts as an outage, not as a denial, and HTTP statuses
  // change kind between 499 and 500. Service messages are matched whole: one changed byte or an
  // added newline gives Invalid, with the text passed through as it came.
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
    // Copy-initialisation compiles only while the conversion from ProtocolError stays implicit.
    const ClientError e = c.in;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.message(), c.text) << c.name;
  }
  // The "one byte off" row keeps 87 bytes and adds one, so it has the right length and differs in
  // the last byte only while the text is 88 bytes long.
  EXPECT_EQ(exists.size(), 88u);
}

TEST(ClientError, NowIsUnixSeconds) {
  const auto t = kyv_client::now();
  EXPECT_GT(t, 1'700'000'000u);
  EXPECT_EQ(static_cast<std::int64_t>(t), kyv_protocol::unix_now());
}

}  // namespace
