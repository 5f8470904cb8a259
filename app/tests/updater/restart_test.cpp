// The restart into an installed update through the window shell's loop: the
// core is shut down first, then the installed program runs in the same
// process with the original arguments and finds the single-instance name
// free.

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/fake_backend.hpp"
#include "support/test_support.hpp"

#include "json/codec.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string restart_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

const char* const kRestartedScript =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/restarted.txt\"\n"
    "{ printf '%s\\n' \"$@\"; dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:com.kestrun.broadcaster; } > \"$out.part\" 2>&1\n"
    "mv \"$out.part\" \"$out\"\n";

TEST(UpdateRestart, TheShellShutsTheCoreDownThenRunsTheInstalledProgramWithTheSameArguments) {
  kb_test::DisplaySession desktop;
  kb_test::FakeBackend server;
  kb_test::TempDir dir;
  const auto key = dir / "release.key";
  const auto pub = dir / "release.pub";
  ASSERT_EQ(kb_test::run_program({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", key.string()}).status, 0);
  const auto package = dir / "package";
  kb_test::write_file(package, kRestartedScript);
  ASSERT_EQ(kb_test::run_program({"minisign", "-S", "-s", key.string(), "-m", package.string(), "-t",
                                    "kestrun-broadcaster 0.5.0"}).status,
            0);
  server.script("/pkg/app", kb_test::ScriptedReply{200, kRestartedScript, "application/octet-stream"});
  server.script("/broadcaster/latest.json",
                kb_test::ScriptedReply{200, R"({"version":"0.5.0","url":")" + server.url() + R"(/pkg/app","signature":)" +
                                                kestrun_broadcaster_core::json::to_text(
                                                    kb_test::read_file(package.string() + ".minisig")) +
                                                "}"});
  const auto target = dir / "program";
  kb_test::write_file(target, "#!/bin/sh\necho old\n");

  const std::vector<std::string> argv{KB_RESTART_PROBE, server.url() + "/broadcaster/latest.json", target.string(),
                                      restart_base64(kb_test::read_file(pub)), "--minimized", "two words"};
  kb_test::ChildProcess::Options o;
  o.env = desktop.env();
  o.output = dir / "probe.out";
  kb_test::ChildProcess probe(argv, std::move(o));
  EXPECT_EQ(probe.wait(60s), 0) << kb_test::read_file(dir / "probe.out");

  const auto said = kb_test::read_file(dir / "probe.out");
  EXPECT_NE(said.find("installing update 0.5.0 (the app restarts)"), std::string::npos) << said;
  EXPECT_NE(said.find("shutting down the core"), std::string::npos) << said;
  ASSERT_TRUE(std::filesystem::exists(dir / "restarted.txt")) << said;
  const auto ran = kb_test::read_file(dir / "restarted.txt");
  EXPECT_EQ(ran.rfind(argv[1] + "\n" + argv[2] + "\n" + argv[3] + "\n--minimized\ntwo words\n", 0), 0u) << ran;
  EXPECT_NE(ran.find("boolean false"), std::string::npos) << ran;
}

}  // namespace
