// vrpathreg and vrcmd as the utility runs them, against fake tools in a temporary SteamVR
// tree: the exact command lines, how output is read, and what reaches the user.
#include "steamvr/steamvr_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeSteamVR;
using testsupport::ReadText;

// Each test gets a temporary folder holding a fake SteamVR tree and an app folder whose name holds
// a space and a quote. The working directory is held in that app folder until TearDown, and the
// log goes to utility.log there. Every text the tools would show in a box is collected in messages
// instead.
class SteamVRToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Language 1 yields the English lead "Install failed: ", which the failure tests match
        // against.
        SetLanguage(1);
        // A space and a quote in the utility's folder: the folder must stay one argument.
        app = dir.path() / "Orlune \"Utility\" app";
        fs::create_directories(app);
        // The install tests give relative driver folders and expect them turned into absolute
        // paths under this folder, so the working directory must be the app folder.
        chdir_ = std::make_unique<testsupport::ScopedChdir>(app);
        testsupport::PlaceDriverFolders(app);
        LogFile.Open((app / "utility.log").string());
        state.settings_file = (app / "orlune_settings.json").string();
        state.steamvr_path = steamvr.Folder().string();
        // This sets steamvr_folder_valid and lighthouse_console_path from state.steamvr_path, so
        // it must come after that assignment.
        LocateLighthouseConsole(state);
        // The hook stands in for the real dialog. Each text a tool failure would show is appended,
        // and tests compare the whole vector, so both extra boxes and missing boxes are caught.
        SetSteamVRMessageBox([this](const std::string& text) { messages.push_back(text); });
    }
    void TearDown() override {
        // This is cleared first, so a later call cannot reach a lambda that captures this fixture
        // after it is destroyed.
        SetSteamVRMessageBox(nullptr);
        LogFile.Close();
        chdir_.reset();
    }

    // A fresh tree and driver folders, the folder valid and nothing registered.
    void Reset() {
        fs::remove_all(steamvr.Folder());
        // A new FakeSteamVR over the same two paths gives each case fresh tools, with no mode,
        // removal or recorded call left from the case before.
        steamvr = FakeSteamVR(steamvr.Folder(), steamvr.Config());
        fs::remove_all(app / "eyetracking");
        fs::remove_all(app / "steamvr");
        testsupport::PlaceDriverFolders(app);
        // This is located again because a case may have marked the folder invalid or removed the
        // tool.
        LocateLighthouseConsole(state);
        // A passing case may have raised these flags, and the failure cases check that they stay
        // false.
        state.eyetracking_driver_registered = state.steamvr_addon_registered = false;
        messages.clear();
    }

    // Gives the argument lists of each recorded run of the named tool, in call order and without
    // the program itself; for example, after one install it holds {"adddriver", folder}, {"show"}.
    std::vector<std::vector<std::string>> Argvs(const std::string& tool) {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : steamvr.Calls(tool)) out.push_back(call.args);
        return out;
    }

    testsupport::TempDir dir;
    // Members are built in declaration order, so dir exists before the fake tree is made inside
    // it.
    FakeSteamVR steamvr{dir.path() / "Steam" / "steamapps" / "common" / "SteamVR", dir.path() / "Steam" / "config"};
    fs::path app;
    // A pointer, so the change of directory can begin in SetUp once app exists and end in TearDown
    // before dir is removed.
    std::unique_ptr<testsupport::ScopedChdir> chdir_;
    UI_Run_State state;
    std::vector<std::string> messages;
};

// The folder counts as valid only when a regular file stands at the console's path.
TEST_F(SteamVRToolsTest, LocatingTheLighthouseConsoleDecidesWhetherTheFolderIsValid) {
    EXPECT_TRUE(state.steamvr_folder_valid);
    EXPECT_EQ(state.lighthouse_console_path, steamvr.LighthouseConsole().string());
    // A folder standing where the tool should be does not count.
    fs::remove(steamvr.LighthouseConsole());
    fs::create_directory(steamvr.LighthouseConsole());
    LocateLighthouseConsole(state);
    EXPECT_FALSE(state.steamvr_folder_valid);
}

// Each install runs vrpathreg adddriver with the folder, then show, and the flag comes from what
// show answers. The LD_PRELOAD set here points at a file that does not exist.
TEST_F(SteamVRToolsTest, InstallsRegisterEachFolderAsOneAbsoluteArgumentThenCheck) {
    // A preload meant for this process (the Steam overlay's, when Steam started the utility)
    // must not reach the tools: ld.so's complaint alone would read as a failed install.
    testsupport::ScopedEnv env;
    env.Set("LD_PRELOAD", "/nonexistent-orlune/overlay.so");
    // A pointer to member lets one loop check whichever flag belongs to the install.
    struct Case {
        bool (*install)(UI_Run_State&);
        const char* folder;
        std::atomic<bool> UI_Run_State::*flag;
    };
    for (const Case& c : {Case{InstallEyetrackingDriver, "eyetracking/GazeDriver",
                               &UI_Run_State::eyetracking_driver_registered},
                          Case{InstallSteamVRAddon, "steamvr/OrluneSteamVR", &UI_Run_State::steamvr_addon_registered}}) {
        SCOPED_TRACE(c.folder);
        // Calls are cleared per case, so the expected list holds only this install's two runs.
        steamvr.ClearCalls();
        EXPECT_FALSE(state.*c.flag);
        EXPECT_TRUE(c.install(state));
        const std::string absolute = (app / c.folder).string();
        // The relative folder arrives as one absolute argument, with the quote and space in the
        // app folder's name kept inside it.
        const std::vector<std::vector<std::string>> expected{{"adddriver", absolute}, {"show"}};
        EXPECT_EQ(Argvs("vrpathreg"), expected);
        EXPECT_TRUE(state.*c.flag) << "the check after the install found it registered";
        const auto calls = steamvr.Calls("vrpathreg");
        ASSERT_FALSE(calls.empty());
        // Run as SteamVR's scripts run it: its libraries first, no preload, nothing on stdin.
        EXPECT_EQ(calls[0].Env("LD_LIBRARY_PATH").rfind(steamvr.Bin().string(), 0), 0u);
        EXPECT_FALSE(calls[0].HasEnv("LD_PRELOAD"));
        EXPECT_EQ(calls[0].stdin_data, "");
    }
    // A successful install shows no box at all.
    EXPECT_TRUE(messages.empty());
}

// Each failure shows exactly one box, registers nothing and leaves both flags down. Failures found
// before the tool runs show a fixed text, and the rest show the lead plus what the tool or the
// runner said.
TEST_F(SteamVRToolsTest, InstallFailuresSayWhy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool (*install)(UI_Run_State&);
        int text;          // the whole message is this text; 0: see said
        const char* said;  // the message leads with "Install failed:" and holds this
        bool tool_runs;
    };
    const Case cases[] = {
        {"folder invalid", [&] { state.steamvr_folder_valid = false; }, InstallEyetrackingDriver, 16, "",
         false},
        {"vrpathreg missing", [&] { steamvr.Remove("vrpathreg"); }, InstallSteamVRAddon, 13, "", false},
        {"driver folder missing", [&] { fs::remove_all(app / "eyetracking"); }, InstallEyetrackingDriver, 14,
         "", false},
        {"add-on folder missing", [&] { fs::remove_all(app / "steamvr"); }, InstallSteamVRAddon, 15, "",
         false},
        {"add-on folder is a file",
         [&] {
             fs::remove_all(app / "steamvr" / "OrluneSteamVR");
             testsupport::WriteText(app / "steamvr" / "OrluneSteamVR", "");
         },
         InstallSteamVRAddon, 15, "", false},
        {"error on stdout", [&] { steamvr.SetMode("vrpathreg", "stdout"); }, InstallEyetrackingDriver, 0,
         "Error: the fake vrpathreg was told to fail", true},
        {"error on stderr only", [&] { steamvr.SetMode("vrpathreg", "stderr"); }, InstallSteamVRAddon, 0,
         "Error: the fake vrpathreg was told to fail", true},
        {"vrpathreg cannot start", [&] { steamvr.MakeUnstartable("vrpathreg"); }, InstallEyetrackingDriver, 0,
         "vrpathreg could not be started", false},
        {"vrpathreg stopped at its time bound", [&] { steamvr.SetMode("vrpathreg", "hang"); },
         InstallSteamVRAddon, 0, "vrpathreg did not end in time", true},
    };
    // A 300 ms bound makes the hang case end quickly. The default is restored after the loop, so
    // later tests do not inherit the short bound.
    SetSteamVRToolTimeout(std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset comes before arrange, so the arranged change is the only difference from a working
        // setup.
        Reset();
        c.arrange();
        EXPECT_FALSE(c.install(state));
        ASSERT_EQ(messages.size(), 1u);
        if (c.text) {
            EXPECT_EQ(messages[0], GetText(c.text));
        } else {
            EXPECT_EQ(messages[0].rfind("Install failed: ", 0), 0u) << messages[0];
            EXPECT_NE(messages[0].find(c.said), std::string::npos) << messages[0];
        }
        // The first five cases fail before vrpathreg runs, and an unstartable tool records no call
        // either. Only the three cases that reach the tool leave calls.
        EXPECT_EQ(!steamvr.Calls("vrpathreg").empty(), c.tool_runs);
        // The fake's own record confirms that no failed install left anything registered.
        EXPECT_TRUE(steamvr.Registered().empty());
        EXPECT_FALSE(state.eyetracking_driver_registered);
        EXPECT_FALSE(state.steamvr_addon_registered);
    }
    SetSteamVRToolTimeout(kSteamVRToolTimeout);
    // The log is closed before it is read, so every line written so far is in the file.
    LogFile.Close();
    const std::string log = ReadText(app / "utility.log");
    EXPECT_NE(log.find("vrpathreg could not be started"), std::string::npos) << log;
    EXPECT_NE(log.find("vrpathreg did not end in time"), std::string::npos) << log;
}

// The lead is the user's language's own; what vrpathreg said follows in its words.
TEST_F(SteamVRToolsTest, AnInstallFailureLeadsWithTheLanguagesOwnWords) {
    // Language 2 leads with its own text and a full-width colon with no space after it;
    // vrpathreg's output follows unchanged in both languages.
    const struct {
        int language;
        std::string expected;
    } cases[] = {
        {1, "Install failed: Error: the fake vrpathreg was told to fail"},
        {2, "インストールに失敗しました：Error: the fake vrpathreg was told to fail"},
    };
    steamvr.SetMode("vrpathreg", "stdout");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        messages.clear();
        // The language applies to every later GetText call, hence the reset to 1 at the end.
        SetLanguage(c.language);
        EXPECT_FALSE(InstallSteamVRAddon(state));
        EXPECT_EQ(messages, std::vector<std::string>{c.expected});
    }
    SetLanguage(1);
}

// Every failure of vrcmd is logged with how it ended and what it said; only SteamVR's absence
// is the user's to act on.
TEST_F(SteamVRToolsTest, EveryFailingVrcmdIsLoggedWithItsStatusAndOutput) {
    // logged is the line from "vrcmd" onward. The value 1.5 appears as 1.500000 because it is
    // formatted before the run. The tool's line breaks are written as a literal backslash-n, which
    // keeps the entry on one line. Only the not-running case shows a box.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
        std::vector<std::string> shown;
    } cases[] = {
        {"ends with an error, no VRInitError", [&] { steamvr.SetMode("vrcmd", "stdout"); },
         "vrcmd --set-settings-float steamvr.hmdDisplayColorGainR 1.500000 failed (vrcmd ended with code 1): "
         "Error: the fake vrcmd was told to fail",
         {}},
        {"SteamVR not running", [&] { steamvr.SetMode("vrcmd", "not-running"); },
         "vrcmd --set-settings-float steamvr.hmdDisplayColorGainR 1.500000 failed (vrcmd ended with code 1: SteamVR is not running): "
         "Connecting to SteamVR...\\nVRInitError_Init_NoServerForBackgroundApp (121)\\nDone.",
         {GetText(20)}},
        {"stopped at its time bound", [&] { steamvr.SetMode("vrcmd", "hang"); },
         "vrcmd --set-settings-float steamvr.hmdDisplayColorGainR 1.500000 failed (vrcmd did not end in time): ",
         {}},
        {"cannot start", [&] { steamvr.MakeUnstartable("vrcmd"); },
         "vrcmd --set-settings-float steamvr.hmdDisplayColorGainR 1.500000 failed (vrcmd could not be started): ",
         {}},
    };
    SetSteamVRToolTimeout(std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.arrange();
        // Opening starts an empty file; the last check in this test, which expects "", relies on
        // this.
        LogFile.Open((app / "utility.log").string());
        SetSteamVRFloat(state, kColorGainSettings[0], "1.5");
        LogFile.Close();
        const std::string log = ReadText(app / "utility.log");
        // One line of its own (a run stopped at the bound also has the runner's line).
        ASSERT_EQ(testsupport::Count(log, " | vrcmd "), 1) << log;
        // The +3 skips " | ", so the substring runs from "vrcmd" to the end of that line and is
        // compared whole.
        const std::size_t line = log.find(" | vrcmd ") + 3;
        EXPECT_EQ(log.substr(line, log.find('\n', line) - line), c.logged);
        EXPECT_EQ(messages, c.shown);
    }
    SetSteamVRToolTimeout(kSteamVRToolTimeout);
    // A run that went well leaves no line.
    Reset();
    LogFile.Open((app / "utility.log").string());
    SetSteamVRFloat(state, kColorGainSettings[0], "1.5");
    LogFile.Close();
    EXPECT_EQ(ReadText(app / "utility.log"), "");
}

// A show that could not run tells nothing about the registration: the flags keep what they
// were (so a hanging tool never raises the add-on prompt), and the log says why, once.
TEST_F(SteamVRToolsTest, AShowThatCouldNotRunKeepsTheFlagsAndLogsWhy) {
    // Each case makes show fail in its own way; the logged text is expected exactly once per case.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* logged;
    };
    const Case cases[] = {
        {"stopped at its time bound", [&] { steamvr.SetMode("vrpathreg", "hang"); },
         "vrpathreg show did not end in time"},
        {"cannot start", [&] { steamvr.MakeUnstartable("vrpathreg"); },
         "vrpathreg show could not be started"},
        {"ends with an error", [&] { steamvr.SetMode("vrpathreg", "stdout"); },
         "vrpathreg show ended with code 1"},
    };
    SetSteamVRToolTimeout(std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        CheckSteamVRAddon(state);  // an answer first: what an earlier test left is forgotten
        c.arrange();
        LogFile.Open((app / "utility.log").string());
        // Both starting values are tried, so a failing show is seen neither to clear the flags nor
        // to raise them.
        for (const bool before : {true, false}) {
            state.eyetracking_driver_registered = state.steamvr_addon_registered = before;
            CheckEyetrackingDriver(state);
            CheckSteamVRAddon(state);
            EXPECT_EQ(state.eyetracking_driver_registered, before);
            EXPECT_EQ(state.steamvr_addon_registered, before);
        }
        EXPECT_TRUE(messages.empty());
        LogFile.Close();
        const std::string log = ReadText(app / "utility.log");
        // Four failing shows run (two checks on each of two passes), yet the reason is logged
        // once, so a repeating failure is not logged on each call.
        EXPECT_EQ(testsupport::Count(log, c.logged), 1) << log;
    }
    SetSteamVRToolTimeout(kSteamVRToolTimeout);

    // Once the tool answers again its answer counts, and a later failure is logged anew.
    Reset();
    LogFile.Open((app / "utility.log").string());
    state.steamvr_addon_registered = true;
    CheckSteamVRAddon(state);
    // The fresh tree has nothing registered, so an answering show clears the flag raised above.
    EXPECT_FALSE(state.steamvr_addon_registered);
    steamvr.SetMode("vrpathreg", "stdout");
    CheckSteamVRAddon(state);
    steamvr.SetMode("vrpathreg", "ok");
    CheckSteamVRAddon(state);
    steamvr.SetMode("vrpathreg", "stdout");
    CheckSteamVRAddon(state);
    LogFile.Close();
    // The sequence is fail, answer, fail. The answer in between lets the second failure be logged
    // again, giving two lines.
    EXPECT_EQ(testsupport::Count(ReadText(app / "utility.log"), "vrpathreg show ended with code 1"), 2);
}

// The eyetracking check needs both "GazeDriver" and "OrluneEyetracking", and the add-on check
// needs "OrluneSteamVR" and a lower-case "steamvr". They may appear on any line, and case matters,
// as the second and fourth cases show.
TEST_F(SteamVRToolsTest, ChecksNeedBothNamesCaseSensitiveAnywhereInTheOutput) {
    struct Case {
        const char* show;
        bool eyetracking, addon;
    };
    const Case cases[] = {
        {"\tOrluneEyetracking : /x/eyetracking/GazeDriver\n\tOrluneSteamVR : /x/steamvr/OrluneSteamVR\n", true, true},
        {"GazeDriver\nsomething else\nOrluneEyetracking", true, false},
        {"\tGazeDriver : /x/GazeDriver\n", false, false},
        {"gazedriver orluneeyetracking\n", false, false},
        {"\tOrluneSteamVR : /x/OrluneSteamVR\n", false, false},  // no lower-case "steamvr"
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.show);
        // Each flag starts opposite to its expected result, so every case proves that the check
        // wrote it.
        state.eyetracking_driver_registered = !c.eyetracking;
        state.steamvr_addon_registered = !c.addon;
        steamvr.SetShow(c.show);
        CheckEyetrackingDriver(state);
        CheckSteamVRAddon(state);
        EXPECT_EQ(state.eyetracking_driver_registered, c.eyetracking);
        EXPECT_EQ(state.steamvr_addon_registered, c.addon);
    }
    // Without a valid folder, or without the tool, the flags keep their values and nothing runs.
    steamvr.ClearCalls();
    // An invalid folder stops the check before any tool runs; the flag keeps its value.
    state.steamvr_folder_valid = false;
    state.eyetracking_driver_registered = true;
    CheckEyetrackingDriver(state);
    EXPECT_TRUE(state.eyetracking_driver_registered);
    state.steamvr_folder_valid = true;
    steamvr.Remove("vrpathreg");
    CheckSteamVRAddon(state);
    EXPECT_TRUE(steamvr.Calls("vrpathreg").empty());
    EXPECT_TRUE(messages.empty());
}

TEST_F(SteamVRToolsTest, ConfigPathIsLearntOnceAndKeptInTheSettingsFile) {
    // The lines end in \r\n, and the expected value carries no trailing \r.
    steamvr.SetShow("Runtime path = /opt/SteamVR\r\nConfig path = /home/u/.local/share/Steam/config\r\nLog path = /x\r\n");
    EXPECT_EQ(GetSteamConfigPath(state), "/home/u/.local/share/Steam/config");
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 1u);
    UI_Run_State reloaded;
    reloaded.settings_file = state.settings_file;
    // A fresh state loaded from the same file proves that the path was written to the settings
    // file, not only kept in memory.
    ASSERT_TRUE(LoadSettings(reloaded));
    EXPECT_EQ(reloaded.steam_config_path, "/home/u/.local/share/Steam/config");
    // Already known: no tool runs.
    EXPECT_EQ(GetSteamConfigPath(state), "/home/u/.local/share/Steam/config");
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 1u);
}

TEST_F(SteamVRToolsTest, ConfigPathLineVariants) {
    struct Case {
        const char* show;
        const char* expected;
        bool saved;
    };
    // The first case shows that a last line without a newline still counts. With no "Config path"
    // line, nothing is saved and the result is empty.
    const Case cases[] = {
        {"Config path = /c/last line", "/c/last line", true},
        {"a\nConfig path = \nb\n", "", true},  // an empty value is saved, so asked again next time
        {"Runtime path = /r\n", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.show);
        state.steam_config_path.clear();
        fs::remove(state.settings_file);
        steamvr.SetShow(c.show);
        EXPECT_EQ(GetSteamConfigPath(state), c.expected);
        EXPECT_EQ(fs::exists(state.settings_file), c.saved);
    }
    // Without the line every call asks the tool again.
    steamvr.ClearCalls();
    GetSteamConfigPath(state);
    GetSteamConfigPath(state);
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 2u);
}

// The result is a null Json for a missing file, unparsable text, a directory at the file's path,
// and with no known config path and an invalid folder.
TEST_F(SteamVRToolsTest, ReadsSteamVRSettingsOnlyFromAParsableRegularFile) {
    EXPECT_TRUE(ReadSteamVRSettings(state).is_null()) << "no file yet";
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr":{"motionSmoothing":false}})");
    const Json settings = ReadSteamVRSettings(state);
    ASSERT_TRUE(settings.is_object());
    EXPECT_TRUE(settings["steamvr"]["motionSmoothing"].is_bool());
    // Truncated JSON yields null, and the read goes on without throwing.
    testsupport::WriteText(steamvr.SettingsFile(), "{\"steamvr\": ");
    EXPECT_TRUE(ReadSteamVRSettings(state).is_null());
    fs::remove(steamvr.SettingsFile());
    fs::create_directory(steamvr.SettingsFile());
    EXPECT_TRUE(ReadSteamVRSettings(state).is_null());
    state.steam_config_path.clear();
    state.steamvr_folder_valid = false;
    EXPECT_TRUE(ReadSteamVRSettings(state).is_null());
}

// A leading number is read and the rest of the text is ignored, so "  2x" gives 2. The output uses
// the %f form with six decimals. Empty or blank text, infinities, NaN and values that overflow,
// such as 1e999, are refused.
TEST(SteamVRFloatText, OnlyFiniteNumbersInPercentFForm) {
    struct Case {
        const char* text;
        const char* formatted;  // null: rejected
    };
    const Case cases[] = {
        {"1.5", "1.500000"}, {"  2x", "2.000000"}, {"+0.25", "0.250000"}, {"-1", "-1.000000"},
        {".5", "0.500000"},  {"abc", nullptr},     {"", nullptr},         {"inf", nullptr},
        {"nan", nullptr},    {"-inf", nullptr},    {"1e999", nullptr},    {" ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(FormatSteamVRFloat(c.text, out), c.formatted != nullptr);
        if (c.formatted) {
            EXPECT_EQ(out, c.formatted);
        }
    }
}

// Only the valid value leads to a run. Text refused by formatting is dropped with no box.
TEST_F(SteamVRToolsTest, ColourTintRunsVrcmdWithTheNameAndTheFormattedValue) {
    SetSteamVRFloat(state, kColorGainSettings[0], "1.5");
    SetSteamVRFloat(state, kColorGainSettings[1], "abc");
    SetSteamVRFloat(state, kColorGainSettings[2], "nan");
    const std::vector<std::vector<std::string>> expected{
        {"--set-settings-float", "steamvr.hmdDisplayColorGainR", "1.500000"}};
    EXPECT_EQ(Argvs("vrcmd"), expected);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(steamvr.Calls("vrcmd")[0].Env("LD_LIBRARY_PATH").rfind(steamvr.Bin().string(), 0), 0u);

    // A SteamVR that is not running shows one text, and a missing vrcmd shows another.
    steamvr.SetMode("vrcmd", "not-running");
    SetSteamVRFloat(state, "steamvr.hmdDisplayColorGainB", "0.9");
    EXPECT_EQ(messages, std::vector<std::string>{GetText(20)});

    messages.clear();
    steamvr.Remove("vrcmd");
    SetSteamVRFloat(state, "steamvr.hmdDisplayColorGainB", "0.9");
    EXPECT_EQ(messages, std::vector<std::string>{GetText(21)});

    messages.clear();
    state.steamvr_folder_valid = false;
    // With the folder invalid, nothing runs and no box appears.
    SetSteamVRFloat(state, "steamvr.hmdDisplayColorGainB", "0.9");
    EXPECT_TRUE(messages.empty());
}

// Async posts are keyed by setting name. While the slow run of "0" is under way, later red values
// replace the one waiting, and blue waits under its own key.
TEST_F(SteamVRToolsTest, TintWorkerAppliesTheNewestValueOfEachSettingLast) {
    steamvr.SetMode("vrcmd", "slow:400");
    // The keystrokes of "0.5" in the red field, then one of the blue field, while the first run is slow.
    for (const char* typed : {"0", "0.", "0.5"}) SetSteamVRFloatAsync(state, "steamvr.hmdDisplayColorGainR", typed);
    SetSteamVRFloatAsync(state, "steamvr.hmdDisplayColorGainB", "2");
    // Waiting until the worker is idle means every queued run has ended before the calls are read.
    SteamVRToolWorkerInstance().WaitIdle();
    std::map<std::string, std::string> last;
    std::vector<std::string> red;
    for (const auto& call : steamvr.Calls("vrcmd")) {
        ASSERT_EQ(call.args.size(), 3u);
        last[call.args[1]] = call.args[2];
        if (call.args[1] == "steamvr.hmdDisplayColorGainR") red.push_back(call.args[2]);
    }
    EXPECT_EQ(last["steamvr.hmdDisplayColorGainR"], "0.500000");
    EXPECT_EQ(last["steamvr.hmdDisplayColorGainB"], "2.000000");
    EXPECT_EQ(std::count(red.begin(), red.end(), "0.500000"), 1) << "a value replaced while waiting never runs twice";
}

// Busy is true for a key that is running or waiting. Stop drops the waiting G, ends the hanging R
// at the 300 ms bound, and refuses any later Post.
TEST_F(SteamVRToolsTest, StoppingTheWorkerDropsWhatWaitsAndEndsTheRunningToolAtItsBound) {
    SetSteamVRToolTimeout(std::chrono::milliseconds(300));
    steamvr.SetMode("vrcmd", "hang");
    SteamVRToolWorker worker;
    const auto tint = [&](const char* name) { return [this, name] { SetSteamVRFloat(state, name, "1"); }; };
    worker.Post("R", tint("steamvr.hmdDisplayColorGainR"));
    // Waiting until R's vrcmd has started makes G wait behind it rather than run.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !steamvr.Calls("vrcmd").empty(); }));
    EXPECT_TRUE(worker.Busy("R"));
    worker.Post("G", tint("steamvr.hmdDisplayColorGainG"));
    EXPECT_TRUE(worker.Busy("G"));
    worker.Stop();
    EXPECT_FALSE(worker.Busy("R") || worker.Busy("G"));
    EXPECT_FALSE(worker.Post("B", tint("steamvr.hmdDisplayColorGainB"))) << "nothing starts once stopped";
    SetSteamVRToolTimeout(kSteamVRToolTimeout);
    EXPECT_EQ(steamvr.Calls("vrcmd").size(), 1u) << "the waiting value was dropped";
}

// What main does at shutdown: hanging tools (an install on the tool worker, a check on its
// own thread) end at once, the install's failure shows no box that would hold up the exit, and
// no other tool starts (in a process of its own, as the stop is for good).
TEST_F(SteamVRToolsTest, StopSteamVRToolsEndsHangingToolsAtOnceWithoutABox) {
    // Both vrpathreg runs hang: the install's adddriver and the check's show. The count of 2 below
    // means both have started.
    steamvr.SetMode("vrpathreg", "hang");
    // The threadsafe style runs the child in a freshly started process, which suits a parent that
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code holds one bit per failed condition: 1 when the stop took 3 s or more,
    // 2 when a further tool ran, 4 when a box was shown.
    EXPECT_EXIT(
        {
            SteamVRToolWorker worker;
            worker.Post(kSteamVRAddonInstallJob, [this] { InstallSteamVRAddon(state); });
            std::thread check([this] { CheckEyetrackingDriver(state); });
            testsupport::WaitFor([&] { return steamvr.Calls("vrpathreg").size() == 2; });
            const auto begin = std::chrono::steady_clock::now();
            StopSteamVRTools();
            worker.Stop();
            check.join();
            const bool quick = std::chrono::steady_clock::now() - begin < std::chrono::seconds(3);
            CheckSteamVRAddon(state);
            const bool no_more_runs = steamvr.Calls("vrpathreg").size() == 2;
            const bool no_box = messages.empty();
            // _Exit skips the fixture's destructor: the child's own folder goes first.
            std::error_code ec;
            fs::remove_all(dir.path(), ec);
            std::_Exit((quick ? 0 : 1) | (no_more_runs ? 0 : 2) | (no_box ? 0 : 4));
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
