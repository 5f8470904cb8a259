#pragma once
// A throw-away certificate authority for tests that speak TLS: a CA made in
// memory when the object is built, server certificates for chosen DNS names
// and IP addresses, and every piece written as a PEM file into a temporary
// folder that goes with the object. Nothing is ever trusted outside the test
// that names these files.

#include "support/test_support.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kb_test {

struct IssuedCert {
  std::filesystem::path cert_file;      // the server certificate alone (PEM)
  std::filesystem::path key_file;       // its private key alone (PEM, unencrypted)
  std::filesystem::path combined_file;  // certificate, then key, in one file (what icecast2 reads)
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
public:
  // RSA keys for servers that limit their cipher choice to RSA ones; EC (P-256)
  // keys are made much faster.
  enum class KeyType { Ec, Rsa };

  explicit TestCa(std::string common_name = "Kestrun Test CA", KeyType key_type = KeyType::Ec);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate signed by this CA, valid from a day ago for a year,
  // for `names`: each a DNS name or an IPv4/IPv6 literal (put in the subject
  // alternative names as such); the first is also the common name. `stem`
  // names its files ("{stem}.crt", "{stem}.key", "{stem}.pem").
  IssuedCert issue(const std::vector<std::string>& names, const std::string& stem = "server");

  // The CA's own certificate (PEM), its file, and the folder of every file.
  const std::string& cert_pem() const { return cert_pem_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  struct Impl;

private:
  TempDir dir_;
  KeyType key_type_;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
  std::filesystem::path cert_file_;
};

}  // namespace kb_test
