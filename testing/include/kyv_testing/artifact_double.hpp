#pragma once
// Artifact registration on the service double: POST /v1/artifacts with a bearer ID token of
// the sender organisation's provider and a body of exactly the header region and the
// trailer. It checks the token, that the header is one of this service's, that its sender
// is a published organisation whose active signing key sealed it, and keeps what it
// accepted. Test code only.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

class ArtifactRegistry {
 public:
  struct Registered {
    std::array<std::uint8_t, 16> artifact_id{};
    std::string sender_org;
    std::string subject;  // of the bearer token
  };

  // Installs the endpoint on `service` (which must outlive this value's use).
  explicit ArtifactRegistry(ServiceDouble& service);

  std::vector<Registered> registered() const;

  // What was registered, as JSON, and back.
  nlohmann::json snapshot() const;
  std::expected<void, std::string> restore(const nlohmann::json& saved);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
