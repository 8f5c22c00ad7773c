// Where an installed copy keeps its user's files: the XDG folders and their defaults.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tests/support/in_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct HomesCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    bool literal;  // the values as they are; else folders of the test's own folder
    const char* config;
    const char* state;
    const char* cache;
    const char* data;
};

class UserFileHomes : public testing::TestWithParam<HomesCase> {};

// Each home is made, 0700 where it is new, and named as the variable or its default says.
TEST_P(UserFileHomes, FollowTheVariablesOrTheirDefaults) {
    testsupport::TempDir root;
    testsupport::ScopedEnv env;
    env.Set("HOME", (root.path() / "home").string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        env.Set(v, std::nullopt);
    for (const auto& [variable, value] : GetParam().variables)
        env.Set(variable, GetParam().literal ? std::string(value) : (root.path() / value).string());

    std::vector<platform::HomeProblem> problems;
    const platform::FileHomes homes = platform::UserFileHomes(&problems);
    for (const platform::HomeProblem& problem : problems) ADD_FAILURE() << problem.folder << ": " << problem.reason;
    EXPECT_FALSE(homes.beside_executable());
    const std::pair<fs::path, const char*> expected[] = {
        {homes.config, GetParam().config}, {homes.state, GetParam().state},
        {homes.cache, GetParam().cache}, {homes.data, GetParam().data}};
    for (const auto& [home, want] : expected) {
        EXPECT_EQ(home, root.path() / want / "OrluneHID");
        struct stat st {};
        ASSERT_EQ(::stat(home.c_str(), &st), 0) << home;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << home;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << home;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserFileHomes,
    testing::Values(
        HomesCase{"unset", {}, false, "home/.config", "home/.local/state", "home/.cache", "home/.local/share"},
        HomesCase{"set",
                  {{"XDG_CONFIG_HOME", "c"}, {"XDG_STATE_HOME", "s"}, {"XDG_CACHE_HOME", "k"}, {"XDG_DATA_HOME", "d"}},
                  false, "c", "s", "k", "d"},
        // A relative or empty value is no value: the default applies.
        HomesCase{"relative",
                  {{"XDG_CONFIG_HOME", "c"}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", "./k"}},
                  true, "home/.config", "home/.local/state", "home/.cache", "home/.local/share"}),
    [](const testing::TestParamInfo<HomesCase>& info) { return std::string(info.param.name); });

// A home that cannot be made is named with the reason, the others are made, and none of them
// is left empty (which would put its files beside the executable).
TEST(UserFileHomesProblems, AHomeThatCannotBeMadeIsNamedWithItsReason) {
    testsupport::TempDir root;
    testsupport::ScopedEnv env;
    env.Set("HOME", (root.path() / "home").string());
    {
        std::ofstream file(root.path() / "file");
    }
    env.Set("XDG_CONFIG_HOME", (root.path() / "file").string());
    env.Set("XDG_STATE_HOME", (root.path() / "file/below").string());
    env.Set("XDG_CACHE_HOME", std::nullopt);
    env.Set("XDG_DATA_HOME", std::nullopt);
    std::vector<platform::HomeProblem> problems;
    const platform::FileHomes homes = platform::UserFileHomes(&problems);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].holds, "settings");
    EXPECT_EQ(problems[0].folder, root.path() / "file/OrluneHID");
    EXPECT_EQ(problems[0].reason, "Not a directory");
    EXPECT_EQ(problems[1].holds, "logs");
    EXPECT_EQ(problems[1].folder, root.path() / "file/below/OrluneHID");
    EXPECT_EQ(homes.config, root.path() / "file/OrluneHID");
    EXPECT_TRUE(fs::is_directory(homes.cache));
    EXPECT_TRUE(fs::is_directory(homes.data));
}

// The files stay beside the executable only for a copy whose folder its user owns and may
// write, and never for root: run as root, a copy's folder (an installed one, or a user's copy)
// gets none of root's files.
TEST(DecideFileHomes, BesideTheExecutableOnlyInTheUsersOwnFolderAndNeverForRoot) {
    testsupport::TempDir root;
    testsupport::ScopedEnv env;
    env.Set("HOME", (root.path() / "home").string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        env.Set(v, std::nullopt);
    const fs::path copy = root.path() / "copy";
    fs::create_directories(copy);
    const platform::FileHomes homes = platform::DecideFileHomes(copy, nullptr);
    if (::geteuid() != 0) {
        EXPECT_TRUE(homes.beside_executable());
        GTEST_SKIP() << "the cases of root and another user's folder need root";
    }
    EXPECT_EQ(homes.config, root.path() / "home/.config/OrluneHID");
    EXPECT_TRUE(fs::is_empty(copy));
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    fs::create_directories(root.path() / "home");
    ASSERT_EQ(::chown((root.path() / "home").c_str(), 65534, 65534), 0);
    const fs::path open_to_all = root.path() / "open";
    fs::create_directories(open_to_all);
    ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    // The user's own copy in a folder that another user shares: no write of the user's would
    // pass that folder, so the files go to the user's homes.
    const fs::path shared = root.path() / "shared", in_shared = shared / "copy";
    fs::create_directories(in_shared);
    ASSERT_EQ(::chown(shared.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chown(in_shared.c_str(), 65534, 65534), 0);
    const int code = testsupport::InChild([&] {
        if (!testsupport::BecomeUser(65534)) return 10;
        // Its own folder: beside; a folder of root's that anybody may write: the user's homes.
        if (!platform::DecideFileHomes(copy, nullptr).beside_executable()) return 11;
        const platform::FileHomes user = platform::DecideFileHomes(open_to_all, nullptr);
        if (user.config != root.path() / "home/.config/OrluneHID") return 12;
        if (platform::DecideFileHomes(in_shared, nullptr).config != root.path() / "home/.config/OrluneHID")
            return 14;
        return fs::is_empty(open_to_all) && fs::is_empty(in_shared) ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
}

// The homes' decisions made on this process's own variables.
std::vector<std::string> UseRootsOwnHomes() {
    std::map<std::string, std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    const std::vector<std::string> changed = platform::UseRootsOwnHomes(environment);
    ::clearenv();
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    return changed;
}

// Run as root with a user's environment kept (su, sudo -E), the process's own variables name
// root's folders: root's home from the password database (here an empty tmpfs in a mount
// namespace of the test's own, as /tmp and /run are) and the defaults under it, root's runtime
// folder under /run, no TMPDIR; and the homes made from them lie there, nothing in the user's
// folders. A relative value names no folder of root's either, nor does /tmp, open to all.
TEST(UseRootsOwnHomes, AUsersEnvironmentGivesWayToRootsOwnFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path home = testsupport::RootsHome();
    if (!home.is_absolute()) GTEST_SKIP() << "no home of root in the password database";
    const int code = testsupport::InChild([&] {
        // Everything below /tmp lies in the namespace's own tmpfs, as root's fallback runtime
        // folder does.
        if (!testsupport::PrivateTmpfsOver({home.c_str(), "/tmp", "/run"})) return 10;
        const fs::path user = "/tmp/user", roots = "/tmp/roots";
        for (const char* d : {"home", "config", "data", "run", "tmp"}) fs::create_directories(user / d);
        fs::create_directories(roots / "config");
        for (const char* d : {"", "home", "config", "data", "run", "tmp"})
            if (::chown((user / d).c_str(), 65534, 65534) != 0) return 9;
        // Their link to a folder of root's is theirs all the same.
        fs::create_symlink(roots / "config", user / "state-link");
        if (::lchown((user / "state-link").c_str(), 65534, 65534) != 0) return 9;
        const std::pair<const char*, fs::path> given[] = {
            {"HOME", user / "home"},
            {"XDG_CONFIG_HOME", user / "config"},
            {"XDG_DATA_HOME", user / "data"},
            {"XDG_STATE_HOME", user / "state-link"},
            {"XDG_CACHE_HOME", roots / "config"},  // root's own: kept
            {"XDG_RUNTIME_DIR", user / "run"},
            {"TMPDIR", user / "tmp"}};
        for (const auto& [name, value] : given) ::setenv(name, value.c_str(), 1);
        const std::vector<std::string> changed = UseRootsOwnHomes();
        const auto is = [](const char* name, const std::string& want) {
            const char* value = std::getenv(name);
            if ((value ? std::string(value) : "(unset)") == want) return true;
            std::fprintf(stderr, "%s=%s, not %s\n", name, value ? value : "(unset)", want.c_str());
            return false;
        };
        if (changed.size() != 6) return 11;
        if (!is("HOME", home) || !is("XDG_CONFIG_HOME", home / ".config") ||
            !is("XDG_DATA_HOME", home / ".local/share") || !is("XDG_STATE_HOME", home / ".local/state") ||
            !is("XDG_CACHE_HOME", "/tmp/roots/config") || !is("XDG_RUNTIME_DIR", "/run/OrluneHID") ||
            !is("TMPDIR", "(unset)"))
            return 12;
        std::vector<platform::HomeProblem> problems;
        const platform::FileHomes homes = platform::UserFileHomes(&problems);
        if (!problems.empty() || !fs::is_directory(home / ".config/OrluneHID") ||
            !fs::is_directory(home / ".local/state/OrluneHID") || homes.cache != roots / "config/OrluneHID")
            return 13;
        for (const char* d : {"home", "config", "data", "run", "tmp"})
            if (!fs::is_empty(user / d)) return 14;
        // A second call finds nothing more to change.
        if (!UseRootsOwnHomes().empty()) return 15;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) ::setenv(name, "relative", 1);
        if (UseRootsOwnHomes().size() != 4) return 16;
        if (!is("HOME", home) || !is("XDG_DATA_HOME", home / ".local/share") ||
            !is("XDG_RUNTIME_DIR", "/run/OrluneHID") || !is("TMPDIR", "(unset)"))
            return 17;
        // Root's own folder, but open to all (1777): no home of root's.
        ::setenv("HOME", "/tmp", 1);
        return UseRootsOwnHomes().size() == 1 && is("HOME", home) ? 0 : 18;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
