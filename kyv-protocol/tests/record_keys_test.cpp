/*
 * Runs one table of JSON texts through the readers of many record types and compares each outcome
 * with an exact message, so their strictness can be seen side by side. A case pairs a reader with
 * its text: read_outcome<T> reads the text as a T and gives back "ok" or the error message. Shared
 * fragments hold the body of a valid object without its braces, so a case can append one more key
 * before closing it. Two styles of reader appear: one refuses an unknown key and names those it
 * expected, the other passes over it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kyv_base/json_record.hpp"
#include "kyv_protocol/admin.hpp"
#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/personal_account.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/policy.hpp"
#include "record_fixtures.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::personal;
namespace json = kyv_base::json;

namespace {

using record_fixtures::kId;
using record_fixtures::kIdUpper;
using record_fixtures::read_outcome;

}  // namespace

// Unknown, repeated, null and missing keys across the record families, strict and lenient.
TEST(RecordKeys, AcrossFamilies) {
  using Reader = std::function<std::string(std::string_view)>;
  // The std::function lets readers of unrelated record types sit in one array, since
  // read_outcome<T> has the same signature whatever T is. The text is an owning std::string
  // because many cases build it by concatenation, and a view or pointer to such a temporary would
  // dangle once the table is built.
  struct Case { const char* family; Reader read; std::string text; std::string want; };
  // Holds the five required keys of an ApprovalRequest, so "{" + approval + "}" is a whole record
  // and ",..." can be added before the brace. The optional kind is left out on purpose: cases add
  // it as null or with a bad value. The first piece is wrapped in std::string because two char
  // pointers cannot be joined with +.
  const std::string approval = std::string(R"("request_id":")") + kId + R"(","artifact_id":")" + kId +
                               R"(","requester":"acc","requested_at":1,"expires_at":2)";
  // Contains domain already, so appending a second one gives the duplicate case. key_agent_url is
  // left out, which shows that it may be absent; a case below shows that it may also be null.
  const std::string overview =
      R"("org_id":"o","display_name":"O","domain":"o.example","idp_issuer":"https://i","idp_client_id":"c",)"
      R"("group_claim":"groups","verified_at":1,"admins":[{"subject":"s","added_at":1}],"keys":[])";
  // The upper-case id and key bytes show that hex is read in either case. "AB01" is only two
  // bytes, yet the record reads as "ok": the reader checks the form of the hex, not whether the
  // key fits its kind.
  const std::string key = std::string(R"("key_id":")") + kIdUpper +
                          R"(","kind":"ed25519-mldsa87-slhdsa","public_key":"AB01","status":"retired","created_at":1)";
  // Leaves out sender_email, requested_at, opened_at and view_only, and still reads as "ok".
  // Absent and null are not the same for view_only: it may be left out, but a null is refused as
  // not a boolean.
  const std::string received = std::string(R"("artifact_id":")") + kId + R"(","sender":"s","created_at":1,"state":"opened")";
  // When several keys are missing, the first in the record's order is named: "{}" read as History
  // reports sent, not received. Variant names are case-sensitive, so "Share" is not share. The
  // hint reads "`a` or `b`" for two choices and "one of" for more. An id needs 32 hex digits, so
  // "0011" fails with length 4. The PersonalIdp case with client_secret reports the absent
  // client_id, not the unknown key. Passing over an unknown key works whatever its value, such as
  // the array in "note".
  const Case cases[] = {
      {"Account", read_outcome<Account>, R"({"account":"a","email":"e","issuer":"i","created_at":5})", "ok"},
      {"Account", read_outcome<Account>, R"({"account":"a","email":"e","issuer":"i"})", "missing field `created_at`"},
      {"Account", read_outcome<Account>, R"({"account":"a","email":"e","issuer":"i","created_at":5,"name":"n"})",
       "unknown field `name`, expected one of `account`, `email`, `issuer`, `created_at`"},
      {"Account", read_outcome<Account>, R"({"account":"a","email":"e","issuer":"i","created_at":"5"})",
       "invalid type: a string, expected a signed 64-bit integer"},
      {"Account", read_outcome<Account>, R"({"account":"a","account":"b","email":"e","issuer":"i","created_at":5})",
       "duplicate field `account`"},
      {"Account", read_outcome<Account>, R"({"account":null,"email":"e","issuer":"i","created_at":5})",
       "invalid type: null, expected a string"},
      {"AccountName", read_outcome<AccountName>, "{}", "ok"},
      {"AccountName", read_outcome<AccountName>, R"({"first_name":null,"last_name":null})", "ok"},
      {"AccountName", read_outcome<AccountName>, R"({"first":"x"})",
       "unknown field `first`, expected `first_name` or `last_name`"},
      {"PersonalIdp", read_outcome<PersonalIdp>, R"({"name":"n","issuer":"i","client_id":"c"})", "ok"},
      {"PersonalIdp", read_outcome<PersonalIdp>, R"({"name":"n","issuer":"i","client_secret":"s"})",
       "missing field `client_id`"},
      {"ApprovalRequest", read_outcome<ApprovalRequest>, "{" + approval + "}", "ok"},
      {"ApprovalRequest", read_outcome<ApprovalRequest>, "{" + approval + R"(,"kind":null})", "ok"},
      {"ApprovalRequest", read_outcome<ApprovalRequest>, "{" + approval + R"(,"kind":"Share"})",
       "unknown variant `Share`, expected `open` or `share`"},
      {"ApprovalRequest", read_outcome<ApprovalRequest>,
       std::string(R"({"request_id":")") + kId + R"(","artifact_id":")" + kId + R"(","requester":"a","requested_at":1})",
       "missing field `expires_at`"},
      {"ApprovalRequest", read_outcome<ApprovalRequest>, "{" + approval + R"(,"requester":"b"})", "duplicate field `requester`"},
      {"ReceivedFile", read_outcome<ReceivedFile>, "{" + received + "}", "ok"},
      {"ReceivedFile", read_outcome<ReceivedFile>, "{" + received + R"(,"view_only":null})",
       "invalid type: null, expected a boolean"},
      {"ReceivedFile", read_outcome<ReceivedFile>, "{" + received + R"(,"extra":1})",
       "unknown field `extra`, expected one of `artifact_id`, `sender`, `sender_email`, `created_at`, `state`, "
       "`requested_at`, `opened_at`, `view_only`"},
      {"FileRules", read_outcome<FileRules>, R"({"require_approval":true,"one_time":false})", "ok"},
      {"FileRules", read_outcome<FileRules>, R"({"require_approval":true})", "missing field `one_time`"},
      {"FileRules", read_outcome<FileRules>, R"({"require_approval":true,"one_time":false,"expires_at":1.5})",
       "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
      {"RecipientStatus", read_outcome<RecipientStatus>, R"({"account":"a","state":"Opened"})",
       "unknown variant `Opened`, expected one of `not_opened`, `requested`, `approved`, `opened`, `declined`, "
       "`revoked`"},
      {"History", read_outcome<History>, R"({"sent":[],"received":[]})", "ok"},
      {"History", read_outcome<History>, "{}", "missing field `sent`"},
      {"History", read_outcome<History>, R"({"sent":null,"received":[]})", "invalid type: null, expected an array"},
      {"ShareStatus", read_outcome<ShareStatus>, std::string(R"({"artifact_id":")") + kId + R"(","state":"forbidden"})", "ok"},
      {"ShareStatus", read_outcome<ShareStatus>, R"({"artifact_id":"0011","state":"forbidden"})",
       "invalid length 4, expected 32 hex digits"},
      {"EmailCodeResponse", read_outcome<email_account::EmailCodeResponse>,
       std::string(R"({"challenge":")") + kIdUpper + R"(","expires_at":9})", "ok"},
      {"EmailCodeResponse", read_outcome<email_account::EmailCodeResponse>,
       std::string(R"({"challenge":")") + kId + R"(","expires_at":9,"code":"1"})",
       "unknown field `code`, expected `challenge` or `expires_at`"},
      {"EmailCodeResponse", read_outcome<email_account::EmailCodeResponse>, std::string(R"({"challenge":")") + kId + R"("})",
       "missing field `expires_at`"},
      {"EmailCodeResponse", read_outcome<email_account::EmailCodeResponse>,
       std::string(R"({"challenge":")") + kId + R"(","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      // Administration records skip unknown keys but keep every other rule.
      {"OrgOverview", read_outcome<admin::OrgOverview>, "{" + overview + R"(,"plan":"gold"})", "ok"},
      {"OrgOverview", read_outcome<admin::OrgOverview>, "{" + overview + R"(,"key_agent_url":null})", "ok"},
      {"OrgOverview", read_outcome<admin::OrgOverview>, "{" + overview + R"(,"domain":"x"})", "duplicate field `domain`"},
      {"OrgOverview", read_outcome<admin::OrgOverview>,
       R"({"org_id":"o","display_name":"O","domain":"o.example","idp_issuer":"https://i","idp_client_id":"c","verified_at":1,"admins":[],"keys":[]})",
       "missing field `group_claim`"},
      {"OrgOverview", read_outcome<admin::OrgOverview>,
       R"({"org_id":"o","display_name":"O","domain":"o.example","idp_issuer":"https://i","idp_client_id":"c","group_claim":"g","verified_at":1,"keys":[]})",
       "missing field `admins`"},
      {"OrgOverview", read_outcome<admin::OrgOverview>, R"({"org_id":"o","display_name":"O","domain":"o.example","idp_issuer":"https://i","idp_client_id":"c","group_claim":"g","verified_at":1,"admins":[{"subject":null,"added_at":1}],"keys":[]})",
       "invalid type: null, expected a string"},
      {"KeyDetail", read_outcome<admin::KeyDetail>, "{" + key + "}", "ok"},
      {"KeyDetail", read_outcome<admin::KeyDetail>, "{" + key + R"(,"retired_at":null,"note":[1]})", "ok"},
      {"KeyDetail", read_outcome<admin::KeyDetail>, R"({"key_id":"abcd","kind":"xwing","public_key":"","status":"active","created_at":1})",
       "invalid length 4, expected 32 hex digits"},
      {"KeyDetail", read_outcome<admin::KeyDetail>, "{" + key + R"(,"kind":"x25519"})", "duplicate field `kind`"},
      {"KeyDetail", read_outcome<admin::KeyDetail>,
       std::string(R"({"key_id":")") + kId + R"(","kind":"mldsa65","public_key":"00","status":"active","created_at":1})",
       "unknown variant `mldsa65`, expected one of `ed25519`, `x25519`, `xwing`, `ed25519-mldsa65`, `mlkem1024-p384`, "
       "`ed25519-mldsa87-slhdsa`"},
      {"KeyDetail", read_outcome<admin::KeyDetail>,
       std::string(R"({"key_id":")") + kId + R"(","kind":"xwing","public_key":"00","status":"Active","created_at":1})",
       "unknown variant `Active`, expected one of `active`, `retired`, `revoked`"},
      {"AuditEntry", read_outcome<admin::AuditEntry>, R"({"seq":1,"at":2,"event":"key_changed","hash":"h","extra":true})", "ok"},
      {"AuditEntry", read_outcome<admin::AuditEntry>, R"({"seq":1,"at":2,"event":"key_changed"})", "missing field `hash`"},
      {"AuditPage", read_outcome<admin::AuditPage>, R"({"entries":[],"chain_valid":true})", "ok"},
      {"AuditPage", read_outcome<admin::AuditPage>, R"({"entries":[],"chain_valid":null})", "invalid type: null, expected a boolean"},
      {"RegisterOrgResponse", read_outcome<admin::RegisterOrgResponse>, R"({"txt_name":"n","txt_value":"v","ttl":60})", "ok"},
      {"RegisterOrgResponse", read_outcome<admin::RegisterOrgResponse>, R"({"txt_name":"n"})", "missing field `txt_value`"},
      {"Policy", read_outcome<policy::Policy>, R"({"allow_groups":["g"],"allow_users":null})", "invalid type: null, expected an array"},
      {"Policy", read_outcome<policy::Policy>, R"({"allow_groups":["g"],"comment":"x"})",
       "unknown field `comment`, expected one of `allow_users`, `allow_groups`, `require_acr`, `max_age_secs`, "
       "`not_before`, `not_after`"},
  };
  // EXPECT lets the loop go on after a failure, so one run shows each broken case. The text is
  // printed with the family because many cases share a family name.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.family << " " << c.text;
}

