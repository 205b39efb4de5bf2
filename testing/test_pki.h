// Certificates for tests of TLS trust, made at run time (EC P-256, valid for a week):
// a certificate authority and server certificates it signs, all PEM.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_pki {

// A server certificate, its key and the authority that signed it. The certificate
// names `dns_names` and, when `loopback_ip`, the address 127.0.0.1.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// One authority for several server certificates.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  const std::string& pem() const { return pem_; }
  TestPki Issue(const std::vector<std::string>& dns_names, bool loopback_ip);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string pem_;
};

// A server certificate from an authority of its own.
TestPki MakeTestPki(const std::vector<std::string>& dns_names, bool loopback_ip);

}  // namespace testing_pki
