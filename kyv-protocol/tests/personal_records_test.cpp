/*
 * Fixes the JSON form of the personal and email account records by reading texts into records,
 * writing records out and comparing whole strings, so a change in key order, in null against left
 * out, or in byte encoding shows up. Histories have two read paths, one through a JSON tree and
 * one straight from the text; the tests hold them to equal results and then check how the second
 * bounds its work. Refusals are compared by message or path, which makes the wording part of what
 * is tested. Each test builds its own data and shares only the id constants with the others.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kyv_base/json_record.hpp"
#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/personal_account.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "record_fixtures.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::personal;
namespace json = kyv_base::json;

namespace {

using record_fixtures::kId;
using record_fixtures::kIdUpper;
using record_fixtures::read_outcome;

// Gives the bytes that both spellings of the id constant must decode to. Index 1 gives 0x11 and
// index 15 gives 0xff, the largest product that still fits a byte.
Id id_bytes() {
  Id id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

}  // namespace

TEST(PersonalRecords, AccountRecords) {
  // One name is null and the other is missing; both read as absent, and the writer puts out null
  // for both.
  auto name = json::read_text<AccountName>(R"({"first_name":null})");
  ASSERT_TRUE(name);
  EXPECT_EQ(json::to_text(*name), R"({"first_name":null,"last_name":null})");
  auto kept = json::read_text<AccountName>(R"({"last_name":" Ünal "})");
  EXPECT_EQ(kept->last_name, " Ünal ");  // texts are kept as received

  EXPECT_EQ(json::to_text(SetNameRequest{"Ada", "Lovelace"}), R"({"first_name":"Ada","last_name":"Lovelace"})");

  // Key bytes are written as lower-case hex with two digits each, so 0x01 becomes "01" and the
  // zero byte in the second key is kept.
  SignUpRequest s{"https://idp", "tok", {0xAB, 0x01}, {0xFF, 0x00, 0x10}, false};
  EXPECT_EQ(json::to_text(s),
            R"({"issuer":"https://idp","id_token":"tok","signing_public":"ab01","kem_public":"ff0010","reset":false})");

  // client_secret may be missing: the first entry reads with none, the second with "x".
  auto idps = json::read_text<std::vector<PersonalIdp>>(
      R"([{"name":"A","issuer":"https://a","client_id":"ca"},{"name":"B","issuer":"https://b","client_id":"cb","client_secret":"x"}])");
  ASSERT_TRUE(idps);
  ASSERT_EQ(idps->size(), 2u);
  EXPECT_FALSE((*idps)[0].client_secret);
  EXPECT_EQ((*idps)[1].client_secret, "x");

  // Variant names match by exact case, so `Personal` is refused with a message that lists the
  // accepted spellings.
  EXPECT_EQ(*json::read_text<OrgKind>(R"("personal")"), OrgKind::Personal);
  EXPECT_EQ(*json::read_text<OrgKind>(R"("company")"), OrgKind::Company);
  EXPECT_EQ(json::read_text<OrgKind>(R"("Personal")").error().message(),
            "unknown variant `Personal`, expected `company` or `personal`");
}

TEST(PersonalRecords, FileExchangeReadAndWrite) {
  // This text leaves out kind and requester_email and spells one id in upper case. The read must
  // fill in Open, leave the email absent and decode both spellings to the same bytes.
  const std::string text = std::string(R"({"request_id":")") + kIdUpper + R"(","artifact_id":")" + kId +
                           R"(","requester":"acc","requested_at":1,"expires_at":2})";
  auto a = json::read_text<ApprovalRequest>(text);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->kind, RequestKind::Open);
  EXPECT_EQ(a->request_id, id_bytes());
  // Every key, in order; ids written in lower case; the caller may append keys of its own.
  json::RecordWriter w;
  // write_json adds its fields to the caller's writer and leaves the object open; that is why
  // "name" can still be appended before finish() closes it.
  a->write_json(w);
  w.field("name", "report.pdf");
  EXPECT_EQ(std::move(w).finish(), std::string(R"({"kind":"open","request_id":")") + kId + R"(","artifact_id":")" +
                                       kId + R"(","requester":"acc","requester_email":null,"requested_at":1,"expires_at":2,"name":"report.pdf"})");

  // Only the first two rules are given. The missing ones read as no expiry, false and false, and
  // all five are written back.
  auto rules = json::read_text<FileRules>(R"({"require_approval":true,"one_time":false})");
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (FileRules{true, false, std::nullopt, false, false}));
  EXPECT_EQ(json::to_text(*rules),
            R"({"require_approval":true,"one_time":false,"expires_at":null,"view_only":false,"allow_share_requests":false})");

  // The shortest form of a file's status: optional values are left out, here and in the nested
  // rules and recipient, so the text written below shows what each of them defaults to.
  const std::string status = std::string(R"({"artifact_id":")") + kId +
                             R"(","sender":"me","created_at":10,"rules":{"require_approval":false,"one_time":true},)"
                             R"("recipients":[{"account":"r1","state":"requested","requested_at":11}]})";
  auto f = json::read_text<FileStatus>(status);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->signed_view_only);
  ASSERT_EQ(f->recipients.size(), 1u);
  EXPECT_EQ(f->recipients[0].state, RecipientState::Requested);
  EXPECT_EQ(json::to_text(*f),
            std::string(R"({"artifact_id":")") + kId +
                R"(","sender":"me","sender_email":null,"created_at":10,"signed_expires_at":null,)"
                R"("rules":{"require_approval":false,"one_time":true,"expires_at":null,"view_only":false,"allow_share_requests":false},)"
                R"("signed_view_only":false,"revoked_at":null,)"
                R"("recipients":[{"account":"r1","email":null,"state":"requested","requested_at":11,"opened_at":null}]})");
  // recipients has no default: a missing list is an error and doesn't read as an empty one.
  EXPECT_EQ(read_outcome<FileStatus>(std::string(R"({"artifact_id":")") + kId +
                                R"(","sender":"me","created_at":10,"rules":{"require_approval":false,"one_time":true}})"),
            "missing field `recipients`");
  // A fault deep inside names the way to it.
  auto deep = json::read_text<History>(R"({"sent":[)" + status.substr(0, status.size() - 3) + R"(,"x":1}]}],"received":[]})");
  // The text drops the closing `}]}` of the status and puts `,"x":1` inside the recipient before
  // closing it again. A recipient refuses unknown keys, and the path names the recipient object,
  // not the key.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().path(), "sent[0].recipients[0]");

  auto share = json::read_text<ShareStatus>(std::string(R"({"artifact_id":")") + kIdUpper + R"(","state":"forbidden"})");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->state, ShareState::Forbidden);
  EXPECT_EQ(json::to_text(*share), std::string(R"({"artifact_id":")") + kId + R"(","state":"forbidden","expires_at":null})");

  // File bytes are written in padded base64, unlike the hex of ids and public keys: the three
  // bytes "hdr" give aGRy, and the single byte 0xff gives /w==.
  RegisterFileRequest reg{{'h', 'd', 'r'}, {0xff}, FileRules{true, true, 99, true, true}};
  EXPECT_EQ(json::to_text(reg),
            R"({"header_region":"aGRy","trailer":"/w==","rules":{"require_approval":true,"one_time":true,"expires_at":99,"view_only":true,"allow_share_requests":true}})");
}

// A history read straight from its text holds what reading its tree would, and fails
// with the same error in the same place.
TEST(PersonalRecords, HistoryReadFromItsTextAsFromItsTree) {
  // A complete sent entry with the optional keys written out. Some cases below cut off its last
  // two characters, `]}`, to slip a bad element into the recipients list.
  const std::string sent = std::string(R"({"artifact_id":")") + kId +
                           R"(","sender":"me","sender_email":null,"created_at":10,"signed_expires_at":null,)"
                           R"("rules":{"require_approval":false,"one_time":true,"expires_at":null,"view_only":false,)"
                           R"("allow_share_requests":false},"signed_view_only":false,"revoked_at":null,)"
                           R"("recipients":[{"account":"r1","email":null,"state":"opened","requested_at":11,"opened_at":12}]})";
  const std::string received = std::string(R"({"artifact_id":")") + kIdUpper +
                               R"(","sender":"s","sender_email":"s@example.org","created_at":3,"state":"not_opened",)"
                               R"("requested_at":null,"opened_at":null,"view_only":true})";
  // Lacks the sender, so it serves as the bad entry in either list.
  const std::string no_sender = std::string(R"({"artifact_id":")") + kId + R"(","created_at":3,"state":"opened"})";
  // Two hundred nested arrays. Placed after a bad entry, they check that the streaming reader goes
  // on through the rest of the text before it settles which error to report, as a reader that
  // parses the whole text first would.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string texts[] = {
      R"({"sent":[)" + sent + "," + sent + R"(],"received":[)" + received + "]}",
      R"({"received":[)" + received + R"(],"sent":[]})",
      R"({"sent":[],"received":[]})",
      R"({"sent":[)" + sent + "]}",                                       // missing list
      R"({"sent":[)" + sent + "," + sent.substr(0, sent.size() - 2) + R"(],"x":1}],"received":[]})",
      R"({"received":[)" + received + "," + no_sender + R"(],"sent":[]})",  // missing key, in place
      R"({"extra":1,"sent":[)" + no_sender + R"(],"received":[]})",       // unknown key before the bad entry
      R"({"sent":[1],"received":[]})",
      R"({"sent":5,"received":[]})",
      R"({"sent":null,"received":[]})",
      R"({"sent":[],"sent":[],"received":[]})",
      R"({"sent":[],"received":[{"state":"opened","state":"opened"}]})",
      R"({"sent":[)" + no_sender + R"(],"received":[)" + deep + "]}",     // the text's fault comes first
      R"({"sent":[)" + no_sender + R"(],"received":[}]})",
      R"({"sent":[],"received":[)" + received + "]} x",
      R"([{"sent":[],"received":[]}])",
      R"({"sent":[{"artifact_id":"zz"}],"received":[]})",
  };
  // The bound of 1000 is far above the size of these texts, so the streaming reader's separate
  // count for each entry can't make the two results differ.
  for (const auto& text : texts) {
    auto tree = json::read_text<History>(text, 1000);
    auto streamed = History::read_text(text, 1000);
    // Success must agree before anything is compared; after that, testing the tree result alone
    // tells which side of both results to read.
    ASSERT_EQ(tree.has_value(), streamed.has_value()) << text;
    if (tree) {
      EXPECT_EQ(*tree, *streamed) << text;
    } else {
      EXPECT_EQ(tree.error(), streamed.error()) << text << "\n" << tree.error().message();
    }
  }
  // Two readers could agree on a wrong answer, so the first text is also checked against its known
  // counts: two sent entries and one received.
  auto two = History::read_text(texts[0], 1000);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->sent.size(), 2u);
  EXPECT_EQ(two->received.size(), 1u);
}

// Each entry, and the rest of the text, counts its values on its own: a long list of small
// entries is read, one large entry or a large rest is refused as soon as it passes the bound.
TEST(PersonalRecords, HistoryBoundsEachEntry) {
  // Builds one sent entry whose size grows with its recipients. Counting objects, arrays and plain
  // values but not keys, there are 8 without recipients and 3 more for each: 11 for file(1), 53
  // for file(15).
  const auto file = [](int recipients) {
    std::string s = std::string(R"({"artifact_id":")") + kId +
                    R"(","sender":"me","created_at":10,"rules":{"require_approval":false,"one_time":true},"recipients":[)";
    for (int i = 0; i < recipients; ++i) s += std::string(i ? "," : "") + R"({"account":"r","state":"opened"})";
    return s + "]}";
  };
  // Fifty entries of 11 values come to 550, far over the bound of 40, yet the read succeeds
  // because no single entry passes it.
  std::string many = R"({"sent":[)";
  for (int i = 0; i < 50; ++i) many += (i ? "," : "") + file(1);
  many += R"(],"received":[]})";
  auto read = History::read_text(many, 40);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->sent.size(), 50u);

  // Forty-five numbers under an unknown key, with both lists empty: no entry is large, so only the
  // count for the rest of the text can refuse this one.
  std::string zeros;
  for (int i = 0; i < 45; ++i) zeros += i ? ",0" : "0";
  const std::string over[] = {
      R"({"sent":[)" + file(1) + "," + file(15) + R"(],"received":[]})",
      R"({"sent":[],"received":[],"x":[)" + zeros + "]}",
  };
  for (const auto& text : over) {
    auto r = History::read_text(text, 40);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "invalid JSON: more than 40 values") << text;
  }
}

TEST(PersonalRecords, UpdateFileRequest) {
  // Here an absent value is left out, not written as null, so that a change names just what it
  // alters. "revoke" is written even when false, and an empty recipient list is dropped.
  UpdateFileRequest only_recipients;
  only_recipients.revoke_recipients = {"acc-1"};
  EXPECT_EQ(json::to_text(only_recipients), R"({"revoke":false,"revoke_recipients":["acc-1"]})");
  UpdateFileRequest only_view;
  // A false that was set differs from one not given: it is written, and so can turn the rule off.
  only_view.view_only = false;
  EXPECT_EQ(json::to_text(only_view), R"({"view_only":false,"revoke":false})");
  EXPECT_EQ(json::to_text(UpdateFileRequest{}), R"({"revoke":false})");
  UpdateFileRequest all{true, false, -1, true, false, true, {"a", "b"}};
  EXPECT_EQ(json::to_text(all),
            R"({"require_approval":true,"one_time":false,"expires_at":-1,"view_only":true,"allow_share_requests":false,"revoke":true,"revoke_recipients":["a","b"]})");

  // From the interface: null means not given, except for "revoke".
  struct Case { const char* text; std::string want; };
  // `want` holds either the record written back or the error message. 9223372036854775807 is 2^63
  // - 1, the largest signed 64-bit value, and reads; one more is refused. Unlike the optional
  // rules, revoke_recipients doesn't accept null.
  const Case cases[] = {
      {R"({"view_only":null})", R"({"revoke":false})"},
      {"{}", R"({"revoke":false})"},
      {R"({"expires_at":9223372036854775807,"revoke":true})", R"({"expires_at":9223372036854775807,"revoke":true})"},
      {R"({"revoke_recipients":[]})", R"({"revoke":false})"},
      {R"({"revoke":null})", "invalid type: null, expected a boolean"},
      {R"({"expires_at":1.5})", "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
      {R"({"expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {R"({"revoke_recipients":null})", "invalid type: null, expected an array"},
      {R"({"revoke_recipients":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"view_only":"yes"})", "invalid type: a string, expected a boolean"},
      {R"({"revoke":true,"revoke":false})", "duplicate field `revoke`"},
      {R"({"rules":{}})",
       "unknown field `rules`, expected one of `require_approval`, `one_time`, `expires_at`, `view_only`, "
       "`allow_share_requests`, `revoke`, `revoke_recipients`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<UpdateFileRequest>(c.text);
    // Puts success and failure into one string, so a case that succeeds where an error was
    // expected shows the record it produced.
    EXPECT_EQ(r ? json::to_text(*r) : r.error().message(), c.want) << c.text;
  }
}

TEST(EmailAccountRecords, Writers) {
  using namespace kyv_protocol::email_account;
  // The braces zero every byte, and only index 15 is set, so the expected hex is fifteen "00"
  // pairs and then "ab": leading zeros must survive.
  Challenge ch{};
  ch[15] = 0xAB;
  const std::string hex = "000000000000000000000000000000ab";
  EXPECT_EQ(json::to_text(EmailCodeRequest{"a@b.example", CodePurpose::ResetPassword}),
            R"({"email":"a@b.example","purpose":"reset_password"})");
  EXPECT_EQ(json::to_text(EmailCodeRequest{"a@b.example", CodePurpose::SignIn}),
            R"({"email":"a@b.example","purpose":"sign_in"})");
  // The names are absent here, and their keys are left out of the text altogether instead of being
  // written as null.
  EmailAccountRequest signin{ch, "123456", "a@b.example", "pw", std::nullopt, std::nullopt, {0x0A}, {0xB0}, KeyMode::Keep};
  EXPECT_EQ(json::to_text(signin), R"({"challenge":")" + hex +
                                       R"(","code":"123456","email":"a@b.example","password":"pw","signing_public":"0a","kem_public":"b0","keys":"keep"})");
  // Starts from the sign-in request, so only the names and the key mode differ. The names appear
  // between the password and the keys, not at the end.
  EmailAccountRequest signup = signin;
  signup.first_name = "Ada";
  signup.last_name = "Lovelace";
  signup.keys = KeyMode::Reset;
  EXPECT_EQ(json::to_text(signup), R"({"challenge":")" + hex +
                                       R"(","code":"123456","email":"a@b.example","password":"pw","first_name":"Ada","last_name":"Lovelace","signing_public":"0a","kem_public":"b0","keys":"reset"})");
  EXPECT_EQ(json::to_text(PasswordResetRequest{ch, "1", "e", "new"}),
            R"({"challenge":")" + hex + R"(","code":"1","email":"e","new_password":"new"})");
  EXPECT_EQ(json::to_text(ChangePasswordRequest{"old", "new"}), R"({"current_password":"old","new_password":"new"})");
  EXPECT_EQ(json::to_text(PasswordStrength{3, true, {}}), R"({"score":3,"ok":true,"feedback":[]})");
  // Quotes inside a feedback text must come out escaped, or they would end the JSON string early.
  EXPECT_EQ(json::to_text(PasswordStrength{0, false, {"a \"b\"", "c"}}), R"({"score":0,"ok":false,"feedback":["a \"b\"","c"]})");
}
