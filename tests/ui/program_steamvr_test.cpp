// The program finding SteamVR and running its tools, for the user and as root
// (tests/support/program_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/instance.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/in_child.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::ProgramAsUser;

// A user with SteamVR in its default folder: the program finds it valid, registers nothing on
// its own (the add-on waits for the user's OK), asks vrpathreg for SteamVR's configuration
// folder and keeps it in its settings file (beside the user's own copy).
TEST_F(ProgramAsUser, FindsSteamVRInTheDefaultFolderAndLearnsItsConfigurationFolder) {
    const std::filesystem::path steam = root.path() / "home" / ".local" / "share" / "Steam";
    testsupport::FakeSteamVR steamvr(steam / "steamapps" / "common" / "SteamVR", steam / "config");
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"motionSmoothing": true}})");
    GiveToUser(root.path() / "home");
    auto first = StartAsUser({}, "first");
    ASSERT_TRUE(WaitUntilServing(*first)) << ReadText(root.path() / "first.out");
    std::string saved;
    const bool learnt = testsupport::WaitFor(
        [&] {
            saved = SavedSetting(app / "orlune_settings.json", "steam_config_path");
            return !saved.empty();
        },
        kStartTime);
    EXPECT_TRUE(learnt);
    EXPECT_EQ(saved, steamvr.Config().string());
    // Wait for the round's driver checks too, then look at every call the tool got.
    testsupport::WaitFor([&] { return steamvr.Calls("vrpathreg").size() >= 3; }, 30s);
    const auto calls = steamvr.Calls("vrpathreg");
    EXPECT_GE(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.args, std::vector<std::string>{"show"});
    EXPECT_TRUE(steamvr.Registered().empty());
    EXPECT_TRUE(steamvr.Calls("vrcmd").empty());
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*first, "first");
}

// Run as root with a user's environment kept (sudo -E, su -m), the program runs none of that
// user's SteamVR tools: not from the default folder of the user's HOME, which root's settings
// do not keep, nor in a later start with root's own environment from the user's folder that
// root's settings name (the picker can, and so did older copies). Root's own SteamVR, in its
// home and root's alone, is used. Root's home is a folder of the test bound over it.
TEST_F(ProgramAsUser, AsRootItRunsNoSteamVRToolOfAUser) {
    namespace fs = std::filesystem;
    const fs::path steam = root.path() / "home/.local/share/Steam";
    testsupport::FakeSteamVR users(steam / "steamapps/common/SteamVR", steam / "config");
    GiveToUser(root.path() / "home");
    const fs::path roots_home = root.path() / "roots-home";
    fs::create_directory(roots_home);
    fs::permissions(roots_home, fs::perms::owner_all);
    const fs::path settings = roots_home / ".config/OrluneHID/orlune_settings.json";
    const fs::path log = roots_home / ".local/state/OrluneHID/utility.log";
    const std::string roots_steamvr =
        testsupport::RootsHome() + "/.local/share/Steam/steamapps/common/SteamVR";
    const auto start_as_root = [&](const std::string& name) {
        auto child =
            Start({}, name, true, InPrivateFolders({"/tmp", "/run"}, {{roots_home, testsupport::RootsHome()}}));
        namespaced_pid = child->pid();
        return child;
    };
    const auto run_until = [&](const std::string& name, const std::function<bool()>& reached) {
        auto child = start_as_root(name);
        ASSERT_TRUE(WaitUntilServing(*child)) << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(testsupport::WaitFor(reached, kStartTime)) << name;
        EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
        ExpectCleanExit(*child, name);
    };
    const auto keep_steamvr_folder = [&](const std::string& folder) {
        std::string error;
        Json::object kept = Json::parse(ReadText(settings), error).object_items();
        kept["steamvr_path"] = folder;
        testsupport::WriteText(settings, Json(kept).dump());
    };

    // The user's environment: root's own default folder is the one kept.
    run_until("first", [&] { return !SavedSetting(settings, "steamvr_path").empty(); });
    EXPECT_EQ(SavedSetting(settings, "steamvr_path"), roots_steamvr);

    // Root's own environment, its settings naming the user's folder: refused, and said once.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"})
        env.erase(name);
    env["HOME"] = testsupport::RootsHome();
    keep_steamvr_folder(users.Folder().string());
    const std::string refused = "not started: " + users.Tool("vrpathreg").string() + " (" +
                                users.Tool("vrpathreg").string() + " belongs to user 65534";
    const auto times_refused = [&] {
        const std::string text = ReadText(log);
        size_t count = 0;
        for (size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1))
            ++count;
        return count;
    };
    run_until("second", [&] {
        return times_refused() > 0 && ReadText(log).find("vrpathreg show failed") != std::string::npos;
    });
    EXPECT_EQ(times_refused(), 1u) << ReadText(log);
    for (const char* tool : {"vrpathreg", "vrcmd"}) EXPECT_TRUE(users.Calls(tool).empty()) << tool;

    // Root's own SteamVR in its home: its tools run.
    const fs::path roots_steam = roots_home / ".local/share/Steam";
    testsupport::FakeSteamVR roots(roots_steam / "steamapps/common/SteamVR", roots_steam / "config");
    keep_steamvr_folder(roots_steamvr);
    run_until("third", [&] { return !roots.Calls("vrpathreg").empty(); });
    for (const char* tool : {"vrpathreg", "vrcmd"}) EXPECT_TRUE(users.Calls(tool).empty()) << tool;
}

}  // namespace
