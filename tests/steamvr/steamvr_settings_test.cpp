// The rules against steamvr.vrsettings, the check that publishes the ones that fire, the
// resolve that rewrites one setting, and the 15 s round on its own thread.
#include "steamvr/steamvr_settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "core/entry.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "steamvr/steamvr_tools.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeSteamVR;
using testsupport::ReadText;
using testsupport::WriteText;

// The rules as the UI's tables define them (texts aside).
std::map<int, SteamVrWarningRow> Rules() {
    // Each row holds two texts, the section, the key, the value as JSON text and two flags; the
    // cases below show ids 0, 2 and 3 firing when their key is absent while 5 and 6 stay quiet, id
    // 1 firing above 1, and id 3 firing below 60.
    return {
        {0, {"t0", "d0", "steamvr", "motionSmoothing", "true", false, true}},
        {1, {"t1", "d1", "steamvr", "supersampleScale", "1", true, false}},
        {2, {"t2", "d2", "steamvr", "supersampleManualOverride", "false", false, true}},
        {3, {"t3", "d3", "power", "turnOffScreensTimeout", "60", false, true}},
        {5, {"t5", "d5", "perfcheck", "GPUProfiling", "true", false, false}},
        {6, {"t6", "d6", "perfcheck", "gpuBusMonitoring", "true", false, false}},
    };
}

// Every setting that keeps the rules quiet, with one section replaced by the case's text.
std::string QuietExcept(const std::string& section, const std::string& body) {
    // Built from a std::map, so the sections always come out in name order; an empty body drops
    // the named section, and a name that is not among them keeps all three, which is how
    // QuietExcept("", "") gives the all-quiet file.
    std::map<std::string, std::string> sections{
        {"steamvr", R"({"motionSmoothing": false, "supersampleScale": 1, "supersampleManualOverride": true})"},
        {"power", R"({"turnOffScreensTimeout": 300})"},
        {"perfcheck", R"({"GPUProfiling": false, "gpuBusMonitoring": false})"},
    };
    if (body.empty())
        sections.erase(section);
    else
        sections[section] = body;
    std::string text = "{";
    // The first section follows the brace directly and later ones get a comma, e.g. {"perfcheck":
    // {...}, "power": {...}}.
    for (const auto& [name, value] : sections) text += (text.size() > 1 ? ", \"" : "\"") + name + "\": " + value;
    return text + "}";
}

class SteamVRSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLanguage(1);
        // Works inside the temporary folder, with the log, the state's files, the console tool and
        // the driver folders all there, so the round test can install and register a driver.
        chdir_ = std::make_unique<testsupport::ScopedChdir>(dir.path());
        LogFile.Open(dir.file("utility.log"));
        state.settings_file = dir.file("orlune_settings.json");
        state.steamvr_path = steamvr.Folder().string();
        LocateLighthouseConsole(state);
        testsupport::PlaceDriverFolders(dir.path());
        // Message boxes are captured rather than shown, so tests can assert exactly which text a
        // failure produced.
        SetSteamVRMessageBox([this](const std::string& text) { messages.push_back(text); });
    }
    void TearDown() override {
        // A round may still be running and uses the state, the log and the message hook, so it is
        // joined before those are taken away.
        JoinSteamVRChecks();
        SetSteamVRMessageBox(nullptr);
        LogFile.Close();
        chdir_.reset();
    }

    // Writes the file and runs one check on this thread, then copies the list under state.guard,
    // the lock other threads' readers take as well.
    std::vector<std::int32_t> Check(const std::string& file_text) {
        WriteText(steamvr.SettingsFile(), file_text);
        CheckSteamVRSettings(state, Rules());
        std::lock_guard lock(state.guard);
        return state.active_warnings;
    }
    Json FileNow() {
        std::string error;
        return Json::parse(ReadText(steamvr.SettingsFile()), error);
    }

    testsupport::TempDir dir;
    FakeSteamVR steamvr{dir.path() / "SteamVR", dir.path() / "config"};
    std::unique_ptr<testsupport::ScopedChdir> chdir_;
    UI_Run_State state;
    std::vector<std::string> messages;
};

using Ids = std::vector<std::int32_t>;

// Writes stop after a few bytes while it lives (EFBIG, also for root), as on a full disk.
class ScopedFileSizeLimit {
  public:
    ScopedFileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Only the soft limit drops to 8 bytes and the hard limit is kept; SIGXFSZ is ignored so a
        // write past the limit fails with EFBIG instead of killing the test process.
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small {
            8, old_.rlim_max
        };
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }

  private:
    struct rlimit old_ {};
    sighandler_t old_signal_;
};

TEST_F(SteamVRSettingsTest, RulesFireOnTheirValuesTypesAndAbsence) {
    struct Case {
        const char* name;
        std::string file;
        Ids fired;
    };
    const Case cases[] = {
        {"all quiet", QuietExcept("", ""), {}},
        {"empty object", "{}", {0, 2, 3}},
        {"no power section", QuietExcept("power", ""), {3}},
        {"power is no object", QuietExcept("power", "5"), {3}},
        {"no perfcheck section", QuietExcept("perfcheck", ""), {}},
        {"motionSmoothing true", QuietExcept("steamvr", R"({"motionSmoothing": true, "supersampleManualOverride": true})"), {0}},
        {"motionSmoothing null counts as missing", QuietExcept("steamvr", R"({"motionSmoothing": null, "supersampleManualOverride": true})"), {0}},
        {"motionSmoothing as a string", QuietExcept("steamvr", R"({"motionSmoothing": "true", "supersampleManualOverride": true})"), {}},
        {"supersampleScale 1.0 equal", QuietExcept("steamvr", R"({"motionSmoothing": false, "supersampleScale": 1.0, "supersampleManualOverride": true})"), {}},
        {"supersampleScale 1.01 above", QuietExcept("steamvr", R"({"motionSmoothing": false, "supersampleScale": 1.01, "supersampleManualOverride": true})"), {1}},
        {"supersampleScale integer 2", QuietExcept("steamvr", R"({"motionSmoothing": false, "supersampleScale": 2, "supersampleManualOverride": true})"), {1}},
        {"supersampleManualOverride false", QuietExcept("steamvr", R"({"motionSmoothing": false, "supersampleManualOverride": false})"), {2}},
        {"turnOffScreensTimeout 60 equal", QuietExcept("power", R"({"turnOffScreensTimeout": 60})"), {}},
        {"turnOffScreensTimeout 59 below", QuietExcept("power", R"({"turnOffScreensTimeout": 59})"), {3}},
        {"turnOffScreensTimeout as a string", QuietExcept("power", R"({"turnOffScreensTimeout": "30"})"), {}},
        {"both perfchecks on", QuietExcept("perfcheck", R"({"GPUProfiling": true, "gpuBusMonitoring": true})"), {5, 6}},
    };
    // The expected ids are given in ascending order, so each comparison also fixes the order of
    // the list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.file), c.fired) << c.file;
    }
}

TEST_F(SteamVRSettingsTest, ARuleWhoseValueIsNoJsonNeverFires) {
    // "tru" does not parse as JSON, so there is nothing to compare against and the rule stays
    // quiet even though the file holds true.
    SteamVrWarningRow row{"t", "d", "steamvr", "motionSmoothing", "tru", false, false};
    std::string error;
    EXPECT_FALSE(SteamVRRuleFires(row, Json::parse(R"({"steamvr": {"motionSmoothing": true}})", error)));
}

TEST_F(SteamVRSettingsTest, IgnoredIdsAreNeverListed) {
    state.ignored_warnings = {0, 3};
    // An empty object would fire 0, 2 and 3; ignoring 0 and 3 leaves only 2.
    EXPECT_EQ(Check("{}"), (Ids{2}));
}

TEST_F(SteamVRSettingsTest, ChecksThatCannotReadTheFileKeepThePreviousList) {
    // Not what an empty or absent settings object gives ({0, 2, 3}), so that a list rebuilt
    // from nothing shows.
    const Ids previous =
        Check(QuietExcept("perfcheck", R"({"GPUProfiling": true, "gpuBusMonitoring": true})"));
    ASSERT_EQ(previous, (Ids{5, 6}));
    EXPECT_EQ(state.steamvr_settings_path, steamvr.SettingsFile().string());
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The arranges add up: after "file missing" the remaining cases run with no file at all, each
    // also making the file unreachable in its own way.
    const Case cases[] = {
        {"unparsable file", [&] { WriteText(steamvr.SettingsFile(), "{\"steamvr\": {"); }},
        {"file missing", [&] { fs::remove(steamvr.SettingsFile()); }},
        {"folder invalid", [&] { state.steamvr_folder_valid = false; }},
        {"config path unknown", [&] {
             state.steam_config_path.clear();
             // With no known configuration path the check has to ask the console tool, whose fake
             // answer now names only a runtime path.
             steamvr.SetShow("Runtime path = /x\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        CheckSteamVRSettings(state, Rules());
        EXPECT_EQ(state.active_warnings, previous);
    }
    EXPECT_TRUE(state.steamvr_settings_path.empty()) << "emptied at the start of every check";
    EXPECT_TRUE(messages.empty()) << "the check reports nothing";
}

TEST_F(SteamVRSettingsTest, ResolveWritesTheFixedValueAndKeepsEverythingElse) {
    const std::string original =
        R"({"steamvr": {"motionSmoothing": true, "supersampleScale": 1.5, "mirrorViewGeometry": "0 0 1080 600"},)"
        R"( "perfcheck": {"GPUProfiling": true}, "audio": {"playbackDevice": "Orlune"}, "dashboard": {"enableDashboard": true}})";
    // Five rules fire; 6 stays quiet because gpuBusMonitoring is absent and that rule does not
    // fire on absence.
    ASSERT_EQ(Check(original), (Ids{0, 1, 2, 3, 5}));
    ::chmod(steamvr.SettingsFile().c_str(), 0640);
    const std::map<int, SteamVrWarningRow> rules = Rules();
    // Each call rewrites one key, adding it and its section where missing, as
    // supersampleManualOverride and the power section show.
    for (int id : {0, 1, 2, 3, 5}) ASSERT_TRUE(ApplySteamVRSetting(state, rules.at(id))) << id;
    EXPECT_TRUE(messages.empty());

    std::string error;
    const Json expected = Json::parse(
        R"({"steamvr": {"motionSmoothing": false, "supersampleScale": 1, "supersampleManualOverride": true, "mirrorViewGeometry": "0 0 1080 600"},)"
        R"( "power": {"turnOffScreensTimeout": 60},)"
        R"( "perfcheck": {"GPUProfiling": false}, "audio": {"playbackDevice": "Orlune"}, "dashboard": {"enableDashboard": true}})",
        error);
    ASSERT_TRUE(error.empty());
    // Compared as parsed JSON, so key order and formatting in the rewritten file do not matter.
    EXPECT_EQ(FileNow(), expected) << ReadText(steamvr.SettingsFile());
    struct stat st {};
    ASSERT_EQ(::stat(steamvr.SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
    // A resolve leaves the list to the next check, which then finds nothing.
    EXPECT_EQ(state.active_warnings, (Ids{0, 1, 2, 3, 5}));
    CheckSteamVRSettings(state, rules);
    EXPECT_EQ(state.active_warnings, Ids{});
}

// Users keep their SteamVR settings elsewhere and link them in: the link stays, the file it
// leads to is fixed and keeps its mode.
TEST_F(SteamVRSettingsTest, ResolveWritesThroughALinkedSettingsFile) {
    const fs::path kept = dir.path() / "dotfiles" / "steamvr.vrsettings";
    WriteText(kept, R"({"steamvr": {"motionSmoothing": true}})");
    ::chmod(kept.c_str(), 0640);
    fs::remove(steamvr.SettingsFile());
    // The settings path becomes a link to a file kept outside the configuration folder.
    fs::create_symlink(kept, steamvr.SettingsFile());
    CheckSteamVRSettings(state, Rules());
    ASSERT_EQ(state.active_warnings.front(), 0);
    // The resolve must change the content of the link's target; the link itself must survive.
    ASSERT_TRUE(ApplySteamVRSetting(state, Rules().at(0)));
    EXPECT_TRUE(fs::is_symlink(steamvr.SettingsFile()));
    EXPECT_EQ(fs::read_symlink(steamvr.SettingsFile()), kept);
    std::string error;
    EXPECT_EQ(Json::parse(ReadText(kept), error)["steamvr"]["motionSmoothing"], Json(false))
        << ReadText(kept);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SteamVRSettingsTest, ResolveFailuresSayWhyAndLeaveTheFileWhole) {
    const std::string original = R"({"steamvr": {"motionSmoothing": true}})";
    Check(original);
    const SteamVrWarningRow rule0 = Rules().at(0);

    // A write that stops half-way fails (also for root).
    {
        // The limit lives only in this block, so the reads and cases after it write normally.
        ScopedFileSizeLimit full;
        EXPECT_FALSE(ApplySteamVRSetting(state, rule0));
    }
    // The failed write left the original text, so a resolve must never cut the file short in
    // place.
    EXPECT_EQ(ReadText(steamvr.SettingsFile()), original);
    EXPECT_TRUE(messages.empty()) << "a failed write has no text of its own: the page says text 5";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        SteamVrWarningRow row;
        int text;
    };
    SteamVrWarningRow bad_value = rule0;
    bad_value.value = "tru";
    // Text 18 covers content or a row value that cannot be parsed into an object, text 19 a path
    // that holds no regular file or was never found by a check.
    const Case cases[] = {
        {"file does not parse", [&] { WriteText(steamvr.SettingsFile(), "{\"steamvr\""); }, rule0, 18},
        {"top level is no object", [&] { WriteText(steamvr.SettingsFile(), "[1, 2]"); }, rule0, 18},
        {"row value is no JSON", [&] { WriteText(steamvr.SettingsFile(), original); }, bad_value, 18},
        {"file gone", [&] { fs::remove(steamvr.SettingsFile()); }, rule0, 19},
        {"a folder in its place", [&] { fs::create_directory(steamvr.SettingsFile()); }, rule0, 19},
        {"no check found a file", [&] { state.steamvr_settings_path.clear(); }, rule0, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        c.arrange();
        // Only a regular file's text is kept; where none exists, the content check below is
        // skipped.
        const std::string kept = fs::is_regular_file(steamvr.SettingsFile()) ? ReadText(steamvr.SettingsFile()) : "";
        EXPECT_FALSE(ApplySteamVRSetting(state, c.row));
        EXPECT_EQ(messages, std::vector<std::string>{GetText(c.text)});
        if (!kept.empty()) {
            EXPECT_EQ(ReadText(steamvr.SettingsFile()), kept);
        }
    }
}

// SteamVR's file as a run of SteamVR with sudo leaves it (root's, 0600) in the user's own
// folder: the resolve run by the user says text 18, writes nothing and logs why.
TEST_F(SteamVRSettingsTest, AResolveThatCannotReadTheFileWritesNothingAndLogsWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the resolve as another user, which needs root";
    const std::string original = R"({"steamvr": {"motionSmoothing": true}, "power": {"x": 1}})";
    Check(original);
    const fs::path file = steamvr.SettingsFile();
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const struct passwd* nobody = ::getpwnam("nobody");
    // 65534 is used when the system has no such account.
    const unsigned user = nobody ? nobody->pw_uid : 65534u;
    ASSERT_EQ(::chown(file.parent_path().c_str(), user, user), 0);
    // The file stays root's with mode 0600 while its folder goes to the other user and the
    // temporary folder is opened for traversal, so the child reaches the folder but cannot read
    // the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The child drops to that user; exit codes 10, 11 and 12 tell which step failed, and 0 means
    // the resolve refused and showed text 18 alone.
    const int code = testsupport::InChild([&] {
        if (!testsupport::BecomeUser(user)) return 10;
        if (ApplySteamVRSetting(state, Rules().at(0))) return 11;
        return messages == std::vector<std::string>{GetText(18)} ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadText(file), original);
    const std::string log = ReadText(dir.file("utility.log"));
    // The log names the path and the system's reason for the failed read.
    EXPECT_NE(log.find("cannot read " + file.string() + " (Permission denied)"), std::string::npos) << log;
}

TEST_F(SteamVRSettingsTest, RoundRunsTheCheckAndBothDriverChecksOffTheCallingThread) {
    WriteText(steamvr.SettingsFile(), "{}");
    ASSERT_TRUE(InstallEyetrackingDriver(state));
    // Cleared so that only the round's own driver check can set it again.
    state.eyetracking_driver_registered = false;
    // The fake registration tool is slowed, so a round run on the calling thread could not return
    // within 300 ms.
    steamvr.SetMode("vrpathreg", "slow:500");
    steamvr.ClearCalls();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartSteamVRChecks(state, Rules()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300)) << "returns at once";
    EXPECT_TRUE(SteamVRChecksRunning());
    JoinSteamVRChecks();
    EXPECT_FALSE(SteamVRChecksRunning());
    EXPECT_EQ(state.active_warnings, (Ids{0, 2, 3}));
    EXPECT_TRUE(state.eyetracking_driver_registered);
    EXPECT_FALSE(state.steamvr_addon_registered);
    // The configuration folder's "show", then one for each driver.
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 3u);

    // Asked for again while a round runs (the user ignored a rule meanwhile): that round is
    // left alone and one more follows it with the new request's rules.
    steamvr.ClearCalls();
    ASSERT_TRUE(StartSteamVRChecks(state, Rules()));
    std::map<int, SteamVrWarningRow> fewer = Rules();
    fewer.erase(0);
    // Further requests while a round runs return false; two of them still give one extra round,
    // which uses the latest rules.
    EXPECT_FALSE(StartSteamVRChecks(state, fewer));
    EXPECT_FALSE(StartSteamVRChecks(state, fewer));
    JoinSteamVRChecks();
    // The extra round ran without rule 0, so only 2 and 3 remain.
    EXPECT_EQ(state.active_warnings, (Ids{2, 3}));
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 4u) << "two rounds of two driver checks";
}

// The page and the banner read the list while checks replace it; run under ThreadSanitizer.
TEST_F(SteamVRSettingsTest, ReadersUnderTheGuardNeverSeeAHalfBuiltList) {
    WriteText(steamvr.SettingsFile(), "{}");
    std::atomic<bool> done{false};
    std::thread checks([&] {
        // Fifty checks of an empty object, each rebuilding the list.
        for (int i = 0; i < 50; ++i) CheckSteamVRSettings(state, Rules());
        done = true;
    });
    while (!done) {
        std::lock_guard lock(state.guard);
        const Ids seen = state.active_warnings;
        // Under the guard a reader sees either the initial empty list or a complete result, never
        // a list being filled.
        ASSERT_TRUE(seen.empty() || seen == (Ids{0, 2, 3})) << seen.size();
        // Id 99 matches no rule, so these appends never change what the checks produce.
        state.ignored_warnings.push_back(99);  // the "Ignore" popup appends meanwhile
    }
    checks.join();
}

}  // namespace
