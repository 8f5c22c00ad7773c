/*
 * Google Test cases for the settings file: the load rules as a table of JSON texts with checks,
 * file modes, broken or unreadable files, saving outside the state guard, concurrent saves, and
 * the port of the older client's eyetracking file. Every test runs in a fresh TempDir that the
 * fixture also makes the working folder, so relative paths such as the older client's file resolve
 * inside it. Tests drive LoadSettings and SaveSettings on a UI_Run_State, then check the state,
 * the text read back with ReadText, or SettingsImage dumps. Some tests open LogFile on utility.log
 * to check the reason a load or save gave.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "core/log.h"
#include "platform/files.h"
#include "core/settings_file.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

class SettingsFile : public ::testing::Test {
  protected:
    // Relative paths (the older client's file) resolve in the test's own folder.
    TempDir dir;
    // Declared after dir, so it is built from a folder that already exists: members are
    // initialised in declaration order, and file also depends on dir.
    testsupport::ScopedChdir cd{dir.path()};
    std::string file = dir.file("orlune_settings.json");

    // Writes the text, points the state at it and requires the load to succeed. ASSERT_TRUE in a
    // void helper only returns from the helper, so the caller still runs its checks after a failed
    // load; the failure stays recorded.
    void Load(UI_Run_State& s, const std::string& text) {
        WriteText(file, text);
        s.settings_file = file;
        ASSERT_TRUE(LoadSettings(s)) << text;
    }
};

// One row of LoadRules: name tags failures through SCOPED_TRACE, json is the whole file text, and
// check runs on the state loaded from it.
struct LoadCase {
    const char* name;
    const char* json;
    std::function<void(const UI_Run_State&)> check;
};

TEST_F(SettingsFile, LoadRules) {
    // IPD bounds as these rows show them: 30 gives 48 and 80 gives 75, but 0 and negative values
    // read as unset and give the default 64.
    const LoadCase cases[] = {
        {"ipd missing", "{}", [](auto& s) { EXPECT_EQ(s.ipd_mm, 64); }},
        {"ipd low", R"({"ipd_mm": 30})", [](auto& s) { EXPECT_EQ(s.ipd_mm, 48); }},
        {"ipd high", R"({"ipd_mm": 80})", [](auto& s) { EXPECT_EQ(s.ipd_mm, 75); }},
        {"ipd zero", R"({"ipd_mm": 0})", [](auto& s) { EXPECT_EQ(s.ipd_mm, 64); }},
        {"ipd negative", R"({"ipd_mm": -5})", [](auto& s) { EXPECT_EQ(s.ipd_mm, 64); }},
        {"ipd fraction and slider", R"({"ipd_mm": 66.9})",
         [](auto& s) {
             // The fraction is cut, not rounded: 66.9 gives 66, and the slider value takes that
             // same result.
             EXPECT_EQ(s.ipd_mm, 66);
             EXPECT_EQ(s.ipd_slider_value, 66);
         }},
        {"missing ranges take the lower bound", "{}",
         [](auto& s) {
             EXPECT_EQ(s.fan_speed, 40);
             EXPECT_EQ(s.brightness, 0);
             EXPECT_EQ(s.overdrive_brightness, 101);
             EXPECT_EQ(s.prox_offset, 0);
             EXPECT_EQ(s.steamvr_path, "");
         }},
        {"clamps",
         R"({"brightness": -90, "overdrive_brightness": 900, "fan_speed": 1000, "prox_offset": -501})",
         [](auto& s) {
             // Each value lands on the near end of its field's range: -90 gives -20, 900 gives
             // 150, 1000 gives 100, -501 gives -500.
             EXPECT_EQ(s.brightness, -20);
             EXPECT_EQ(s.overdrive_brightness, 150);
             EXPECT_EQ(s.fan_speed, 100);
             EXPECT_EQ(s.prox_offset, -500);
         }},
        {"top-level reads have no type test", R"({"brightness": "90", "overdrive": 1, "fan_speed": true})",
         [](auto& s) {
             // A value of the wrong JSON type reads like a missing key: the string "90" gives 0,
             // the number 1 is not taken as true, and true is not taken as a fan speed.
             EXPECT_EQ(s.brightness, 0);
             EXPECT_FALSE(s.overdrive);
             EXPECT_EQ(s.fan_speed, 40);
         }},
        {"effective brightness follows overdrive",
         R"({"overdrive": true, "brightness": 50, "overdrive_brightness": 130})",
         [](auto& s) { EXPECT_EQ(s.effective_brightness, 130); }},
        {"effective brightness without overdrive", R"({"brightness": 50, "overdrive_brightness": 130})",
         [](auto& s) { EXPECT_EQ(s.effective_brightness, 50); }},
        {"lighthouse path migrates two levels up",
         R"({"lighthouse_path": "/games/SteamVR/tools/lighthouse", "steamvr_path": "/ignored"})",
         [](auto& s) { EXPECT_EQ(s.steamvr_path, "/games/SteamVR"); }},
        {"lighthouse path without the word is not migrated",
         R"({"lighthouse_path": "/games/SteamVR/tools/other", "steamvr_path": "/svr"})",
         [](auto& s) { EXPECT_EQ(s.steamvr_path, "/svr"); }},
        {"refresh rate by name", R"({"refresh_rate": "72hz"})",
         [](auto& s) { EXPECT_EQ(s.refresh_rate, 2); }},
        {"unknown refresh rate keeps the rate", R"({"refresh_rate": "60hz"})",
         [](auto& s) { EXPECT_EQ(s.refresh_rate, 0); }},
        {"locale clamp high", R"({"active_locale": 7})", [](auto& s) { EXPECT_EQ(s.active_locale, 3); }},
        {"locale clamp low", R"({"active_locale": -1})", [](auto& s) { EXPECT_EQ(s.active_locale, 0); }},
        {"lists skip elements of another type",
         R"({"hmd_history": ["A", 5, "B"], "hmd_fan_gen": {"A": 2, "B": "1"}, "ignored_warnings": [3, "4", 5.7]})",
         [](auto& s) {
             // Only elements of the expected type are kept. 5.7 is still a number and is kept cut
             // to 5, while the string "4" is dropped; the map keeps A's 2 and drops B's "1".
             EXPECT_EQ(s.hmd_history, (std::vector<std::string>{"A", "B"}));
             EXPECT_EQ(s.hmd_fan_gen, (std::map<std::string, std::int32_t>{{"A", 2}}));
             EXPECT_EQ(s.ignored_warnings, (std::vector<std::int32_t>{3, 5}));
         }},
        {"eyetracking values of another type give the defaults",
         R"({"eyetracking": {"et_osc_port": "9001", "et_publish_memmap": 0, "et_smoothing_intensity": "0.3",
             "et_osc_ip": 5, "quad_focus_multiplier": 2, "et_enabled": true}})",
         [](auto& s) {
             EXPECT_EQ(s.et_osc_port, 9000);
             EXPECT_TRUE(s.et_publish_memmap);
             EXPECT_FLOAT_EQ(s.et_smoothing_intensity, 0.8f);
             EXPECT_EQ(s.et_osc_ip, "127.0.0.1");
             EXPECT_EQ(s.quad_focus_multiplier, "1");
             EXPECT_TRUE(s.et_enabled);
         }},
        {"eyetracking not an object reads as empty", R"({"eyetracking": 5})",
         [](auto& s) {
             // A non-object eyetracking value is read as an empty object, so fields whose default
             // is true stay true.
             EXPECT_TRUE(s.et_publish_memmap);
             EXPECT_TRUE(s.et_require_steamvr_presence);
         }},
        {"selected apps need a process name",
         R"({"eyetracking": {"et_selected_apps": [{"processName": "vrchat", "windowTitle": "VRChat"},
             {"processName": ""}, {"windowTitle": "x"}, 7, {"processName": "game", "windowTitle": 3}]}})",
         [](auto& s) {
             // Entries that are not objects, or that lack a non-empty processName, are dropped; a
             // windowTitle of another type reads as an empty string and does not drop the entry.
             EXPECT_EQ(s.et_selected_apps, (std::vector<AppEntry>{{"vrchat", "VRChat"}, {"game", ""}}));
         }},
        {"labels: non-strings read as empty",
         R"({"eyetracking": {"et_labeled_models": {"k1": "Mine", "k2": 4}, "et_removed_models": ["r", 1]}})",
         [](auto& s) {
             // Labels keep their key with an empty text when the value is not a string, whereas
             // the removed-models list drops non-strings altogether.
             EXPECT_EQ(s.et_labeled_models.at("k1"), "Mine");
             EXPECT_EQ(s.et_labeled_models.at("k2"), "");
             EXPECT_EQ(s.et_removed_models, (std::vector<std::string>{"r"}));
         }},
        // Numbers no field can take: the bound of the field's range, or its default.
        {"smoothing beyond float range", R"({"eyetracking": {"et_smoothing_intensity": 1e39}})",
         [](auto& s) { EXPECT_EQ(s.et_smoothing_intensity, 1.0f); }},
        {"smoothing below range", R"({"eyetracking": {"et_smoothing_intensity": -3}})",
         [](auto& s) { EXPECT_EQ(s.et_smoothing_intensity, 0.0f); }},
        {"colours clamped to a gain", R"({"color_r": 1e39, "color_g": -2, "color_b": 0.25})",
         [](auto& s) {
             // 1e39 is beyond float range and clamps to the gain's top of 1.0; -2 clamps to 0.0;
             // 0.25 is kept exactly.
             EXPECT_EQ(s.color_r, 1.0f);
             EXPECT_EQ(s.color_g, 0.0f);
             EXPECT_EQ(s.color_b, 0.25f);
         }},
        {"integers beyond int take the bound", R"({"brightness": 1e300, "fan_speed": -1e300, "ipd_mm": 1e39,
             "active_locale": 12345678901})",
         [](auto& s) {
             // Huge values take the range end on their side: 1e300 gives 100, -1e300 gives 40,
             // 1e39 gives 75, and 12345678901 gives locale 3.
             EXPECT_EQ(s.brightness, 100);
             EXPECT_EQ(s.fan_speed, 40);
             EXPECT_EQ(s.ipd_mm, 75);
             EXPECT_EQ(s.active_locale, 3);
         }},
        {"integers beyond int without a range take the default",
         R"({"eyetracking": {"et_osc_port": 1e39, "et_blink_mode": -12345678901, "quad_debug_gaze": 3e9},
             "hmd_fan_gen": {"A": 1e20, "B": 2}, "ignored_warnings": [1e10, 4]})",
         [](auto& s) {
             // Fields with no range fall back to their default when the number does not fit an
             // int. In the map and list, such an element is dropped, so only B's 2 and the 4
             // survive.
             EXPECT_EQ(s.et_osc_port, 9000);
             EXPECT_EQ(s.et_blink_mode, 0);
             EXPECT_EQ(s.quad_debug_gaze, 0);
             EXPECT_EQ(s.hmd_fan_gen, (std::map<std::string, std::int32_t>{{"B", 2}}));
             EXPECT_EQ(s.ignored_warnings, (std::vector<std::int32_t>{4}));
         }},
    };
    // Every row loads into a fresh state, so no row sees values left by the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UI_Run_State s;
        Load(s, c.json);
        c.check(s);
    }
}

TEST_F(SettingsFile, AFileOthersCanReadIsNarrowedAtLoad) {
    WriteText(file, R"({"eyetracking": {"et_user_token": "secret"}})");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    UI_Run_State s;
    s.settings_file = file;
    ASSERT_TRUE(LoadSettings(s));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 07777 means setuid, setgid and sticky bits must be clear too, not only the
    // group and other permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The log says why a file was kept aside: where the text broke.
TEST_F(SettingsFile, KeptAsideSaysWhy) {
    // The log must be open before the load, or the reason for keeping the file aside is not
    // recorded.
    LogFile.Open(dir.file("utility.log"));
    UI_Run_State s;
    s.settings_file = file;
    WriteText(file, R"({"fan_speed": 55,, "x": 1})");
    EXPECT_FALSE(LoadSettings(s));
    LogFile.Close();
    const std::string log = ReadText(dir.file("utility.log"));
    // Offset 17 counts from zero and points at the second comma; the kept copy is named after the
    // file with ".bad" added.
    EXPECT_NE(log.find("(invalid JSON at offset 17) as " + file + ".bad\n"), std::string::npos) << log;
}

// What is at the name but cannot be read is no broken text of the user's: it is neither moved
// aside nor written over for the rest of the run, and the log says why.
TEST_F(SettingsFile, AFileThatCannotBeReadStaysAndIsNeverSavedOver) {
    // Each row puts something at the settings path that is not a regular file; why is the reason
    // the log must give.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* why;
    } cases[] = {
        {"a folder", [&] { WriteText(file + "/kept", "x"); }, "not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, since a folder and a FIFO cannot both sit at one
        // path.
        std::filesystem::remove_all(file);
        c.arrange();
        // symlink_status reads the entry itself without following links, so the later check proves
        // it was neither replaced nor turned into a file.
        const auto type = std::filesystem::symlink_status(file).type();
        LogFile.Open(dir.file("utility.log"));
        UI_Run_State s;
        s.settings_file = file;
        EXPECT_FALSE(LoadSettings(s));
        // A changed value gives the save something to write; it must still refuse.
        s.fan_speed = 77;
        EXPECT_FALSE(SaveSettings(s));
        LogFile.Close();
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
        EXPECT_FALSE(std::filesystem::exists(file + ".bad"));
        const std::string log = ReadText(dir.file("utility.log"));
        EXPECT_NE(log.find("Cannot read the settings file " + file + " (" + c.why + ")"), std::string::npos) << log;
    }

    // As a GUI run with sudo leaves it: root's file, mode 0600, in the user's own folder, where
    // the user could rename it or replace it.
    if (::geteuid() != 0) GTEST_SKIP() << "the permission case runs as another user, which needs root";
    const struct passwd* nobody = ::getpwnam("nobody");
    // Falls back to the number 65534 when the system has no entry named nobody.
    const unsigned user = nobody ? nobody->pw_uid : 65534u;
    const std::filesystem::path home = dir.path() / "home";
    const std::string theirs = (home / "orlune_settings.json").string();
    const std::string text = R"({"fan_speed": 55, "hmd_history": ["VO2E1"]})";
    WriteText(theirs, text);
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    // The other user owns home, and dir is opened to 0755 so that user can reach it; the file
    // inside stays root's with mode 0600.
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Each failing step returns its own code, 10 to 13, so a nonzero result names the step; 0 only
    // when both load and save fail and the log names the permission error.
    const int code = testsupport::InChild([&] {
        if (!testsupport::BecomeUser(user)) return 10;
        LogFile.Open(home / "utility.log");
        UI_Run_State s;
        s.settings_file = theirs;
        if (LoadSettings(s)) return 11;
        if (SaveSettings(s)) return 12;
        LogFile.Close();
        return ReadText(home / "utility.log").find(" (Permission denied)") != std::string::npos ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
    // After the run, the text is unchanged, the owner is still root and no .bad copy was made.
    EXPECT_EQ(ReadText(theirs), text);
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(std::filesystem::exists(theirs + ".bad"));
}

// The frame reads the state under the guard while a save is on the disk: the write half of
// a save never waits for the guard.
TEST_F(SettingsFile, TheFileIsWrittenOutsideTheStateLock) {
    UI_Run_State s;
    s.settings_file = file;
    s.fan_speed = 66;
    // The image is taken here, before any thread holds the guard, so the write below needs nothing
    // from the state beyond what this call captured.
    const SettingsImageText image = TakeSettingsImage(s);
    std::promise<void> locked, release;
    // Holds the guard until release is set, standing in for a frame reading the state.
    std::thread holder([&] {
        std::lock_guard lock(s.guard);
        locked.set_value();
        release.get_future().wait();
    });
    // Waits until the guard is really held, so the write starts while it is taken.
    locked.get_future().wait();
    auto write = std::async(std::launch::async, [&] { return WriteSettingsImage(s, image); });
    // If the write waited for the guard it could not finish here. Release is set whatever the
    // outcome, so the holder ends and the join does not hang.
    const bool finished = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(write.get());
    EXPECT_NE(ReadText(file).find("\"fan_speed\": 66"), std::string::npos);

    // An image taken before the one on disk never replaces it.
    s.fan_speed = 70;
    // This image holds 70, then a save writes 71. Writing the older image still reports success,
    // but the file keeps 71.
    const SettingsImageText older = TakeSettingsImage(s);
    s.fan_speed = 71;
    ASSERT_TRUE(SaveSettings(s));
    EXPECT_TRUE(WriteSettingsImage(s, older));
    EXPECT_NE(ReadText(file).find("\"fan_speed\": 71"), std::string::npos);
}

TEST_F(SettingsFile, CommandLineTokenWinsOverTheStoredOne) {
    UI_Run_State s;
    // A token set before the load, as from the command line, is kept over the stored one; a fresh
    // state takes the stored value.
    s.et_user_token = "from-link";
    Load(s, R"({"eyetracking": {"et_user_token": "stored"}})");
    EXPECT_EQ(s.et_user_token, "from-link");
    UI_Run_State t;
    Load(t, R"({"eyetracking": {"et_user_token": "stored"}})");
    EXPECT_EQ(t.et_user_token, "stored");
}

TEST_F(SettingsFile, DefaultsGolden) {
    ::setenv("HOME", "/home/user", 1);
    UI_Run_State s;
    s.steamvr_path = DefaultSteamVrPath();  // as the program sets it at start
    s.settings_file = file;
    ASSERT_TRUE(SaveSettings(s));
    EXPECT_EQ(ReadText(file), ReadText(std::string(ORLUNE_TEST_DATA_DIR) + "/settings_defaults.json"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the user's token";
}

TEST_F(SettingsFile, SaveThenLoadKeepsEveryPersistedValue) {
    UI_Run_State a;
    a.settings_file = file;
    // Values are chosen for escaping and exact round trips: spaces, $ and quotes in a path,
    // non-ASCII text, quote and backslash in history, U+2028 in the token, and a float that must
    // come back bit for bit.
    a.steamvr_path = "/opt/Steam Library/SteamVR $x 'q'";
    a.steam_config_path = "/home/ü/.steam/config";
    a.refresh_rate = 1;
    a.color_r = 0.1f;
    a.color_g = 0.33333334f;
    a.color_b = 0.7f;
    a.brightness = -7;
    a.overdrive_brightness = 140;
    a.overdrive = true;
    a.fan_speed = 55;
    a.ipd_mm = 70;
    a.prox_offset = -300;
    a.sleep_enabled = true;
    a.active_locale = 2;
    a.hmd_history = {"VO2E123", "VO1\"x\\"};
    a.hmd_fan_gen = {{"VO2E123", 2}, {"VO1x", 1}};
    a.ignored_warnings = {3, 1};
    a.et_enabled = true;
    a.et_publish_memmap = false;
    a.et_publish_vrcft = true;
    a.et_publish_vrchat = true;
    a.et_smoothing_enabled = false;
    a.et_smoothing_intensity = 0.65f;
    a.et_left_eye_enabled = false;
    a.enabled_alignment_helper = true;
    a.seen_alignment_guide = true;
    a.dfr_settings_prompted = true;
    a.et_require_steamvr_presence = false;
    a.et_blink_mode = 2;
    a.et_osc_ip = "10.0.0.2";
    a.et_osc_port = 9100;
    a.et_selected_model = "2025-01-15_10-30-00/モデル.model";
    a.et_backported_settings = true;
    a.et_user_token = "tok\u2028en";
    a.et_labeled_models = {{"k", "ラベル"}};
    a.et_removed_models = {"gone"};
    a.et_selected_apps = {{"vrchat", "VRChat \"VR\""}, {"", "dropped"}};
    a.quad_horizontal_focus_section = "0.5";
    a.quad_debug_gaze = 1;
    ASSERT_TRUE(SaveSettings(a));

    UI_Run_State b;
    b.settings_file = file;
    ASSERT_TRUE(LoadSettings(b));
    // The saved file never holds the app with an empty process name, so it is removed from the
    // expected side before comparing.
    a.et_selected_apps.pop_back();  // an entry without a process name is not written
    EXPECT_EQ(SettingsImage(b).dump(), SettingsImage(a).dump());
    // Compared directly as well, since equal dumps alone might hide a float that printed the same
    // but loaded differently.
    EXPECT_EQ(b.color_g, a.color_g);
    EXPECT_EQ(b.et_smoothing_intensity, a.et_smoothing_intensity);
    EXPECT_EQ(b.effective_brightness, 140);
    EXPECT_EQ(b.ipd_slider_value, 70);
    EXPECT_EQ(b.et_selected_apps.size(), 1u);
}

TEST_F(SettingsFile, InvalidFileLeavesTheStateAndIsKeptAside) {
    const std::string broken = R"({"fan_speed": 55, "hmd_history": ["VO2E1"])";  // cut short
    WriteText(file, broken);
    UI_Run_State s;
    s.settings_file = file;
    // Dump of the defaults, to show a failed load changes nothing in the state.
    const std::string before = SettingsImage(s).dump();
    EXPECT_FALSE(LoadSettings(s));
    EXPECT_EQ(SettingsImage(s).dump(), before);
    // The next save writes the defaults, but what the user had is still there.
    ASSERT_TRUE(SaveSettings(s));
    EXPECT_EQ(ReadText(file + ".bad"), broken);

    WriteText(file, "also broken");
    EXPECT_FALSE(LoadSettings(s));
    EXPECT_EQ(ReadText(file + ".bad"), broken);
    // A second broken file does not overwrite the first copy; it gets the next free name,
    // ".bad.1".
    EXPECT_EQ(ReadText(file + ".bad.1"), "also broken");
}

// A save killed between its temporary file and the rename: the start removes what such a
// save left, and nothing that a save still at work holds or that belongs to another file.
TEST_F(SettingsFile, StaleTemporariesOfEndedWritersAreRemoved) {
    // Temporaries are named "." + file name + "." + two dot-separated numbers + ".tmp". gone fits
    // this file's pattern, other belongs to another file, and odd has a part that is not a number.
    const std::string ours = "." + std::filesystem::path(file).filename().string() + ".";
    const std::string gone = dir.file(ours + "2147483646.3.tmp");
    const std::string other = dir.file(".other.json.2147483646.0.tmp");
    const std::string odd = dir.file(ours + "x.0.tmp");
    for (const std::string& f : {gone, other, odd}) WriteText(f, "{");
    // An open ReplacementFile stands for a save still at work: its temporary must survive the
    // sweep.
    platform::ReplacementFile running;
    ASSERT_TRUE(running.Open(file)) << running.error();
    // Exactly one file matches and is removed: gone.
    EXPECT_EQ(platform::RemoveStaleTemporaries(file), 1);
    EXPECT_FALSE(std::filesystem::exists(gone));
    for (const std::string& f : {running.temporary().string(), other, odd})
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(SettingsFile, MissingFileFailsToLoad) {
    UI_Run_State s;
    s.settings_file = dir.file("absent.json");
    EXPECT_FALSE(LoadSettings(s));
}

TEST_F(SettingsFile, FailedSaveReportsFailureAndKeepsTheOldFile) {
    UI_Run_State s;
    s.settings_file = dir.file("no/such/folder/orlune_settings.json");
    // A missing folder makes the save fail, not create folders.
    EXPECT_FALSE(SaveSettings(s));

    s.settings_file = file;
    s.fan_speed = 77;
    ASSERT_TRUE(SaveSettings(s));
    const std::string good = ReadText(file);

    // A write that the system cuts short (here: a file-size limit) must not reach the file.
    struct sigaction ignore {
    }, old{};
    // With SIGXFSZ ignored, writing past the size limit fails with an error instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // 64 bytes is less than the saved file, so the write is cut short part way.
    small.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &small);
    s.fan_speed = 90;
    const bool saved_ok = SaveSettings(s);
    // Limit and handler are restored before any check, so a failed expectation cannot leave them
    // set for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(ReadText(file), good);
    // No temporary left behind.
    int files = 0;
    // Only the settings file itself may remain: a temporary left behind would make the count 2.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsFile, ConcurrentChangesAndSavesAlwaysLeaveAValidFile) {
    UI_Run_State s;
    s.settings_file = file;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // Three writers, each changing the state under the guard and then saving outside it, 30
        // times.
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 30; ++i) {
                {
                    std::lock_guard lock(s.guard);
                    s.hmd_fan_gen["serial" + std::to_string(t)] = i;
                    s.hmd_history.push_back(std::to_string(t * 100 + i));
                }
                SaveSettings(s);
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        UI_Run_State reader;
        reader.settings_file = file;
        if (std::filesystem::exists(file)) {
            // Runs while writers save; any file present at the path must parse, so a reader never
            // sees a half-written one.
            EXPECT_TRUE(LoadSettings(reader));
        }
    }
    for (auto& t : threads) t.join();
    UI_Run_State last;
    last.settings_file = file;
    ASSERT_TRUE(LoadSettings(last));
    // 90 is 3 threads times 30 pushes; the count is reached only if the file ends with the newest
    // image, not an older one saved later.
    EXPECT_EQ(last.hmd_history.size(), 90u);
}

class OldSettingsPort : public SettingsFile {
  protected:
    void WriteOld(const std::string& text) {
        // A relative path, resolved in the test folder through the fixture's change of working
        // folder.
        WriteText(dir.path() / "eyetracking/GazeClient/eyetracking_settings.json", text);
    }
};

TEST_F(OldSettingsPort, WithoutTheOldFileNothingIsPortedOrSaved) {
    UI_Run_State s;
    Load(s, "{}");
    EXPECT_FALSE(s.et_backported_settings);
    // Without an old file the settings file is left as written, byte for byte: no save happens.
    EXPECT_EQ(ReadText(file), "{}");
}

TEST_F(OldSettingsPort, PortsOnceSetsTheFlagAndSaves) {
    // Old keys feed new fields: camera_enabled sets et_enabled, submit_to_xr sets
    // et_publish_memmap, and the quoted smoothing_intensity is parsed into the float.
    WriteOld(R"({"named_models": {"a": "Alpha"}, "smoothing_intensity": "0.65", "camera_enabled": true,
        "submit_to_xr": false, "submit_to_vrcft": true, "submit_to_vrchat_osc": true, "smoothing_enabled": false,
        "left_eye_enabled": false, "right_eye_enabled": false, "enabled_alignment_helper": true,
        "seen_alignment_guide": true, "dfr_settings_prompted": true, "osc_ip": "192.0.2.1", "osc_port": 9002,
        "user_testing_token": "old-token", "selected_model": "m.model", "quad_horizontal_focus_section": "0.7",
        "quad_vertical_focus_section": "0.8", "quad_peripheral_multiplier": "0.2", "quad_focus_multiplier": "1.5",
        "quad_transition_thickness": "0.1", "quad_debug_gaze": 1, "blink_mode": 2})");
    UI_Run_State s;
    Load(s, R"({"eyetracking": {"et_labeled_models": {"b": "Beta"}}})");
    EXPECT_TRUE(s.et_backported_settings);
    EXPECT_EQ(s.et_labeled_models.size(), 2u);  // merged, never removed
    EXPECT_FLOAT_EQ(s.et_smoothing_intensity, 0.65f);
    EXPECT_TRUE(s.et_enabled);
    EXPECT_FALSE(s.et_publish_memmap);
    EXPECT_TRUE(s.et_publish_vrcft && s.et_publish_vrchat);
    EXPECT_FALSE(s.et_smoothing_enabled || s.et_left_eye_enabled || s.et_right_eye_enabled);
    EXPECT_TRUE(s.enabled_alignment_helper && s.seen_alignment_guide && s.dfr_settings_prompted);
    EXPECT_EQ(s.et_osc_ip, "192.0.2.1");
    EXPECT_EQ(s.et_osc_port, 9002);
    EXPECT_EQ(s.et_user_token, "old-token");
    EXPECT_EQ(s.et_selected_model, "m.model");
    EXPECT_EQ(s.quad_transition_thickness, "0.1");
    EXPECT_EQ(s.quad_debug_gaze, 1);
    EXPECT_EQ(s.et_blink_mode, 2);

    // Saved with the flag: the next start no longer reads the old file.
    WriteOld(R"({"camera_enabled": false})");
    UI_Run_State again;
    again.settings_file = file;
    ASSERT_TRUE(LoadSettings(again));
    EXPECT_TRUE(again.et_enabled);
}

TEST_F(OldSettingsPort, SmoothingIntensityText) {
    struct Case {
        const char* value;
        float expected;
    } cases[] = {
        {R"("0.65")", 0.65f},   {"0.65", 0.8f},      {R"("abc")", 0.3f},
        {R"(" 0.3xyz")", 0.3f}, {R"("1e99")", 0.3f}, {R"("nan")", 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteOld(std::string(R"({"osc_port": 9005, "smoothing_intensity": )") + c.value + "}");
        UI_Run_State s;
        Load(s, R"({"eyetracking": {"et_smoothing_intensity": 0.3}})");
        EXPECT_FLOAT_EQ(s.et_smoothing_intensity, c.expected);
        EXPECT_EQ(s.et_osc_port, 9005) << "the rest of the port still happens";
    }
}

// An old file that does not parse ports nothing: the flag stays unset and the new file's values
// stand.
TEST_F(OldSettingsPort, InvalidOldFilePortsNothing) {
    WriteOld("{not json");
    UI_Run_State s;
    Load(s, R"({"eyetracking": {"et_enabled": true}})");
    EXPECT_FALSE(s.et_backported_settings);
    EXPECT_TRUE(s.et_enabled);
}

}  // namespace
