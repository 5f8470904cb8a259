#pragma once
// Debian's icecast2, started for a test from a configuration written into a
// temporary folder, every socket on 127.0.0.1 at ports free when it starts:
//
//   plain_port()      plain HTTP; plain_port() + 1 is left free (nothing there)
//   tls_port()        TLS, with a certificate of its own throw-away CA for
//                     "localhost" and 127.0.0.1 (trust `ca().cert_file()`)
//   shoutcast_port()  a listener whose port + 1 takes SHOUTcast v1 sources
//                     for the mount `kShoutcastMount`
//
// It runs in the foreground under ChildProcess, so a crashed test leaves no
// server behind, and can be stopped and started again on the same ports.
// Icecast refuses to run as root: it drops to nobody, and its folder is
// writable for that user.

#include "support/child_process.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kb_test {

class IcecastServer {
public:
  static constexpr const char* kShoutcastMount = "/shout";

  struct Options {
    std::string source_password = "hackme";
    int max_sources = 4;  // the server-wide source limit
  };

  IcecastServer() : IcecastServer(Options{}) {}
  explicit IcecastServer(Options options);
  ~IcecastServer();
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  std::uint16_t plain_port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t shoutcast_port() const { return shoutcast_port_; }
  const Options& options() const { return options_; }
  const TestCa& ca() const { return ca_; }

  // Stops the server (idempotent) and starts it again on the same ports;
  // start() throws when it does not answer within 25 s (a server that ends
  // by itself is tried again, three times in all).
  void stop();
  void start();
  bool running() const { return static_cast<bool>(child_); }

  // The server's error log so far, for a failing test's message.
  std::string error_log() const;

private:
  Options options_;
  TempDir dir_;
  TestCa ca_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t shoutcast_port_ = 0;
  std::filesystem::path config_;
  std::string location_;  // names this server on its status page
  std::unique_ptr<ChildProcess> child_;

  void write_config();
};

}  // namespace kb_test
