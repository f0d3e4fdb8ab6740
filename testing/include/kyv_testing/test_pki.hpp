#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1, ::1 and
// localhost, made once per test process with OpenSSL (P-256 keys, valid for a day).
#include <string>

namespace kyv_testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

const TestPki& test_pki();

// Makes every ManagedClient of this process trust the test CA (instead of the system's
// CAs). Only test programs link this; verification of peer and host name stays on.
void trust_test_ca();
// Back to the system's CAs.
void untrust_test_ca();

}  // namespace kyv_testing
