// A throwaway certificate authority and a server certificate for 127.0.0.1,
// made with the openssl tool in a test's own folder, so that a test can serve
// HTTPS that only a client given this CA file trusts.
#pragma once

#include <filesystem>

namespace qx::test {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM: the CA a test client is given
  std::filesystem::path server_cert;  // PEM: for 127.0.0.1, signed by the CA
  std::filesystem::path server_key;   // PEM: the server's key
};

// Writes a fresh CA and server key pair under `dir` (created when missing).
// Throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace qx::test
