#pragma once
// The update endpoint, played in-process: serves a release manifest signed with a fixed
// max-form release key at GET "/manifest". Test code only.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/update.hpp"
#include "kyv_testing/test_server.hpp"

namespace kyv_testing {

// The release signing key of the tests (max form, fixed seeds).
const kyv_crypto::keys::SigningKey& release_key();
// Its fingerprint as the application builds it in: 64 lower-case hex digits.
std::string release_signer();

// An envelope over `payload` signed by `key` under the release-manifest context.
kyv_protocol::update::SignedReleaseManifest sign_release(std::string_view payload,
                                                         const kyv_crypto::keys::SigningKey& key = release_key());

// A package entry that passes the manifest's checks.
kyv_protocol::update::PlatformRelease sample_package(std::string url = "https://downloads.example/kyv.tar.gz");

// The JSON text of a manifest of this product: "v" 1, the version, a fixed release time,
// notes when given, and the packages by platform key.
std::string release_manifest_json(std::string_view version,
                                  const std::map<std::string, kyv_protocol::update::PlatformRelease>& platforms,
                                  std::optional<std::string> notes = std::nullopt);

class UpdateDouble {
 public:
  // `port` is taken when free (0: chosen by the system).
  explicit UpdateDouble(TestServer::Mode mode = TestServer::Mode::Plain, std::uint16_t port = 0);

  // Signs the manifest text with the release key and serves the envelope from now on.
  void publish(std::string_view manifest_json);
  // Serves this envelope as it is.
  void publish(const kyv_protocol::update::SignedReleaseManifest& envelope);
  // Answers every request with this status and body instead (404: no update offered).
  void answer(int status, std::string body, std::string content_type = "application/json");

  // The update address of the double.
  std::string base_url() const { return server_.base_url(); }
  TestServer& server() { return server_; }

 private:
  Reply reply() const;

  TestServer server_;
  mutable std::mutex mu_;
  Reply reply_;
};

}  // namespace kyv_testing
