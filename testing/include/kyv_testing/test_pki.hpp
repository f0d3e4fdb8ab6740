#pragma once
// A throw-away certificate authority, a server certificate for 127.0.0.1, ::1 and localhost,
// and one for another host only, made once per test process with OpenSSL (P-256 keys, valid
// for a day).
#include <string>
#include "kyv_protocol/client.hpp"

namespace kyv_testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string other_host_cert_pem;  // names other.example alone
  std::string other_host_key_pem;
};

const TestPki& test_pki();

// The trust option that makes a ManagedClient trust the test CA (instead of the system's
// CAs). Verification of peer and host name stays on.
kyv_protocol::client::TlsTrust test_ca_trust();

}  // namespace kyv_testing
