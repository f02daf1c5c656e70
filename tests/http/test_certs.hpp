#pragma once

#include <string>

namespace qel::testing {

// A small certificate hierarchy made afresh for TLS tests: one certification authority that
// signed a server certificate (valid for the IP address 127.0.0.1) and a client certificate.
// All texts are PEM; keys are unencrypted EC P-256 keys.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  // A key that belongs to none of the certificates.
  std::string stray_key;
};

// Builds the hierarchy; fails the current test on an OpenSSL error.
TestPki MakeTestPki();

}  // namespace qel::testing
