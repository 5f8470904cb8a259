// "state.json": its exact bytes, loading with its fall-backs (missing, corrupt,
// unreadable), the leveller clamps and the settings kept across identities.

#include "persist_support.hpp"
#include "support/test_support.hpp"
#include "util/fs_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;
using kb_persist::full_state;
using kb_persist::kSourcePassword;
using kb_test::CapturedLog;
using kb_test::TempDir;
namespace api = kb_persist::api;
namespace persist = kb_persist::persist;
namespace util = kestrun_broadcaster_core::util;
using persist::PersistedState;
using persist::StateFile;

// Serialises without touching a disk. A failure is recorded but does not stop the test: the caller
// gets an empty string, and its comparison then fails as well.
std::string bytes_of(const PersistedState& s) {
  auto b = s.to_bytes();
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// Writes the text as "state.json" and loads it through a new StateFile, so nothing an earlier load
// remembered has a part in the result. The directory belongs to the caller, who can look
// afterwards at which files are left in it.
PersistedState load_text(const TempDir& dir, std::string_view text) {
  kb_test::write_file(dir / "state.json", text);
  StateFile file(dir.path());
  return file.load();
}

// ---- writing ----------------------------------------------------------------------

TEST(PersistWrite, FreshStateIsWrittenByteForByte) {
  // A key that is renamed, moved or indented differently fails here even when the loader would
  // still accept the file.
  EXPECT_GOLDEN("persist_fresh_state.json", bytes_of(PersistedState{}));
}

// The golden file fixes the layout of nested objects, lists and escaped quotes, which the fresh
// state has little of. Changing a value in full_state means changing that file too.
TEST(PersistWrite, FullStateIsWrittenByteForByte) {
  EXPECT_GOLDEN("persist_full_state.json", bytes_of(full_state()));
}

TEST(PersistWrite, SourcePasswordNeverReachesTheFile) {
  TempDir dir;
  // Captured before the save, so the last check covers what saving and loading log, not just what
  // they write.
  CapturedLog log;
  StateFile file(dir.path());
  const auto state = full_state();
  ASSERT_TRUE(file.save(state));
  const std::string on_disk = kb_test::read_file(dir / "state.json");
  EXPECT_EQ(on_disk.find(kSourcePassword), std::string::npos);
  // The key has to be absent too, not merely empty. An empty value would pass the search for the
  // password itself.
  EXPECT_EQ(on_disk.find("password"), std::string::npos);
  // The username is followed directly by the closing brace, so nothing else is stored in the
  // object. Its six spaces are two for each of the three levels: root, config and source.
  EXPECT_NE(on_disk.find("\"source\": {\n      \"username\": \"source-user\"\n    },"), std::string::npos);

  // The state in memory keeps it; the one read back has none.
  EXPECT_EQ(state.config->source.password, kSourcePassword);
  // Read through a second StateFile, so the values come from the disk and not from anything the
  // first one might hold.
  const auto loaded = StateFile(dir.path()).load();
  ASSERT_TRUE(loaded.config);
  EXPECT_EQ(loaded.config->source.username, "source-user");
  EXPECT_EQ(loaded.config->source.password, "");
  EXPECT_EQ(log.all_text().find(kSourcePassword), std::string::npos);
}

TEST(PersistWrite, SavedStateLoadsBackUnchangedApartFromThePassword) {
  TempDir dir;
  StateFile file(dir.path());
  auto state = full_state();
  state.role_state.epoch = 17;  // never stored
  ASSERT_TRUE(file.save(state));

  // The two fields that the file does not carry are put back to what a load gives them: an empty
  // password and epoch 0. Everything else must compare equal, so a field added to the state but
  // forgotten in the writer or the reader shows up here once full_state sets it.
  auto expected = state;
  expected.config->source.password.clear();
  expected.role_state.epoch = 0;
  EXPECT_EQ(file.load(), expected);
  // The temporary file carries the process id in its name. A successful save must not leave it
  // beside the state file.
  EXPECT_FALSE(fs::exists(dir / (".state.json." + std::to_string(::getpid()) + ".tmp")));
}

// ---- loading ----------------------------------------------------------------------

TEST(PersistLoad, MissingFileGivesFreshStateAndCreatesNothing) {
  TempDir dir;
  CapturedLog log;
  // The directory itself does not exist yet. Loading has to treat that like a missing file and
  // must not create the directory on the way.
  const auto data_dir = dir / "not-yet";
  StateFile file(data_dir);
  EXPECT_EQ(file.load(), PersistedState{});
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_TRUE(log.lines().empty());
  // A missing file is not an unreadable one: there is nothing to protect, so a later save is free
  // to write.
  EXPECT_FALSE(file.keeps_unreadable());
}

TEST(PersistLoad, TolerantReadings) {
  PersistedState standalone;
  standalone.mode = api::Mode::Standalone;
  PersistedState titled;
  titled.manual_title = "x";
  PersistedState on_air;
  on_air.standalone.on_air = true;
  struct Case {
    std::string_view text;
    PersistedState expected;
  };
  // What the loader lets pass: absent keys, whitespace after the document, null for these optional
  // keys, and unknown keys at the top or inside a known object. For instance "later" is skipped
  // while "on_air" beside it still takes effect.
  const Case cases[] = {
      {"{}", PersistedState{}},
      {"{}\n\n \t\r\n", PersistedState{}},
      {R"({"mode": "standalone"})", standalone},
      {R"({"radio": null, "config": null, "mode": null, "desired": null, "transition_ack": null})", PersistedState{}},
      {R"({"future_key": {"a": [1, 2, {"b": null}]}, "manual_title": "x"})", titled},
      {R"({"standalone": {"on_air": true, "later": 1}})", on_air},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CapturedLog log;
    EXPECT_EQ(load_text(dir, c.text), c.expected) << c.text;
    EXPECT_TRUE(fs::exists(dir / "state.json")) << c.text;
    // Asks for no line at error level, whatever its text. Together with the file still being in
    // place, it shows that the text was accepted and not merely replaced by a fresh state that
    // happens to be equal.
    EXPECT_FALSE(log.contains("", "error")) << c.text << "\n" << log.all_text();
  }
}

TEST(PersistLoad, InvalidFileIsRenamedCorruptAndFreshStateUsed) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The positions are part of the expected text. A wrong scalar is reported at its last character:
  // in the first case null fills columns 13 to 16, hence 16. A container of the wrong type is
  // reported just before its bracket, so "[]" gives column 0 and the map under "profiles" gives
  // 13. A duplicate key is reported where the second key ends, except for the role keys below.
  const Case cases[] = {
      {R"({"gain_db": null})", "invalid type: null, expected f32 at line 1 column 16"},
      {R"({"gain_db": "1"})", "invalid type: string \"1\", expected f32 at line 1 column 15"},
      {R"({"radio": {"codename": "a"}, "radio": null})", "duplicate field `radio` at line 1 column 36"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct PersistedState at line 1 column 0"},
      {R"({"loudness": null})", "invalid type: null, expected struct LoudnessStatus at line 1 column 17"},
      {R"({"profiles": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"standalone": null})", "invalid type: null, expected struct StandaloneState at line 1 column 19"},
      {R"({"standalone": {"on_air": true, "on_air": false}})", "duplicate field `on_air` at line 1 column 40"},
      {R"({"profiles": [{"port": 70000}]})", "invalid value: integer `70000`, expected u16 at line 1 column 28"},
      {R"({"config": {"radio": {"codename": "r"}, "source": {"username": "u"}}})",
       "missing field `config_version` at line 1 column 68"},
      // Role keys are read from the buffered tree: positions are the end of the object.
      {R"({"role": "live"})", "unknown variant `live`, expected `on_air` or `standby` at line 1 column 16"},
      {R"({"applied_rev": 1, "applied_rev": 2})", "duplicate field `applied_rev` at line 1 column 36"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An earlier corrupt file is already there, so the rename has to replace it. The later check
    // on the contents tells the new file from this old one.
    kb_test::write_file(dir / "state.json.corrupt", "an older corrupt file");
    CapturedLog log;
    EXPECT_EQ(load_text(dir, c.text), PersistedState{}) << c.text;
    EXPECT_FALSE(fs::exists(dir / "state.json")) << c.text;
    ASSERT_TRUE(fs::exists(dir / "state.json.corrupt")) << c.text;
    EXPECT_EQ(kb_test::read_file(dir / "state.json.corrupt"), c.text);
    const auto lines = log.lines();
    // One line for the whole failure, carrying both the reason and the path. A second message from
    // the rename would fail here.
    ASSERT_EQ(lines.size(), 1u) << log.all_text();
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].target, "kestrun_broadcaster_core::persist");
    EXPECT_EQ(lines[0].message, "state file unreadable, starting fresh: " + std::string(c.error) +
                                    " path=" + (dir / "state.json").string());
  }
}

TEST(PersistLoad, AHugeValueInAnInvalidFileIsQuotedCutInTheError) {
  TempDir dir;
  // Large enough to flood a log if quoted in full, yet well below the 4 MiB limit, so the text is
  // parsed and fails on its type instead of being refused for its size.
  const std::string huge(900'000, 'q');
  CapturedLog log;
  EXPECT_EQ(load_text(dir, R"({"gain_db": ")" + huge + R"("})"), PersistedState{});
  EXPECT_TRUE(fs::exists(dir / "state.json.corrupt"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("state file unreadable, starting fresh: invalid type: string \"qqq"))
      << lines[0].message.substr(0, 300);
  EXPECT_LT(lines[0].message.size(), 1'000u);
}

TEST(PersistLoad, ASavedRoleStateIsBoundedAsARepliesWouldLeaveIt) {
  TempDir dir;
  PersistedState saved;
  // Far more ids than a load keeps. The last 100 stay, so 15000 - 100 = 14900 are reported as
  // dropped and "c14999" is still at the end. Losing the newest ids instead would forget the
  // commands executed last.
  for (int i = 0; i < 15'000; ++i) saved.role_state.executed_commands.push_back("c" + std::to_string(i));
  saved.role_state.transition = kb_persist::backend::Transition{std::string(300, 't'), api::TransitionState::Requested,
                                                                api::TransitionPart::Release};
  CapturedLog log;
  const PersistedState loaded = load_text(dir, bytes_of(saved));
  ASSERT_EQ(loaded.role_state.executed_commands.size(), 100u);
  EXPECT_EQ(loaded.role_state.executed_commands.back(), "c14999");
  // The transition with an id of 300 characters is dropped as a whole, not shortened: a cut id
  // would name a different transition.
  EXPECT_FALSE(loaded.role_state.transition);
  EXPECT_TRUE(log.contains("dropped executed_commands=14900 transition=true", "warning")) << log.all_text();
  // Trimming is a repair with a warning. The file was valid, so it must not be set aside as
  // corrupt.
  EXPECT_FALSE(fs::exists(dir / "state.json.corrupt"));
}

TEST(PersistLoad, CorruptFileIsReplacedByTheFirstSave) {
  TempDir dir;
  StateFile file(dir.path());
  kb_test::write_file(dir / "state.json", "{");
  EXPECT_EQ(file.load(), PersistedState{});
  // The broken file has already been renamed, so nothing in the way is left to guard and the next
  // save may write at once.
  EXPECT_FALSE(file.keeps_unreadable());
  ASSERT_TRUE(file.save(PersistedState{}));
  EXPECT_EQ(kb_test::read_file(dir / "state.json"), bytes_of(PersistedState{}));
  // Saving writes a new "state.json" and leaves the renamed copy alone, so the broken bytes can
  // still be looked at afterwards.
  EXPECT_EQ(kb_test::read_file(dir / "state.json.corrupt"), "{");
}

TEST(PersistLoad, LevellerSettingsAreSanitised) {
  struct Case {
    std::string_view loudness;
    bool enabled;
    float target;
  };
  // A finite target is clamped to -24 up to -9, both ends included: -30 becomes -24 and -5 becomes
  // -9. A value that turns infinite as a float is not clamped but takes the default of -16, so
  // 1e39 does not end up at -9. An absent target gives -16 and an absent switch gives false.
  const Case cases[] = {
      {R"({"enabled": true, "targetLufs": -30, "maxGainDb": 20})", true, -24.0f},
      {R"({"targetLufs": -5.0})", false, -9.0f},
      {R"({"targetLufs": -24.0})", false, -24.0f},
      {R"({"targetLufs": -9})", false, -9.0f},
      {R"({"targetLufs": -18.5, "maxGainDb": 0.0})", false, -18.5f},
      {R"({"targetLufs": 1e39})", false, -16.0f},   // infinite as a 32-bit float
      {R"({"targetLufs": -1e39})", false, -16.0f},
      {R"({"enabled": true})", true, -16.0f},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto s = load_text(dir, R"({"loudness": )" + std::string(c.loudness) + "}");
    EXPECT_EQ(s.loudness.enabled, c.enabled) << c.loudness;
    // Exact comparison is fine here, since these targets are whole or half numbers, which a float
    // holds without rounding.
    EXPECT_EQ(s.loudness.target_lufs, c.target) << c.loudness;
    // The result is 12 whatever the file says, be it 20, 0 or nothing at all.
    EXPECT_EQ(s.loudness.max_gain_db, 12.0f) << c.loudness;
  }
}

// Such a value would be saved as null, which the next start refuses: the
// file would be set aside with the login and profiles in it.
TEST(PersistLoad, FloatTooLargeForItsFieldTakesTheDefaultWithAWarning) {
  TempDir dir;
  StateFile file(dir.path());
  // The login and the profile are there to show that one bad number does not cost the rest. 1e39
  // is beyond the range of a float, about 3.4e38, while 3e38 still fits.
  kb_test::write_file(dir / "state.json", R"({
  "device_id": "dev-1",
  "gain_db": 1e39,
  "desired": {"role": "on_air", "gain_db": -1e39, "input_device": "mic"},
  "loudness": {"targetLufs": 1e39, "maxGainDb": 3e38},
  "profiles": [{"id": "p"}]
})");
  CapturedLog log;
  const auto s = file.load();
  EXPECT_EQ(s.device_id, "dev-1");
  EXPECT_EQ(s.gain_db, 0.0f);
  ASSERT_TRUE(s.role_state.desired);
  EXPECT_EQ(s.role_state.desired->gain_db, 0.0f);
  // Only the gain inside the desired state falls back to its default; the role and the device next
  // to it are kept.
  EXPECT_EQ(s.role_state.desired->role, api::Role::OnAir);
  EXPECT_EQ(s.role_state.desired->input_device, "mic");
  EXPECT_EQ(s.loudness.target_lufs, -16.0f);
  EXPECT_FALSE(fs::exists(dir / "state.json.corrupt"));

  std::vector<std::string> warned;
  for (const auto& line : log.lines()) {
    if (line.level == "warning") warned.push_back(line.message);
  }
  // Two warnings, in this order. The leveller's target was too large as well, but it is replaced
  // without this message, so a third line would be a change in behaviour.
  const std::vector<std::string> expected = {"state value too large for its field, default used key=gain_db",
                                             "state value too large for its field, default used key=desired.gain_db"};
  EXPECT_EQ(warned, expected) << log.all_text();

  ASSERT_TRUE(file.save(s));
  EXPECT_EQ(kb_test::read_file(dir / "state.json").find("null,\n  \"input"), std::string::npos);
  // A second StateFile stands in for the next start. Equality shows that the replaced values were
  // written as numbers the loader accepts.
  StateFile again(dir.path());
  EXPECT_EQ(again.load(), s);
  EXPECT_FALSE(fs::exists(dir / "state.json.corrupt"));
  EXPECT_TRUE(fs::exists(dir / "state.json"));
}

// The boundary is where narrowing rounds to an infinity: half a step above
// the largest float.
TEST(PersistLoad, TheLargestFloatStillLoadsAsWritten) {
  TempDir dir;
  CapturedLog log;
  // The first value narrows to the largest finite magnitude and is kept. The second is 2^128 -
  // 2^103, exactly halfway between the largest float and 2^128; rounding ties to even takes it up
  // to infinity, so the default of 0 is used.
  const auto s = load_text(dir, R"({"gain_db": -3.4028235e38, "desired": {"gain_db": 3.4028235677973366e38}})");
  EXPECT_EQ(s.gain_db, -std::numeric_limits<float>::max());
  ASSERT_TRUE(s.role_state.desired);
  EXPECT_EQ(s.role_state.desired->gain_db, 0.0f);
  // The text begins with "key=", so the warning for "desired.gain_db" does not match this search
  // by accident.
  EXPECT_FALSE(log.contains("key=gain_db", "warning"));
  EXPECT_TRUE(log.contains("key=desired.gain_db", "warning"));
}

TEST(PersistLoad, UnknownKeySurvivesLoadingWithoutEffectAndIsGoneAfterSave) {
  TempDir dir;
  StateFile file(dir.path());
  kb_test::write_file(dir / "state.json", R"({"device_id": "d", "legacy_flag": true})");
  const auto s = file.load();
  EXPECT_EQ(s.device_id, "d");
  // The state has no place for an unknown key, so the first save after a load drops it for good.
  ASSERT_TRUE(file.save(s));
  const auto text = kb_test::read_file(dir / "state.json");
  EXPECT_EQ(text.find("legacy_flag"), std::string::npos);
  EXPECT_EQ(text, bytes_of(s));
}

// ---- unreadable files -------------------------------------------------------------

// A state file that exists and holds the user's data, and whose reading fails
// with an I/O error while a `FailingReads` lives.
constexpr std::string_view kUnreadableBytes = "{\"device_id\": \"the one worth keeping\"}";
// The planted bytes are valid JSON in an ordinary file. A load can fail only through the replaced
// read, and the tests can read the same bytes back once that is gone.
void plant_unreadable(const fs::path& at) { kb_test::write_file(at, kUnreadableBytes); }

// Replaces the read operation alone and keeps the defaults for the others, so opening and renaming
// still work on the real files. The replacement lasts as long as the object, so its scope decides
// which calls see the error.
class FailingReads {
public:
  FailingReads() : seam_(ops()) {}

private:
  static util::FsOps ops() {
    auto o = util::default_fs_ops();
    o.read = [](int, void*, unsigned long) -> long {
      // The return value says only that the read failed; errno carries the reason, which the
      // loader logs as "Input/output error".
      errno = EIO;
      return -1;
    };
    return o;
  }
  util::ScopedFsOpsForTesting seam_;
};

// Limits the failing reads to the one load. The caller's later saves and checks run with working
// reads, while the StateFile it passed in still remembers what the load found.
PersistedState load_failing(StateFile& file) {
  FailingReads fail;
  return file.load();
}

TEST(PersistUnreadable, DirectoryInPlaceIsSetAsideAndTheSaveGoesAhead) {
  TempDir dir;
  // The inner directory makes sure that the whole tree is moved: it must turn up again under the
  // new name.
  fs::create_directories(dir / "state.json" / "inner");
  CapturedLog log;
  StateFile file(dir.path());
  EXPECT_EQ(file.load(), PersistedState{});
  EXPECT_FALSE(file.keeps_unreadable());
  EXPECT_TRUE(fs::is_directory(dir / "state.json.unreadable" / "inner"));
  EXPECT_TRUE(log.contains("cannot read state file: Is a directory path=" + (dir / "state.json").string(), "error"));
  EXPECT_TRUE(log.contains("unreadable state file set aside", "error"));
  EXPECT_TRUE(log.contains((dir / "state.json.unreadable").string(), "error"));

  const auto state = full_state();
  ASSERT_TRUE(file.save(state));
  EXPECT_EQ(kb_test::read_file(dir / "state.json"), bytes_of(state));
}

TEST(PersistUnreadable, AFileOverTheSizeLimitIsSetAsideUnreadWithAnError) {
  TempDir dir;
  // Valid JSON, so only its size refuses it.
  const std::string big = "{\"device_id\": \"" + std::string(persist::kMaxStateFileBytes, 'd') + "\"}";
  kb_test::write_file(dir / "state.json", big);
  CapturedLog log;
  StateFile file(dir.path());
  EXPECT_EQ(file.load(), PersistedState{});
  EXPECT_FALSE(file.keeps_unreadable());
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  // The size is compared instead of the contents. The file is 17 bytes over the limit: 15 before
  // the value and 2 after it.
  EXPECT_EQ(fs::file_size(dir / "state.json.unreadable"), big.size());
  EXPECT_TRUE(log.contains("cannot read state file: File too large path=" + (dir / "state.json").string(), "error"))
      << log.all_text();
  EXPECT_TRUE(log.contains("unreadable state file set aside", "error"));
  // The contents are more than 4 MiB, so a log this short proves that they were not quoted.
  EXPECT_LT(log.all_text().size(), 2'000u);
}

TEST(PersistWrite, NothingLargerThanTheReaderTakesIsWrittenAndTheFileOnDiskStays) {
  TempDir dir;
  StateFile file(dir.path());
  ASSERT_TRUE(file.save(full_state()));
  // What must still be on disk after both refusals below.
  const std::string before = bytes_of(full_state());
  // Valid JSON, so only its size matters.
  const auto sized = [](std::size_t n) {
    const std::string head = "{\"device_id\": \"", tail = "\"}";
    // Fills the value so that the whole document is exactly n bytes. The head has 15 bytes and the
    // tail 2, so n must be at least 17, or the unsigned subtraction would wrap.
    return head + std::string(n - head.size() - tail.size(), 'd') + tail;
  };

  // One byte over the limit, against exactly the limit at the end of the test: together they pin
  // the boundary as inclusive.
  auto refused = file.write(sized(persist::kMaxStateFileBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), persist::SaveRefused::TooLarge);
  EXPECT_EQ(refused.error().message(), "the state is larger than its reader takes (4 MiB); the file on disk is kept");
  PersistedState huge = full_state();
  huge.manual_title = std::string(persist::kMaxStateFileBytes, 't');
  // The same limit has to hold when the text comes from a state. The title alone fills it, and the
  // rest of the document pushes it over.
  refused = file.save(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), persist::SaveRefused::TooLarge);
  EXPECT_EQ(kb_test::read_file(dir / "state.json"), before);
  // A refused write must not leave a partial temporary file behind either.
  EXPECT_FALSE(fs::exists(dir / (".state.json." + std::to_string(::getpid()) + ".tmp")));

  // The largest the reader takes is written and read back.
  ASSERT_TRUE(file.write(sized(persist::kMaxStateFileBytes)));
  const auto loaded = file.load();
  ASSERT_TRUE(loaded.device_id);
  // The 17 bytes are the key, quotes and braces around the value.
  EXPECT_EQ(loaded.device_id->size(), persist::kMaxStateFileBytes - 17);
}

TEST(PersistLoad, TheConfigurationsNoticeIsCleanedCutAndKeptOnlyWithAConfiguration) {
  struct Case {
    const char* what;
    bool with_config;
    std::string saved;
    std::optional<std::string> loaded;
  };
  // Control characters are removed, not replaced: the line break and the escape character go, and
  // the "[2J" after them stays as plain text. What is blank counts as no notice, and a notice
  // without the configuration it speaks of is dropped.
  const Case cases[] = {
      {"as saved", true, "1 channel over the cap of 256", "1 channel over the cap of 256"},
      {"control characters and line breaks", true, "2 streams\n\x1b[2J over", "2 streams[2J over"},
      {"longer than any notice", true, std::string(5000, 'n'), std::string(persist::kConfigNoticeChars, 'n')},
      {"blank", true, " \t ", std::nullopt},
      {"without a configuration", false, "1 channel over the cap of 256", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PersistedState saved = full_state();
    if (!c.with_config) saved.config.reset();
    saved.config_notice = c.saved;
    TempDir dir;
    const auto loaded = load_text(dir, bytes_of(saved));
    EXPECT_EQ(loaded.config_notice, c.loaded);
    EXPECT_EQ(loaded.config.has_value(), c.with_config);
  }
}

TEST(PersistUnreadable, FifoInPlaceDoesNotBlockAndIsSetAside) {
  kb_test::TempDir dir;
  // Nothing ever writes to this pipe. A plain blocking open for reading would wait for a writer
  // and hang the test, so simply reaching the next check is part of the result.
  ASSERT_EQ(mkfifo((dir / "state.json").c_str(), 0600), 0);
  kb_test::CapturedLog log;
  persist::StateFile file(dir.path());
  (void)file.load();
  EXPECT_FALSE(file.keeps_unreadable());
  EXPECT_TRUE(fs::is_fifo(dir / "state.json.unreadable"));
  EXPECT_TRUE(log.contains("unreadable state file set aside", "error"));
}

TEST(PersistUnreadable, IoErrorFileIsSetAsideNotOverwritten) {
  TempDir dir;
  plant_unreadable(dir / "state.json");
  CapturedLog log;
  StateFile file(dir.path());
  EXPECT_EQ(load_failing(file), PersistedState{});
  EXPECT_TRUE(log.contains("cannot read state file: Input/output error", "error")) << log.all_text();
  // Read after load_failing has returned, so reads work again and the bytes can be compared with
  // those planted.
  EXPECT_EQ(kb_test::read_file(dir / "state.json.unreadable"), kUnreadableBytes);
  ASSERT_TRUE(file.save(PersistedState{}));
  // symlink_status does not follow links, so this asks about the entry itself and not about a file
  // it might point to.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "state.json")));
}

TEST(PersistUnreadable, FileThatCannotBeSetAsideIsNeverReplaced) {
  TempDir dir;
  plant_unreadable(dir / "state.json");
  // A non-empty directory under the aside name makes the rename fail.
  fs::create_directories(dir / "state.json.unreadable" / "occupied");
  CapturedLog log;
  StateFile file(dir.path());
  EXPECT_EQ(load_failing(file), PersistedState{});
  EXPECT_TRUE(file.keeps_unreadable());
  EXPECT_TRUE(log.contains("cannot set the unreadable state file aside, it will not be replaced", "error"))
      << log.all_text();

  // Saving refuses, every time, and leaves the file as it was.
  for (int i = 0; i < 2; ++i) {
    // Reads work again by now, yet the save is still refused. What counts is that the file found
    // unreadable is still in place and cannot be moved, since the occupied directory still blocks
    // the rename.
    auto r = file.save(full_state());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), persist::SaveRefused::UnreadableInPlace);
    EXPECT_EQ(r.error().message(), "the unreadable state file is still in place and is not replaced");
    EXPECT_EQ(kb_test::read_file(dir / "state.json"), kUnreadableBytes);
  }
  EXPECT_FALSE(fs::exists(dir / (".state.json." + std::to_string(::getpid()) + ".tmp")));

  // Once the way is clear, the next save moves it aside and writes.
  fs::remove_all(dir / "state.json.unreadable");
  ASSERT_TRUE(file.save(full_state()));
  // The guard ends once the file has been moved. Both contents are then checked: the old bytes
  // under the new name and the new state in their place.
  EXPECT_FALSE(file.keeps_unreadable());
  EXPECT_EQ(kb_test::read_file(dir / "state.json.unreadable"), kUnreadableBytes);
  EXPECT_EQ(kb_test::read_file(dir / "state.json"), bytes_of(full_state()));
}

TEST(PersistUnreadable, FileRemovedMeanwhileNoLongerBlocksSaving) {
  TempDir dir;
  plant_unreadable(dir / "state.json");
  // Blocks the rename as before, so that the load leaves the guard on.
  fs::create_directories(dir / "state.json.unreadable" / "occupied");
  StateFile file(dir.path());
  load_failing(file);
  ASSERT_TRUE(file.keeps_unreadable());
  // With the file gone there is nothing left to protect. The save has to notice this instead of
  // trusting the earlier result, or it would refuse for as long as the process runs.
  fs::remove(dir / "state.json");
  ASSERT_TRUE(file.save(PersistedState{}));
  EXPECT_FALSE(file.keeps_unreadable());
  // The directory under the other name was not in the way this time, so it must be left untouched.
  EXPECT_TRUE(fs::is_directory(dir / "state.json.unreadable" / "occupied"));
}

// ---- settings kept across identities ----------------------------------------------

TEST(PersistKeepLocalSettings, CopiesModeProfilesAndStandaloneOnly) {
  PersistedState previous;
  previous.mode = api::Mode::Standalone;
  previous.profiles = {kb_persist::profile("a", "A"), kb_persist::profile("b", "B")};
  previous.standalone.on_air = true;
  // This and the next two fields must not be carried over. They differ from the receiver's values,
  // so copying one of them would break the comparison.
  previous.gain_db = -7.0f;
  previous.device_id = "old-device";
  previous.manual_title = "old title";

  auto receiver = full_state();
  receiver.mode = api::Mode::Kestrun;
  receiver.profiles = {kb_persist::profile("z", "Z")};
  receiver.standalone.on_air = false;

  // Copied from the receiver before the call changes it. Fields that are not overwritten below
  // therefore have to keep the receiver's values.
  auto expected = receiver;
  expected.mode = api::Mode::Standalone;
  expected.profiles = previous.profiles;
  expected.standalone.on_air = true;

  receiver.keep_local_settings(previous);
  EXPECT_EQ(receiver, expected);

  // An absent mode and an empty list are copied as well.
  receiver.keep_local_settings(PersistedState{});
  EXPECT_FALSE(receiver.mode);
  EXPECT_TRUE(receiver.profiles.empty());
  EXPECT_FALSE(receiver.standalone.on_air);
  EXPECT_EQ(receiver.device_id, "dev-42");
}

}  // namespace
