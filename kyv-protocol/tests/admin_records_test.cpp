/*
 * Pins the JSON form of the admin interface records by comparing whole strings, so a renamed key,
 * a changed key order or a missing null makes a test fail. The overview, the audit page and the
 * registration answer are parsed from text, and the first two are then written back. The request
 * bodies go one way only, from values built in code to text. A last loop ties the key kind names
 * to the numeric codes and the signing rule of the registry.
 */
#include <gtest/gtest.h>

#include "kyv_base/json_record.hpp"
#include "kyv_protocol/admin.hpp"

using namespace kyv_protocol::admin;
namespace json = kyv_base::json;

TEST(AdminRecords, OverviewToTheInterface) {
  // Unknown keys are dropped, absent values written as null, hex in lower case.
  auto o = json::read_text<OrgOverview>(
      R"({"org_id":"acme","display_name":"Acme","domain":"acme.example","idp_issuer":"https://id.acme.example",)"
      R"("idp_client_id":"kyv","group_claim":"groups","verified_at":1700000000,"plan":"gold",)"
      R"("admins":[{"subject":"alice","added_at":1700000001}],)"
      R"("keys":[{"key_id":"00112233445566778899AABBCCDDEEFF","kind":"mlkem1024-p384","public_key":"DEADbeef",)"
      R"("status":"revoked","created_at":5,"revoked_at":9}]})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->key_agent_url);
  ASSERT_EQ(o->keys.size(), 1u);
  EXPECT_EQ(o->keys[0].kind, KeyKindWire::MlKem1024P384);
  EXPECT_EQ(o->keys[0].status, KeyStatus::Revoked);
  EXPECT_EQ(o->keys[0].public_key, (kyv_base::Bytes{0xde, 0xad, 0xbe, 0xef}));
  // The input has a plan key but neither key_agent_url nor retired_at. The output loses the first
  // and gains the other two as null, each at its fixed place in the record.
  EXPECT_EQ(json::to_text(*o),
            R"({"org_id":"acme","display_name":"Acme","domain":"acme.example","idp_issuer":"https://id.acme.example",)"
            R"("idp_client_id":"kyv","group_claim":"groups","key_agent_url":null,"verified_at":1700000000,)"
            R"("admins":[{"subject":"alice","added_at":1700000001}],)"
            R"("keys":[{"key_id":"00112233445566778899aabbccddeeff","kind":"mlkem1024-p384","public_key":"deadbeef",)"
            R"("status":"revoked","created_at":5,"retired_at":null,"revoked_at":9}]})");

  // The first entry carries four keys, so its four missing ones come back as null between event
  // and hash. The second has all eight and must come back unchanged.
  auto page = json::read_text<AuditPage>(
      R"({"entries":[{"seq":7,"at":8,"event":"admin_added","hash":"ab"},)"
      R"({"seq":6,"at":5,"event":"decryption_authorized","subject":"bob","artifact_id":"f1","txn":"t","reason":"ok","hash":"cd"}],)"
      R"("chain_valid":false})");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(json::to_text(*page),
            R"({"entries":[{"seq":7,"at":8,"event":"admin_added","subject":null,"artifact_id":null,"txn":null,"reason":null,"hash":"ab"},)"
            R"({"seq":6,"at":5,"event":"decryption_authorized","subject":"bob","artifact_id":"f1","txn":"t","reason":"ok","hash":"cd"}],)"
            R"("chain_valid":false})");
}

TEST(AdminRecords, RequestBodies) {
  EXPECT_EQ(json::to_text(RegisterOrgRequest{"acme", "Acme", "acme.example", "https://i", "kyv", std::nullopt, std::nullopt}),
            R"({"org_id":"acme","display_name":"Acme","domain":"acme.example","idp_issuer":"https://i",)"
            R"("idp_client_id":"kyv","group_claim":null,"key_agent_url":null})");
  EXPECT_EQ(json::to_text(RegisterOrgRequest{"a", "A", "d", "i", "c", "groups", "https://agent"}),
            R"({"org_id":"a","display_name":"A","domain":"d","idp_issuer":"i","idp_client_id":"c","group_claim":"groups","key_agent_url":"https://agent"})");
  // Removal is a flag of its own: key_agent_url is null in this case and in the next, so null
  // alone could not tell the two apart.
  EXPECT_EQ(json::to_text(UpdateOrgRequest{std::nullopt, std::nullopt, true}),
            R"({"display_name":null,"key_agent_url":null,"remove_key_agent":true})");
  EXPECT_EQ(json::to_text(UpdateOrgRequest{"New", std::nullopt, false}),
            R"({"display_name":"New","key_agent_url":null,"remove_key_agent":false})");
  // The byte 0x0C must give 0c, with its leading zero, and an empty key in the next case gives an
  // empty string, not null.
  EXPECT_EQ(json::to_text(PutKeyRequest{KeyKindWire::Ed25519MlDsa87SlhDsa, {0xAB, 0x0C}, KeyStatus::Retired}),
            R"({"kind":"ed25519-mldsa87-slhdsa","public_key":"ab0c","status":"retired"})");
  EXPECT_EQ(json::to_text(PutKeyRequest{KeyKindWire::X25519, {}, KeyStatus::Active}),
            R"({"kind":"x25519","public_key":"","status":"active"})");
  EXPECT_EQ(json::to_text(AddAdminRequest{"sub|1"}), R"({"subject":"sub|1"})");
  EXPECT_EQ(json::to_text(VerifyOrgRequest{"tok"}), R"({"id_token":"tok"})");
  // The keys arrive in the opposite order to the members, so a reader going by position would swap
  // the two strings.
  auto txt = json::read_text<RegisterOrgResponse>(R"({"txt_value":"v=1","txt_name":"_kyv.acme.example"})");
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, (RegisterOrgResponse{"_kyv.acme.example", "v=1"}));
  // Every kind name maps to its key kind code.
  for (std::uint8_t c = 0; c < 6; ++c) {
    // The cast relies on the enumerators having the registry's codes as their values, 0 to 5. A
    // kind added later stays untested until the loop bound grows with it.
    const auto kind = static_cast<KeyKindWire>(c);
    auto back = json::read_text<KeyKindWire>("\"" + std::string(json::enum_name(kind)) + "\"");
    ASSERT_TRUE(back);
    EXPECT_EQ(kyv_protocol::registry::code(*back), c);
    // Comparing with the condition checks both directions: 0, 3 and 5 must sign, while 1, 2 and 4
    // must not.
    EXPECT_EQ(kyv_protocol::registry::is_signing(kind), c == 0 || c == 3 || c == 5);
  }
}
