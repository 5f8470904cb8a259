/*
 * Checks how start-up settings and facts about the machine are derived from raw text. One group
 * sets environment variables around a call that merges them over the caller's options. The others
 * mostly feed host names, directories, system descriptions and os-release text to functions that
 * take them as arguments, so the results don't depend on the machine running the tests. A few
 * closing checks call the variants that read the real system and assert only what holds on a Linux
 * host.
 */
#include "api/options.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace api = kestrun_broadcaster_core::api;
namespace platform = kestrun_broadcaster_core::platform;
namespace fs = std::filesystem;

namespace {

using Var = std::optional<std::string>;

// Every text field gets a distinct value, so a field that was lost or swapped on the way through
// resolve_options shows up in the comparison.
api::CoreOptions caller_options() {
  api::CoreOptions o;
  o.backend_url = "https://built.in/";
  o.data_dir = "/data";
  o.app_version = "1.2.3";
  o.os_label = "linux test";
  o.device_name = "studio";
  return o;
}

}  // namespace

TEST(ResolveOptions, EnvironmentTable) {
  struct Case {
    std::string name;
    // The three variables in the order URL, dev inputs, extra CA; nullopt means unset, which is a
    // different case from an empty string.
    Var url, dev, ca;
    std::string caller_url;
    bool caller_dev;
    // Expected:
    std::string backend_url;
    bool dev_inputs;
    std::optional<fs::path> extra_ca;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"nothing set", none, none, none, "https://built.in/", false, "https://built.in", false, none},
      {"url with blanks and a slash", " \thttps://api.test/ \n", none, none, "https://built.in/", false,
       "https://api.test", false, none},
      {"url of blanks only keeps the caller's", "   ", none, none, "https://built.in//", false, "https://built.in",
       false, none},
      {"url empty", "", none, none, "https://built.in", false, "https://built.in", false, none},
      {"url with unicode blanks", "\u00a0https://api.test//\u3000", none, none, "x", false, "https://api.test", false,
       none},
      {"url not valid utf-8 is unset", std::string("https://\xff\xfe/"), none, none, "https://built.in/", false,
       "https://built.in", false, none},
      {"caller url ending in two slashes", none, none, none, "https://a.b//", false, "https://a.b", false, none},
      {"caller url of slashes only", none, none, none, " /// ", false, "", false, none},
      {"blank before removed slashes stays", none, none, none, "https://a.b /", false, "https://a.b ", false, none},
      {"dev 1", none, "1", none, "u", false, "u", true, none},
      {"dev TRUE", none, "TRUE", none, "u", false, "u", true, none},
      {"dev True", none, "True", none, "u", false, "u", true, none},
      {"dev 1 with blanks", none, "  1 ", none, "u", false, "u", true, none},
      {"dev yes", none, "yes", none, "u", false, "u", false, none},
      {"dev on", none, "on", none, "u", false, "u", false, none},
      {"dev 0", none, "0", none, "u", false, "u", false, none},
      {"dev false", none, "false", none, "u", false, "u", false, none},
      {"dev 11", none, "11", none, "u", false, "u", false, none},
      {"dev truee", none, "truee", none, "u", false, "u", false, none},
      {"dev false never turns it off", none, "false", none, "u", true, "u", true, none},
      {"ca path", none, none, " /etc/ca.pem ", "u", false, "u", false, fs::path("/etc/ca.pem")},
      {"ca blank", none, none, " \t ", "u", false, "u", false, none},
      {"all three", "http://127.0.0.1:9/", "true", "ca.pem", "u", false, "http://127.0.0.1:9", true,
       fs::path("ca.pem")},
  };

  for (const auto& c : cases) {
    // All three variables are overridden in each round, even when unset is wanted, so values from
    // the developer's own shell cannot change a row.
    kb_test::EnvOverride url(std::string(api::kBackendUrlVar), c.url);
    kb_test::EnvOverride dev(std::string(api::kDevInputsVar), c.dev);
    kb_test::EnvOverride ca(std::string(api::kExtraCaVar), c.ca);
    api::CoreOptions in = caller_options();
    in.backend_url = c.caller_url;
    in.dev_inputs = c.caller_dev;
    const api::CoreOptions out = api::resolve_options(in);
    EXPECT_EQ(out.backend_url, c.backend_url) << c.name;
    EXPECT_EQ(out.dev_inputs, c.dev_inputs) << c.name;
    EXPECT_EQ(out.extra_ca, c.extra_ca) << c.name;
    // The rest passes through unchanged.
    EXPECT_EQ(out.data_dir, fs::path("/data")) << c.name;
    EXPECT_EQ(out.app_version, "1.2.3") << c.name;
    EXPECT_EQ(out.os_label, "linux test") << c.name;
    EXPECT_EQ(out.device_name, "studio") << c.name;
  }
}

TEST(ResolveOptions, CallersExtraCaStaysWhenTheVariableIsUnset) {
  // Pinned to unset because a value in the surrounding environment would replace the caller's
  // path. The other two variables don't matter, since only extra_ca is compared.
  kb_test::EnvOverride ca(std::string(api::kExtraCaVar), std::nullopt);
  api::CoreOptions in = caller_options();
  in.extra_ca = fs::path("/mine.pem");
  EXPECT_EQ(api::resolve_options(in).extra_ca, fs::path("/mine.pem"));
}

TEST(PlatformFacts, DeviceNameFromHostName) {
  struct Case {
    std::string host;
    std::string name;
  };
  // A name that is empty after trimming becomes "unknown", and an invalid byte becomes the
  // replacement character. The literal with \xff is split in two because a hex escape takes in
  // every hex digit that follows, so "cd" would otherwise become part of it.
  const Case cases[] = {
      {"studio-1", "studio-1"},
      {"  studio \n", "studio"},
      {"   ", "unknown"},
      {"", "unknown"},
      {"\u2003\u00a0", "unknown"},
      {std::string("ab\xff" "cd"), "ab\uFFFDcd"},
      {"estúdio", "estúdio"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::device_name_from(c.host), c.name) << c.host;
  // The real host name differs between machines, but the "unknown" fallback means the result must
  // never be empty.
  EXPECT_FALSE(platform::device_name().empty());
}

TEST(PlatformFacts, DataDirectory) {
  using P = fs::path;
  const P id(platform::kAppIdentifier);
  // An absolute XDG directory wins. A relative, empty or absent one is ignored in favour of
  // .local/share under the home directory, and without a home the current directory is the base.
  EXPECT_EQ(platform::data_dir_from("/xdg", P("/home/u")), P("/xdg") / id);
  EXPECT_EQ(platform::data_dir_from("relative/xdg", P("/home/u")), P("/home/u/.local/share") / id);
  EXPECT_EQ(platform::data_dir_from("", P("/home/u")), P("/home/u/.local/share") / id);
  EXPECT_EQ(platform::data_dir_from(std::nullopt, P("/home/u")), P("/home/u/.local/share") / id);
  EXPECT_EQ(platform::data_dir_from(std::nullopt, std::nullopt), P(".") / id);
  EXPECT_EQ(platform::data_dir_from("/xdg", std::nullopt), P("/xdg") / id);

  {
    // The same rule through the real environment: the relative value is skipped and HOME decides.
    kb_test::EnvOverride xdg("XDG_DATA_HOME", "rel/path");
    kb_test::EnvOverride home("HOME", "/tmp/kb-home");
    EXPECT_EQ(platform::default_data_dir(), P("/tmp/kb-home/.local/share") / id);
  }
  {
    // HOME is not overridden here because an absolute XDG_DATA_HOME is enough.
    kb_test::EnvOverride xdg("XDG_DATA_HOME", "/tmp/kb-xdg");
    EXPECT_EQ(platform::default_data_dir(), P("/tmp/kb-xdg") / id);
  }
}

TEST(PlatformFacts, OsLabel) {
  using I = platform::OsInfo;
  struct Case {
    I info;
    std::string label;
  };
  // Linux names are lowercased, lose the word Linux or GNU/Linux and have repeated spaces
  // collapsed, so "Linux" alone leaves just the family. macOS drops the patch number and a zero
  // minor: 14.2.1 gives 14.2 and 14.0.3 gives 14. Windows 11 is told from 10 by the third number,
  // starting at 22000; a custom version text has no such number and reads as 10, even when it says
  // "11".
  const Case cases[] = {
      {{I::Family::Linux, "Ubuntu", I::Semantic{24, 4, 0}}, "linux ubuntu 24.4.0"},
      {{I::Family::Linux, "Arch Linux", I::Rolling{}}, "linux arch"},
      {{I::Family::Linux, "Linux Mint", I::Semantic{21, 3, 0}}, "linux mint 21.3.0"},
      {{I::Family::Linux, "Debian GNU/Linux", I::Semantic{12, 0, 0}}, "linux debian 12.0.0"},
      {{I::Family::Linux, "Linux", I::Unknown{}}, "linux"},
      {{I::Family::Linux, "openSUSE  Tumbleweed", I::Custom{"20240101a"}}, "linux opensuse tumbleweed 20240101a"},
      {{I::Family::Linux, "Fedora Linux", I::Custom{""}}, "linux fedora"},
      {{I::Family::MacOs, "Mac OS", I::Semantic{14, 2, 1}}, "macos 14.2"},
      {{I::Family::MacOs, "Mac OS", I::Semantic{14, 0, 3}}, "macos 14"},
      {{I::Family::MacOs, "Mac OS", I::Custom{"Sonoma"}}, "macos Sonoma"},
      {{I::Family::Windows, "Windows", I::Semantic{10, 0, 21999}}, "windows 10"},
      {{I::Family::Windows, "Windows", I::Semantic{10, 0, 22000}}, "windows 11"},
      {{I::Family::Windows, "Windows", I::Custom{"11"}}, "windows 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::os_label_from(c.info), c.label) << c.info.type_name;

  const std::string here = platform::os_label();
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows
  // depends on the distribution.
  EXPECT_EQ(here.rfind("linux", 0), 0u) << here;
}

TEST(PlatformFacts, OsReleaseProbe) {
  struct Case {
    std::string_view content;
    std::string label;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "linux debian 12.0.0"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n", "linux ubuntu 24.4.0"},
      {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\nID=arch\n", "linux arch"},
      {"NAME='Linux Mint'\nVERSION_ID=21.3\n", "linux mint 21.3.0"},
      {"# comment\nNAME=\"Fedora Linux\"\nVERSION_ID=40\n", "linux fedora 40.0.0"},
      {"NAME=Gentoo\nVERSION_ID=2.15.0.1\n", "linux gentoo 2.15.0.1"},
      {"NAME=\"Void\"\n", "linux void"},
      {"", "linux"},
  };
  // Runs the parser and the label builder together, so a failing row can come from either step.
  for (const auto& c : cases)
    EXPECT_EQ(platform::os_label_from(platform::os_info_from_os_release(c.content)), c.label) << c.content;
}
