#pragma once
// A certificate authority made at test time (OpenSSL 3, no openssl program needed): a
// self-signed CA and a server certificate for "localhost" (subjectAltName DNS:localhost and
// IP:127.0.0.1, and any extra DNS names asked for) signed by it. EC P-256 keys, valid from an
// hour ago for two days.
// For a "wrong CA is refused" test, make a second TestCa in another folder.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TestCa {
 public:
  // Writes ca.pem, cert.pem and key.pem (unencrypted) into `folder`, creating it if needed.
  // Throws std::runtime_error on failure.
  explicit TestCa(std::filesystem::path folder);
  // The server certificate also carries these DNS names (test names reached through a proxy).
  TestCa(std::filesystem::path folder, const std::vector<std::string>& extra_names);

  const std::filesystem::path& ca_cert_path() const { return ca_cert_; }
  const std::filesystem::path& cert_path() const { return cert_; }  // the server's
  const std::filesystem::path& key_path() const { return key_; }    // the server's

 private:
  std::filesystem::path ca_cert_, cert_, key_;
};

}  // namespace testsupport
