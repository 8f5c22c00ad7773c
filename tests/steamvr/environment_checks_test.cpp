// The environment checks against fixtures: locale variables, version files, DRM connector trees
// with EDIDs built here, OpenXR manifest folders, the layer's settings file and a fake pactl.
#include "steamvr/environment_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>

#include "core/entry.h"
#include "core/log.h"
#include "platform/files.h"
#include "tests/support/drm_tree.h"
#include "tests/support/fake_pactl.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadText;
using testsupport::WriteText;

// Fixture that gives each test a temporary folder and opens the program's log inside it, so a test
// can check what the call under test logged.
class EnvironmentChecks : public ::testing::Test {
  protected:
    // The log is opened before the test body runs, so every line the call writes lands in this
    // folder's file. TearDown closes it again for the next test's fixture.
    void SetUp() override { LogFile.Open(dir.path() / "utility.log"); }
    void TearDown() override { LogFile.Close(); }
    // Flushes first because lines may still be buffered; without the flush a message written just
    // before could be missing from the text read back.
    std::string LogText() {
        LogFile.Flush();
        return ReadText(dir.path() / "utility.log");
    }
    // A plain substring search over the whole log, so a message matches wherever it appears and
    // however often.
    bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }

    // One folder per test; every path this fixture reads or writes is built from it.
    testsupport::TempDir dir;
};

// Each row sets the three locale variables and runs detection from a given starting locale. It
// then checks the resulting locale index and the language written after "Found system locale: ".
// The rows show ja giving 2 and en giving 1, while any other language keeps the starting value: de
// from 0 stays 0, de from 2 stays 2.
TEST_F(EnvironmentChecks, LanguageFollowsTheMessageLocaleVariables) {
    using V = std::optional<std::string>;
    // An empty optional leaves a variable unset, while "" sets it to an empty string. before and
    // after are the locale index around the call, and found is the text expected in the log.
    struct Case {
        V lc_all, lc_messages, lang;
        std::int32_t before, after;
        const char* found;
    } cases[] = {
        {{}, {}, "ja_JP.UTF-8", 0, 2, "ja"},
        {{}, {}, "en_US.UTF-8", 0, 1, "en"},
        {{}, {}, "de_DE.UTF-8", 0, 0, "de"},
        {{}, {}, "de_DE.UTF-8", 2, 2, "de"},  // another language changes nothing
        {{}, {}, "ja", 0, 2, "ja"},
        {{}, {}, "ja_JP@euro", 0, 2, "ja"},
        {"ja_JP.UTF-8", "en_US.UTF-8", "en_US.UTF-8", 0, 2, "ja"},  // LC_ALL wins
        {{}, "en_GB.UTF-8", "ja_JP.UTF-8", 0, 1, "en"},            // then LC_MESSAGES
        {"", "", "ja_JP.UTF-8", 0, 2, "ja"},                        // empty ones do not count
        {"C", {}, "ja_JP.UTF-8", 0, 0, "C"},
        {"C.UTF-8", {}, {}, 0, 0, "C"},
        {{}, {}, {}, 0, 0, ""},
    };
    // A fresh ScopedEnv per row, so the variables set for one row do not carry into the next.
    for (const Case& c : cases) {
        testsupport::ScopedEnv env;
        env.Set("LC_ALL", c.lc_all);
        env.Set("LC_MESSAGES", c.lc_messages);
        env.Set("LANG", c.lang);
        LogFile.Open(dir.path() / "utility.log");
        UI_Run_State state;
        state.active_locale = c.before;
        // Only active_locale is primed; every other field of the state keeps its default.
        DetectSystemLanguage(state);
        // The failure message shows LANG and LC_ALL, with "-" for unset, to tell the rows apart.
        EXPECT_EQ(state.active_locale, c.after) << c.lang.value_or("-") << " " << c.lc_all.value_or("-");
        EXPECT_TRUE(Logged("Getting system locale\n")) << LogText();
        EXPECT_TRUE(Logged(std::string("Found system locale: ") + c.found + "\n")) << LogText();
    }
}

// The comparison is exact: a trailing LF or CRLF counts as a mismatch, while an empty file or no
// file at all counts as none.
TEST_F(EnvironmentChecks, VersionMismatchComparesTheInstalledVersionFileByteForByte) {
    // Only the version file path is set; every other source keeps its default.
    EnvironmentSources sources;
    sources.app_version_file = dir.path() / "app-ver-info";
    // A row whose file is an empty optional removes the file and writes nothing.
    struct Case {
        std::optional<std::string> file;
        bool mismatch;
    } cases[] = {
        {"1.4.2", false},  {"1.4.2\n", true}, {"1.4.2\r\n", true}, {"", false},
        {std::nullopt, false}, {"1.4.3", true}, {"1.4.20", true}, {"1.4", true},
    };
    // Removing first makes each row start with no file, so a missing-file row never sees the
    // previous row's text.
    for (const Case& c : cases) {
        std::filesystem::remove(sources.app_version_file);
        if (c.file) WriteText(sources.app_version_file, *c.file);
        // Compared against "1.4.2": "1.4.20" shares the prefix but is longer, so it is a mismatch,
        // and "1.4" is one for the same reason.
        EXPECT_EQ(IsAppVersionMismatch("1.4.2", sources), c.mismatch) << c.file.value_or("(missing)");
    }
    // Something that is no file there: no mismatch, and the log says so.
    std::filesystem::remove(sources.app_version_file);
    // A folder at the file's path makes the read fail; the call must answer no mismatch and log
    // the path it could not read.
    std::filesystem::create_directory(sources.app_version_file);
    EXPECT_FALSE(IsAppVersionMismatch("1.4.2", sources));
    EXPECT_TRUE(Logged("Cannot read " + sources.app_version_file.string()));
}

// The build places the installed-version file beside the executable: this build then sees no
// mismatch, and a build of another version running from the same folder sees one.
TEST_F(EnvironmentChecks, TheBuildPlacesItsOwnVersionTextBesideTheExecutable) {
    // Reads the version file the build produced, allowing at most 1024 bytes, and checks it holds
    // exactly kVersionText.
    std::string built;
    ASSERT_EQ(platform::ReadWholeFile(ORLUNE_BUILT_APP_VERSION_FILE, built, 1024), platform::ReadFileResult::kOk);
    EXPECT_EQ(built, kVersionText);
    EnvironmentSources sources;
    sources.app_version_file = ORLUNE_BUILT_APP_VERSION_FILE;
    // The same text gives no mismatch; appending ".older" makes the texts differ and gives one.
    EXPECT_FALSE(IsAppVersionMismatch(kVersionText, sources));
    EXPECT_TRUE(IsAppVersionMismatch(std::string(kVersionText) + ".older", sources));
}

// The identity is the three maker letters followed by the product code as four upper-case hex
// digits. For example, BuildEdid("DEL", 0xA0B1) gives "DELA0B1".
TEST(EdidMonitorId, ManufacturerLettersAndProductCodeInHex) {
    EXPECT_EQ(EdidMonitorId(testsupport::HeadsetEdid()), "VTL1234");
    EXPECT_EQ(EdidMonitorId(testsupport::BuildEdid("DEL", 0xA0B1)), "DELA0B1");
    EXPECT_EQ(EdidMonitorId(testsupport::BuildEdid("VTL", 0x1235)), "VTL1235");
    auto edid = testsupport::HeadsetEdid();
    EXPECT_EQ(EdidMonitorId({edid.begin(), edid.begin() + 11}), std::nullopt);  // cut before the product
    // Changing the first byte breaks the EDID header, so no identity is decoded at all.
    edid[0] = 0x01;
    EXPECT_EQ(EdidMonitorId(edid), std::nullopt);  // no EDID header
    // Restores an intact EDID before zeroing the maker bytes, so only the letter field differs
    // from a valid one.
    edid = testsupport::HeadsetEdid();
    edid[8] = 0x00;  // a letter 0 is no letter
    edid[9] = 0x00;
    EXPECT_EQ(EdidMonitorId(edid), std::nullopt);
}

// Each row builds a DRM tree with a desktop monitor, the headset's connector in one state and a
// disconnected eDP panel. It then checks whether detection reports the headset as a monitor given
// to the desktop.
TEST_F(EnvironmentChecks, ExtendedDisplayIsTheHeadsetsMonitorGivenToTheDesktop) {
    using Connector = testsupport::DrmTree::Connector;
    // The desktop monitor carries another maker's EDID, so it can never be taken for the headset.
    const auto desktop = Connector{"card0-DP-1", true, true, testsupport::BuildEdid("DEL", 0xA0B1)};
    // non_desktop is what the query answers for the headset's connector (empty: the query fails).
    // logged is null when the row expects no particular log line.
    struct Case {
        const char* what;
        Connector headset;
        std::optional<bool> non_desktop;  // what the card says of the headset's connector
        bool extended;
        const char* logged;
    } cases[] = {
        {"on the second connector, a desktop monitor", {"card0-HDMI-A-1", true, true, testsupport::HeadsetEdid()},
         false, true, nullptr},
        {"leased to SteamVR as non-desktop", {"card0-HDMI-A-1", true, true, testsupport::HeadsetEdid()}, true,
         false, nullptr},
        {"EDID unreadable", {"card0-HDMI-A-1", true, true, {}, true}, false, false,
         "Display check: cannot read the EDID of card0-HDMI-A-1"},
        {"unplugged", {"card0-HDMI-A-1", false, false, {}}, false, false, nullptr},
        {"another product of the maker", {"card0-HDMI-A-1", true, true, testsupport::BuildEdid("VTL", 0x1235)},
         false, false, nullptr},
        {"the card cannot be asked", {"card0-HDMI-A-1", true, true, testsupport::HeadsetEdid()}, std::nullopt,
         false, "Display check: cannot read the non-desktop property of card0-HDMI-A-1"},
    };
    // A fresh tree per row, so one row's connectors never show up in the next.
    for (const Case& c : cases) {
        testsupport::DrmTree tree;
        tree.Add(desktop);
        tree.Add(c.headset);
        tree.Add({"card0-eDP-1", false, false, {}});
        EnvironmentSources sources;
        sources.sysfs_root = tree.root();
        std::vector<std::string> asked;
        // Replaces the non-desktop query with a lambda that records each connector asked. It
        // answers the row's value for the headset and false for any other, so the test can see
        // which connectors were queried.
        sources.non_desktop = [&](const std::string& connector) -> std::optional<bool> {
            asked.push_back(connector);
            return connector == c.headset.name ? c.non_desktop : std::optional<bool>(false);
        };
        UI_Run_State state;
        state.extended_display_detected = true;  // every call starts from false
        DetectExtendedDisplay(state, sources);
        EXPECT_EQ(state.extended_display_detected, c.extended) << c.what;
        // Only connected connectors are asked: the kernel would have to open their card.
        for (const auto& name : asked) EXPECT_NE(name, "card0-eDP-1") << c.what;
        // Rows with nullptr have no log text to check; the others expect theirs somewhere in the
        // log.
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged)) << c.what << "\n" << LogText();
        }
    }
}

// With a sysfs root that does not exist, listing class/drm fails. Detection reports false and logs
// the full path it tried.
TEST_F(EnvironmentChecks, ExtendedDisplayWithoutAnyDisplayFolderIsFalseAndLogged) {
    EnvironmentSources sources;
    sources.sysfs_root = dir.path() / "no-sysfs";
    // Answers false for any connector, so only the listing, which cannot happen here, could lead
    // to a true result.
    sources.non_desktop = [](const std::string&) { return std::optional<bool>(false); };
    UI_Run_State state;
    state.extended_display_detected = true;
    DetectExtendedDisplay(state, sources);
    EXPECT_FALSE(state.extended_display_detected);
    EXPECT_TRUE(Logged("Display check: cannot list " + (dir.path() / "no-sysfs" / "class" / "drm").string()))
        << LogText();
}

// Fixture that points HOME and the XDG user folders into the temporary folder, unsets the XDG
// search lists and roots the system folders under dir/root. Counting then sees only the manifests
// a test writes.
class OpenXRLayers : public ::testing::Test {
  protected:
    void SetUp() override {
        env.Set("HOME", (dir.path() / "home").string());
        env.Set("XDG_CONFIG_HOME", (dir.path() / "home" / "config").string());
        env.Set("XDG_DATA_HOME", (dir.path() / "home" / "data").string());
        // Unset, so the code uses its default search folders; the count test later sets these to
        // show they replace the defaults.
        env.Set("XDG_CONFIG_DIRS", std::nullopt);
        env.Set("XDG_DATA_DIRS", std::nullopt);
        sources.openxr_system_root = dir.path() / "root";
    }
    // Writes a manifest holding only "{}" under base/openxr/1/api_layers/kind, so counting can
    // depend only on where a file lies and on its name.
    void Manifest(const std::filesystem::path& base, const char* kind, const std::string& file) {
        WriteText(base / "openxr" / "1" / "api_layers" / kind / file, "{}");
    }
    // System folders such as "etc/xdg" resolve under the fake root given as openxr_system_root.
    std::filesystem::path Root(const char* folder) const { return dir.path() / "root" / folder; }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    EnvironmentSources sources;
};

// Five manifests spread over three system folders and both user folders, implicit and explicit,
// count as five.
TEST_F(OpenXRLayers, ManifestsOfBothKindsInTheSystemAndUserFoldersCount) {
    EXPECT_EQ(CountOpenXRApiLayers(sources), 0);  // no folder at all

    Manifest(Root("etc/xdg"), "implicit.d", "XrApiLayer_eye_gaze.json");
    Manifest(Root("usr/share"), "implicit.d", "XrApiLayer_quad_views.json");
    Manifest(Root("etc"), "implicit.d", "XrApiLayer_overlay.json");
    Manifest(dir.path() / "home" / "config", "explicit.d", "XrApiLayer_api_dump.json");
    Manifest(dir.path() / "home" / "data", "explicit.d", "XrApiLayer_core_validation.json");
    // Not manifests: other files, and a folder whose name ends in .json.
    Manifest(Root("usr/share"), "implicit.d", "README");
    // Creates a directory named old.json inside explicit.d; like the README, it must not be
    // counted.
    std::filesystem::create_directories(Root("usr/local/share") / "openxr/1/api_layers/explicit.d/old.json");
    EXPECT_EQ(CountOpenXRApiLayers(sources), 5);

    // A folder named twice in the search path is searched once.
    env.Set("XDG_CONFIG_DIRS", Root("etc/xdg").string() + ":" + Root("etc/xdg").string() + "/");
    EXPECT_EQ(CountOpenXRApiLayers(sources), 5);
    // Folders of the variables replace the defaults.
    env.Set("XDG_DATA_DIRS", (dir.path() / "elsewhere").string());
    EXPECT_EQ(CountOpenXRApiLayers(sources), 4);
}

// A default-constructed state; the settings tests start from it and change only the fields they
// check.
UI_Run_State QuadDefaults() { return UI_Run_State{}; }

// Reuses the log fixture and sets XDG_DATA_HOME, so the layer's settings file lands at
// dir/data/Quad-Views-Foveated/settings.cfg.
class QuadViewsSettings : public EnvironmentChecks {
  protected:
    void SetUp() override {
        EnvironmentChecks::SetUp();
        env.Set("XDG_DATA_HOME", (dir.path() / "data").string());
    }
    // The path every settings test writes, links or blocks.
    std::filesystem::path File() const { return dir.path() / "data" / "Quad-Views-Foveated" / "settings.cfg"; }

    // Members of the derived class are destroyed before the base, so XDG_DATA_HOME is restored
    // before the base fixture's folder goes away.
    testsupport::ScopedEnv env;
};

// Writing defaults must create both missing folders with owner-only permissions and yield a file
// identical to the stored expected file.
TEST_F(QuadViewsSettings, DefaultsGiveTheGoldenFileInItsFolder) {
    ASSERT_TRUE(WriteQuadViewsSettings(QuadDefaults()));
    // Its folder and the missing data home above it are the user's alone.
    for (const std::filesystem::path& made : {File().parent_path(), File().parent_path().parent_path()})
        EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
    // Byte-for-byte comparison with the expected file kept in the test data folder.
    EXPECT_EQ(ReadText(File()), ReadText(std::string(ORLUNE_TEST_DATA_DIR) + "/quad_views/settings.cfg"));
    EXPECT_TRUE(Logged("Applying new quad-view settings\n"));
    EXPECT_TRUE(Logged("Writing to new Quad View settings\n"));
}

// The old file's comments and unknown keys are gone. Values appear as typed, so ".5" stays ".5".
// transition thickness is written under smoothen_focus_view_edges, and every line ends in CRLF.
TEST_F(QuadViewsSettings, ValuesAsTypedAndTheFileReplacedWhole) {
    // Old content with keys the writer never writes, used to show they do not survive.
    WriteText(File(), "# the user's own\nfocus_multiplier=3\nturbo_mode=1\nmore lines than we write\n");
    UI_Run_State state = QuadDefaults();
    state.quad_horizontal_focus_section = "0.60";
    state.quad_vertical_focus_section = ".5";
    state.quad_peripheral_multiplier = "0.25";
    state.quad_transition_thickness = "0.1";
    state.quad_focus_multiplier = "1.50";
    state.quad_debug_gaze = 1;
    ASSERT_TRUE(WriteQuadViewsSettings(state));
    EXPECT_EQ(ReadText(File()),
              "#[ Orlune specific settings ]\r\nhorizontal_focus_section=0.60\r\nvertical_focus_section=.5\r\n"
              "peripheral_multiplier=0.25\r\nsmoothen_focus_view_edges=0.1\r\nfocus_multiplier=1.50\r\n"
              "debug_eye_gaze=1\r\n");
    // Nothing but the file is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(File().parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
}

// The README suggests linking the layer's file into a game's prefix: the link stays and the
// game sees the new values.
TEST_F(QuadViewsSettings, ALinkedFileIsWrittenWhereItLeads) {
    // The link target stands for a file inside a game prefix, and the settings path is made a
    // symlink to it.
    const std::filesystem::path prefix = dir.path() / "prefix" / "drive_c" / "settings.cfg";
    WriteText(prefix, "focus_multiplier=3\n");
    std::filesystem::create_directories(File().parent_path());
    std::filesystem::create_symlink(prefix, File());
    // After the write, the path must still be a symlink and the target must hold the default
    // content. This shows the write goes through the link instead of replacing it.
    ASSERT_TRUE(WriteQuadViewsSettings(QuadDefaults()));
    EXPECT_TRUE(std::filesystem::is_symlink(File()));
    EXPECT_EQ(ReadText(prefix), ReadText(std::string(ORLUNE_TEST_DATA_DIR) + "/quad_views/settings.cfg"));
}

// Each row sets up one obstacle and writes the defaults. It expects false, the row's log text, and
// no "Writing to new" line.
TEST_F(QuadViewsSettings, FailedWritesAreReportedAndLeaveWhatWasThere) {
    struct Case {
        const char* what;
        // Gets the row's own ScopedEnv, so any variable it changes is restored when the row ends.
        std::function<void(testsupport::ScopedEnv&)> arrange;
        const char* logged;
    } cases[] = {
        {"no data folder",
         [](testsupport::ScopedEnv& case_env) {
             // With neither XDG_DATA_HOME nor HOME set, no user data folder can be found.
             case_env.Set("XDG_DATA_HOME", std::nullopt);
             case_env.Set("HOME", std::nullopt);
         },
         "Failed to find user appdata directory"},
        {"a file where the layer's folder goes", [&](testsupport::ScopedEnv&) { WriteText(File().parent_path(), "x"); },
         "Failed to apply Quad View settings: "},
        {"a FIFO where the file goes",
         [&](testsupport::ScopedEnv&) {
             std::filesystem::create_directories(File().parent_path());
             // mkfifo returns 0 on success; the expected log text shows the writer recognises the
             // pipe by its type.
             ASSERT_EQ(::mkfifo(File().c_str(), 0644), 0);
         },
         "it is a named pipe (FIFO), not a regular file"},
        {"a folder where the file goes",
         [&](testsupport::ScopedEnv&) { std::filesystem::create_directories(File() / "kept"); },
         "Failed to open settings file: "},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnv case_env;
        // Removes the data folder so each row starts without any layer folder.
        std::filesystem::remove_all(dir.path() / "data");
        LogFile.Open(dir.path() / "utility.log");
        c.arrange(case_env);
        EXPECT_FALSE(WriteQuadViewsSettings(QuadDefaults())) << c.what;
        EXPECT_TRUE(Logged(c.logged)) << c.what << "\n" << LogText();
        EXPECT_FALSE(Logged("Writing to new Quad View settings")) << c.what;
    }
    // The last row's folder, with its "kept" entry, survives the refused write.
    EXPECT_TRUE(std::filesystem::exists(File() / "kept"));

    // A value with a line break would add a key of its own to the file: refused.
    std::filesystem::remove_all(dir.path() / "data");
    UI_Run_State state = QuadDefaults();
    // A value containing CRLF; the write returns false and creates no file at all.
    state.quad_focus_multiplier = "1\r\ndebug_eye_gaze=1";
    EXPECT_FALSE(WriteQuadViewsSettings(state));
    EXPECT_FALSE(std::filesystem::exists(File()));
}

// 54 percent only when major is 0, minor is 2 and patch is at most 12. Anything else gives 90,
// including 0.0.0.
TEST(HeadsetMicLevel, FiftyFourPercentOnlyForFirmware0_2_0To0_2_12) {
    struct Case {
        std::array<std::int32_t, 3> firmware;  // {patch, minor, major}
        int percent;
    } cases[] = {
        {{0, 2, 0}, 54}, {{12, 2, 0}, 54}, {{13, 2, 0}, 90}, {{0, 3, 0}, 90},
        {{12, 2, 1}, 90}, {{12, 1, 0}, 90}, {{0, 0, 0}, 90},  // not yet reported
    };
    // The failure message prints major.minor.patch, the reverse of the array order.
    for (const Case& c : cases)
        EXPECT_EQ(HeadsetMicLevelPercent(c.firmware), c.percent)
            << c.firmware[2] << "." << c.firmware[1] << "." << c.firmware[0];
}

// Fixture that runs the microphone setter against a fake pactl. It captures what the setter prints
// to stderr, and tests compare the exact command lines the fake received.
class HeadsetMic : public EnvironmentChecks {
  protected:
    static std::string Data(const char* file) { return std::string(ORLUNE_TEST_DATA_DIR) + "/pactl/" + file; }
    // The listing call as the fake records it: LC_ALL=C in the environment, then each argument in
    // brackets, asking for the sources as JSON.
    static std::string ListCall() { return "LC_ALL=C [-f] [json] [list] [sources]"; }
    // The volume call names the headset's input source and puts "--" before its arguments, so
    // nothing after it is read as an option.
    static std::string SetCall(const char* level) {
        return std::string("LC_ALL=C [--] [set-source-volume] [alsa_input.usb-Vantorell_Orlune_Audio-00.mono-fallback] [") +
               level + "]";
    }
    // What SetHeadsetMicVolume wrote to the standard error stream.
    std::string Run(const std::array<std::int32_t, 3>& firmware) {
        // gtest's internal capture: it must start before the call and be collected right after it.
        testing::internal::CaptureStderr();
        SetHeadsetMicVolume(firmware);
        return testing::internal::GetCapturedStderr();
    }

    testsupport::FakePactl pactl;
};

// Firmware 0.2.12, 0.2.13 and 0.0.0 each give one listing followed by a set of 54%, 90% and 90%.
// Nothing goes to stderr, and the set always targets the input source, not the output's monitor.
TEST_F(HeadsetMic, LevelSetAsAPercentOnTheHeadsetsSourceNotItsMonitor) {
    pactl.SetSourcesFromFile(Data("sources-with-headset.json"));
    EXPECT_EQ(Run({12, 2, 0}), "");
    EXPECT_EQ(Run({13, 2, 0}), "");
    EXPECT_EQ(Run({0, 0, 0}), "");
    EXPECT_EQ(pactl.Calls(), (std::vector<std::string>{ListCall(), SetCall("54%"), ListCall(), SetCall("90%"),
                                                        ListCall(), SetCall("90%")}));
}

// Each row serves a source list without the headset's input source. Only the listing call is made
// and nothing reaches stderr.
TEST_F(HeadsetMic, NothingSetWithoutTheHeadsetsSource) {
    struct Case {
        const char* what;
        std::string sources;
    } cases[] = {
        {"no headset", ReadText(Data("sources-without-headset.json"))},
        {"only a monitor of the headset's output",
         R"([{"index":1,"name":"alsa_output.usb-Vantorell_Orlune_Audio-00.analog-stereo.monitor",)"
         R"("description":"Monitor of Orlune Audio Analog Stereo","monitor_of_sink":"alsa_output.usb-Vantorell_Orlune_Audio-00.analog-stereo",)"
         R"("properties":{"device.class":"monitor"}}])"},
        {"name in lower case", R"([{"index":3,"name":"alsa_input.usb-orlune","description":"orlune audio mono",)"
                               R"("monitor_of_sink":"n/a","properties":{"device.class":"sound"}}])"},
        {"an empty list", "[]"},
    };
    for (const Case& c : cases) {
        // A fresh fake per row, so Calls holds only that row's commands.
        testsupport::FakePactl fresh;
        fresh.SetSources(c.sources);
        EXPECT_EQ(Run({13, 2, 0}), "") << c.what;
        EXPECT_EQ(fresh.Calls(), std::vector<std::string>{ListCall()}) << c.what;
    }
}

// Each pactl failure prints one fixed stderr line and logs its reason. The log stays under 64 KiB
// and no volume call follows.
TEST_F(HeadsetMic, NoSoundServerNoPactlOrGarbageIsReportedAndSurvived) {
    using testsupport::FakePactl;
    struct Case {
        const char* what;
        std::function<void(FakePactl&)> arrange;
        const char* logged;
    } cases[] = {
        {"no sound server", [](FakePactl& p) { p.NoServer(); },
         "Headset microphone level not set: pactl exited with 1: Connection failure: Connection refused"},
        {"no pactl", [](FakePactl& p) { p.Uninstall(); }, "Headset microphone level not set: pactl is not installed"},
        {"output that is no list", [](FakePactl& p) { p.SetSources("Welcome to PulseAudio"); },
         "Headset microphone level not set: pactl's source list is no JSON array"},
        // The server's reason goes to the log by its start only.
        {"a reason of a megabyte", [](FakePactl& p) { p.FailList(std::string(1 << 20, 'x')); },
         "Headset microphone level not set: pactl exited with 1: xxxx"},
    };
    for (const Case& c : cases) {
        FakePactl fresh;
        fresh.SetSourcesFromFile(Data("sources-with-headset.json"));
        LogFile.Open(dir.path() / "utility.log");
        c.arrange(fresh);
        // The same stderr text for every kind of failure; the kind shows only in the log.
        EXPECT_EQ(Run({13, 2, 0}), "Failed to enumerate audio endpoints.\n") << c.what;
        EXPECT_TRUE(Logged(c.logged)) << c.what << "\n" << LogText().substr(0, 1000);
        // 64u << 10 is 65536 bytes; the last row's one-megabyte reason could only pass if it was
        // cut.
        EXPECT_LT(LogText().size(), 64u << 10) << c.what;
        // No recorded call may contain set-source-volume after a failed listing.
        for (const auto& call : fresh.Calls()) EXPECT_EQ(call.find("set-source-volume"), std::string::npos) << c.what;
    }
}

// A refused set still prints nothing to stderr; pactl's reason goes to the log.
TEST_F(HeadsetMic, ARefusedLevelIsLogged) {
    pactl.SetSourcesFromFile(Data("sources-with-headset.json"));
    pactl.FailSetVolume();
    EXPECT_EQ(Run({13, 2, 0}), "");
    EXPECT_EQ(pactl.Calls(), (std::vector<std::string>{ListCall(), SetCall("90%")}));
    EXPECT_TRUE(Logged("Headset microphone level not set: pactl exited with 1: Failure: No such entity")) << LogText();
}

}  // namespace

namespace {

// Names that are not a card's connector yield nullopt and are not queried. These include a bare
// card, an empty or non-numeric index, a path walking upward and a very high card number.
TEST(DrmNonDesktop, NamesThatAreNoConnectorOfACardAreNotAsked) {
    for (const char* name : {"card0", "card0-DP-x", "card0-DP-", "../../x-DP-1", "card99999-DP-1"})
        EXPECT_EQ(platform::DrmNonDesktop(name), std::nullopt) << name;
}

}  // namespace
