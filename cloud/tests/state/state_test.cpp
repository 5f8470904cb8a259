/*
 * These tests pin down how the cloud link record is read from and written to disk. Records built
 * by the helpers go through StateFile::save and come back through util::read_json under the same
 * byte limit, so both directions are held to one format. Around that round trip the tests check
 * what is left on disk: permissions, leftover temporary files, and the old contents after a
 * refused or failed save. The closing test calls the private JSON writer directly with a map of
 * texts.
 */
#include "secrets/token_store.hpp"
#include "state/state_file.hpp"
#include "support/fs_seam.hpp"
#include "support/test_support.hpp"
#include "util/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace util = kestrun_broadcaster_core::util;
namespace fs = std::filesystem;
using kestrun_broadcaster_cloud::secrets::kMaxSecretsFileBytes;
using kestrun_broadcaster_cloud::state::kMaxLinkFileBytes;
using kestrun_broadcaster_cloud::state::LinkFile;
using kestrun_broadcaster_cloud::state::Persisted;
using kestrun_broadcaster_cloud::state::StateFile;

namespace {

// Every field differs from its default, so a dropped field shows up in a comparison. The second id
// contains quotes, which makes each round trip exercise escaping. The golden file holds this exact
// record, so changing a value here means changing that file too.
LinkFile linked_file() {
  LinkFile f;
  f.state = Persisted::Linked;
  f.device_id = "dev-42";
  f.email = "dj@example.test";
  f.linked_at = "2024-03-05T07:08:09Z";
  f.executed = {"cmd-1", "cmd-\"2\""};
  return f;
}

// Goes through a real file, so opening and the size limit take part as well. An empty result
// stands for any refusal; the reason is not reported.
std::optional<LinkFile> read_text(const std::string& text) {
  kb_test::TempDir dir;
  kb_test::write_file(dir / "cloud.json", text);
  return util::read_json<LinkFile>(dir / "cloud.json", kMaxLinkFileBytes);
}

// Uses lstat, so a symbolic link reports its own type and not that of its target. If the call
// fails, the expectation records it and the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// The temporary name of a write to `target` from this process.
fs::path temp_of(const fs::path& target) {
  // For data/cloud.json in process 123 this gives data/.cloud.json.123.tmp. It must match the name
  // the writer picks, or files planted there would not be in the writer's way.
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
}

}  // namespace

TEST(LinkFileRead, Table) {
  LinkFile unlinked_with_ids;
  unlinked_with_ids.executed = {"a"};
  LinkFile revoked_only;
  revoked_only.state = Persisted::Revoked;
  // A linked record with no id, email or time is still accepted: the reader does not tie those
  // fields to the state.
  LinkFile nulls;
  nulls.state = Persisted::Linked;

  struct Case {
    const char* text;
    std::optional<LinkFile> expected;
  };
  // Accepted texts come first, then refused ones. Null is fine for the three optional texts but
  // not for "state" or "executed", although both may be left out. State names are case-sensitive,
  // and a repeated key is refused even when both values agree.
  const std::vector<Case> cases = {
      {R"({"state":"linked","device_id":"dev-42","email":"dj@example.test",)"
       R"("linked_at":"2024-03-05T07:08:09Z","executed":["cmd-1","cmd-\"2\""]})",
       linked_file()},
      {"{}", LinkFile{}},
      {R"({"executed":["a"]})", unlinked_with_ids},  // no "state": unlinked
      {R"({"state":"revoked"})", revoked_only},      // no "executed": empty
      {R"({"state":"linked","device_id":null,"email":null,"linked_at":null,"executed":[]})", nulls},
      {R"({"state":"revoked","other":{"x":[1,2]}})", revoked_only},  // other keys skipped
      {"\r\n\t {\"state\":\"revoked\"} \n\t\r", revoked_only},
      {R"({"state":"Linked"})", std::nullopt},
      {R"({"state":"LINKED"})", std::nullopt},
      {R"({"state":"paused"})", std::nullopt},
      {R"({"state":{"linked":null}})", std::nullopt},
      {R"({"state":null})", std::nullopt},
      {R"({"state":1})", std::nullopt},
      {R"({"executed":null})", std::nullopt},
      {R"({"executed":"cmd-1"})", std::nullopt},
      {R"({"executed":[1]})", std::nullopt},
      {R"({"executed":["a",null]})", std::nullopt},
      {R"({"device_id":5})", std::nullopt},
      {R"({"email":true})", std::nullopt},
      {R"({"linked_at":[]})", std::nullopt},
      {R"({"state":"linked","state":"linked"})", std::nullopt},
      {R"({"executed":[],"executed":[]})", std::nullopt},
      {R"({"email":null,"email":"a"})", std::nullopt},
      {R"({"state":"revoked"} x)", std::nullopt},
      {R"({"state":"revoked"}{})", std::nullopt},
      {R"(["linked",null,null,null,[]])", std::nullopt},
      {"null", std::nullopt},
      {R"("linked")", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {R"({"state":"linked")", std::nullopt},
  };
  // The text is printed on a mismatch to identify the row, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(read_text(c.text), c.expected) << c.text;
}

TEST(LinkFileRead, MissingOrNoFileIsAbsent) {
  kb_test::TempDir dir;
  EXPECT_EQ(util::read_json<LinkFile>(dir / "cloud.json", kMaxLinkFileBytes), std::nullopt);
  // A directory under the file's name has to give the same empty result as no file at all.
  fs::create_directory(dir / "cloud.json");
  EXPECT_EQ(util::read_json<LinkFile>(dir / "cloud.json", kMaxLinkFileBytes), std::nullopt);
}

namespace {

// A linked record whose file is `bytes` long: one executed id, filled up.
LinkFile link_file_of_size(std::size_t bytes) {
  LinkFile f = linked_file();
  f.executed = {""};
  // Measured with one empty id in place, so the quotes and brackets around it are already counted.
  // Each 'c' needs no escaping and adds exactly one byte: with a frame of 200, a 1000-byte file
  // needs 800 of them. `bytes` must not be below the frame, since the unsigned subtraction would
  // wrap.
  const std::size_t frame = kestrun_broadcaster_core::json::to_pretty(f).size();
  f.executed[0] = std::string(bytes - frame, 'c');
  return f;
}

}  // namespace

TEST(LinkFileRead, AFileOverTheLimitIsAbsent) {
  kb_test::TempDir dir;
  const LinkFile full = link_file_of_size(kMaxLinkFileBytes);
  kb_test::write_file(dir / "cloud.json", kestrun_broadcaster_core::json::to_pretty(full));
  EXPECT_EQ(util::read_json<LinkFile>(dir / "cloud.json", kMaxLinkFileBytes), full);
  // Trailing whitespace is valid JSON, so only the one extra byte can cause the refusal.
  kb_test::write_file(dir / "cloud.json", kestrun_broadcaster_core::json::to_pretty(full) + " ");
  EXPECT_EQ(util::read_json<LinkFile>(dir / "cloud.json", kMaxLinkFileBytes), std::nullopt);
}

TEST(LinkFileWrite, ARecordOverTheReadLimitIsNotWrittenAndTheFileStays) {
  kb_test::TempDir dir;
  kb_test::CapturedLog log;
  const StateFile file{dir / "cloud.json"};
  // The limit itself is written, and read back.
  const LinkFile full = link_file_of_size(kMaxLinkFileBytes);
  ASSERT_TRUE(file.save(full));
  EXPECT_EQ(fs::file_size(file.path), kMaxLinkFileBytes);
  EXPECT_EQ(util::read_json<LinkFile>(file.path, kMaxLinkFileBytes), full);
  EXPECT_TRUE(log.lines().empty()) << log.all_text().substr(0, 2000);

  // Puts a small record in place first, so that the comparison below can tell a kept file from a
  // replaced one.
  ASSERT_TRUE(file.save(linked_file()));
  const std::string before = kb_test::read_file(file.path);
  auto r = file.save(link_file_of_size(kMaxLinkFileBytes + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "writing " + file.path.string() + ": " +
                           std::make_error_code(std::errc::file_too_large).message());
  EXPECT_EQ(kb_test::read_file(file.path), before);
  EXPECT_EQ(kb_test::names_in(dir.path()), std::vector<std::string>{"cloud.json"});
  const auto lines = log.lines();
  // Has to stop the test on a mismatch, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u) << log.all_text().substr(0, 2000);
  EXPECT_EQ(lines[0].level, "error");
  // The limit is spelled out in digits here, so this text depends on the value of
  // kMaxLinkFileBytes.
  EXPECT_EQ(lines[0].message, "cloud link state not written: over the 4194304 bytes its reader accepts; the file on "
                              "disk is kept path=" +
                                  file.path.string());
}

TEST(LinkFileWrite, PrettyFormGolden) {
  kb_test::TempDir dir;
  const StateFile file{dir / "cloud.json"};
  ASSERT_TRUE(file.save(linked_file()));
  const std::string written = kb_test::read_file(file.path);
  EXPECT_GOLDEN("cloud_link_file.json", written);
  EXPECT_EQ(util::read_json<LinkFile>(file.path, kMaxLinkFileBytes), linked_file());

  // Absent values are written as null and an empty list as []: no member is ever left out.
  ASSERT_TRUE(file.save(LinkFile{}));
  // The exact text also fixes the member order, the two-space indent and the absence of a final
  // newline.
  EXPECT_EQ(kb_test::read_file(file.path),
            "{\n  \"state\": \"unlinked\",\n  \"device_id\": null,\n  \"email\": null,\n  \"linked_at\": null,\n"
            "  \"executed\": []\n}");
}

TEST(LinkFileWrite, UnknownMembersAreLostAtTheNextSave) {
  kb_test::TempDir dir;
  const StateFile file{dir / "cloud.json"};
  // The reader skips "future" and LinkFile has no place to hold it, so loading and saving drops
  // it.
  kb_test::write_file(file.path, R"({"state":"revoked","future":1})");
  auto read = util::read_json<LinkFile>(file.path, kMaxLinkFileBytes);
  ASSERT_TRUE(read);
  ASSERT_TRUE(file.save(*read));
  EXPECT_EQ(kb_test::read_file(file.path).find("future"), std::string::npos);
}

TEST(LinkFileWrite, CreatesAMissingDataDirectory) {
  kb_test::TempDir dir;
  const StateFile file{dir / "a" / "b" / "cloud.json"};
  ASSERT_TRUE(file.save(linked_file()));
  EXPECT_EQ(util::read_json<LinkFile>(file.path, kMaxLinkFileBytes), linked_file());
  // The mask strips the file type bits and leaves the permission and special bits.
  EXPECT_EQ(mode_of(file.path) & 07777, 0600u);
  EXPECT_EQ(kb_test::names_in(dir / "a" / "b"), std::vector<std::string>{"cloud.json"});
}

TEST(LinkFileWrite, WhatLiesUnderTheTemporaryNameIsNeitherFollowedNorKept) {
  kb_test::TempDir dir;
  const StateFile file{dir / "data" / "cloud.json"};
  // The data directory is separate from the victim's, so its listing should show cloud.json alone.
  fs::create_directory(dir / "data");
  const fs::path temp = temp_of(file.path);

  // A link planted under the temporary name, pointing at a file of someone else's.
  kb_test::write_file(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", temp);
  ASSERT_TRUE(file.save(linked_file()));
  EXPECT_EQ(kb_test::read_file(dir / "victim"), "keep me");
  // Had the planted link been renamed into place, lstat would report a link here.
  EXPECT_TRUE(S_ISREG(mode_of(file.path)));
  EXPECT_EQ(mode_of(file.path) & 07777, 0600u);
  EXPECT_EQ(kb_test::names_in(dir / "data"), std::vector<std::string>{"cloud.json"});

  // A readable left-over under that name: replaced by a private file, then gone.
  kb_test::write_file(temp, "stale");
  // Reusing this file as it stands would carry mode 0644 over to cloud.json.
  ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);
  ASSERT_TRUE(file.save(LinkFile{}));
  EXPECT_EQ(mode_of(file.path) & 07777, 0600u);
  EXPECT_EQ(util::read_json<LinkFile>(file.path, kMaxLinkFileBytes), LinkFile{});
  EXPECT_EQ(kb_test::names_in(dir / "data"), std::vector<std::string>{"cloud.json"});
}

TEST(LinkFileWrite, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    kb_test::FsFault::Step step;
    const char* name;
  };
  const std::vector<Case> cases = {{kb_test::FsFault::Open, "open"},
                                   {kb_test::FsFault::Write, "write"},
                                   {kb_test::FsFault::Fsync, "fsync"},
                                   {kb_test::FsFault::Close, "close"},
                                   {kb_test::FsFault::Rename, "rename"}};
  for (const auto& c : cases) {
    kb_test::TempDir dir;
    const StateFile file{dir / "cloud.json"};
    // Saved before the fault is set up, so there is an existing target to preserve.
    ASSERT_TRUE(file.save(linked_file()));
    const std::string before = kb_test::read_file(file.path);

    // Declared outside the block so the result outlives the fault, which must be gone before the
    // checks touch the disk.
    util::Result<void, std::string> saved;
    {
      kb_test::FsFault fault(c.step, EIO);
      // A different record from the one on disk, so a replaced target would be noticed.
      saved = file.save(LinkFile{});
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), "writing " + file.path.string() + ": " + std::strerror(EIO)) << c.name;
    EXPECT_EQ(kb_test::read_file(file.path), before) << c.name;
    EXPECT_EQ(kb_test::names_in(dir.path()), std::vector<std::string>{"cloud.json"}) << c.name;
  }
}

TEST(LinkFileWrite, FlushesTheFileAndItsDirectory) {
  kb_test::TempDir dir;
  const StateFile file{dir / "cloud.json"};
  // No step fails here; the object only counts. Flushing the file makes its contents durable, and
  // flushing the directory does the same for the renamed entry.
  kb_test::FsFault counting(kb_test::FsFault::None, 0);
  ASSERT_TRUE(file.save(linked_file()));
  EXPECT_GE(counting.file_fsyncs(), 1);
  EXPECT_GE(counting.dir_fsyncs(), 1);
}

TEST(PrivateJsonFile, WritesAMapOfTextsInThePrettyForm) {
  kb_test::TempDir dir;
  const std::map<std::string, std::string> secrets = {{"token", "t\x01\""}, {"a", "\xC3\xA9"}};
  ASSERT_TRUE(util::write_json_private(dir / "cloud-secrets.json", secrets, kMaxSecretsFileBytes));
  EXPECT_EQ(kb_test::read_file(dir / "cloud-secrets.json"),
            "{\n  \"a\": \"\xC3\xA9\",\n  \"token\": \"t\\u0001\\\"\"\n}");
  EXPECT_EQ(mode_of(dir / "cloud-secrets.json") & 07777, 0600u);
  // The extra parentheses keep the macro from splitting its arguments at the comma in the map
  // type.
  EXPECT_EQ((util::read_json<std::map<std::string, std::string>>(dir / "cloud-secrets.json", kMaxSecretsFileBytes)),
            secrets);

  ASSERT_TRUE(
      util::write_json_private(dir / "empty.json", std::map<std::string, std::string>{}, kMaxSecretsFileBytes));
  // An empty map is written without any line break, even in the pretty form.
  EXPECT_EQ(kb_test::read_file(dir / "empty.json"), "{}");
}
