#pragma once
// Registering the files a personal account sends: the signed POST /v1/me/files with the
// header region, the trailer and the file's rules. The double checks the signed request, that
// the header is one of this service's, that the signer is its sender and sealed it with the
// device key on file, and that the file is new; then the personal service keeps it with its
// rules and recipients, and a file whose rules ask for approval waits for the sender's
// decision. The answer is the file's status. Test code only.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kyv_protocol/personal_files.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

class PersonalFiles {
 public:
  struct Registered {
    std::array<std::uint8_t, 16> artifact_id{};
    std::string sender;
    std::vector<std::string> recipients;  // account ids in header order
    kyv_protocol::personal::FileRules rules;
  };

  // Installs the endpoint on `service`; both must outlive this value's use.
  PersonalFiles(ServiceDouble& service, PersonalService& personal);

  std::vector<Registered> registered() const;
  // Runs once a registration is accepted, before it is answered (for a test that changes the
  // world in between); empty: nothing.
  void on_registered(std::function<void()> hook);

  // What was registered, as JSON, and back (the personal service keeps the files themselves).
  nlohmann::json snapshot() const;
  std::expected<void, std::string> restore(const nlohmann::json& saved);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
