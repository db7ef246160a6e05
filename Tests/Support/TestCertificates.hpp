#pragma once

#include <string>
#include <vector>

namespace trov::test {

// A certificate and its private key, both PEM, as a TLS server serves them.
struct TestIdentity {
  std::string certificatePem;  // the leaf (then any chain)
  std::string privateKeyPem;
};

enum class Validity { current, expired, notYetValid };

// A certificate authority made when the test starts (EC P-256, SHA-256).
// Give certificatePem() to the client under test as its only trust anchor.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Trov Test CA");

  // One authority for the whole test binary, made on first use.
  static const TestCertificateAuthority& shared();

  const std::string& certificatePem() const { return identity_.certificatePem; }

  // A server certificate for the names (DNS names, or IPv4/IPv6 addresses,
  // which become IP entries), signed by this authority.
  TestIdentity issue(const std::vector<std::string>& names,
                     Validity validity = Validity::current) const;

  // A server certificate for the names that signs itself.
  static TestIdentity selfSigned(const std::vector<std::string>& names);

 private:
  TestIdentity identity_;
};

}  // namespace trov::test
