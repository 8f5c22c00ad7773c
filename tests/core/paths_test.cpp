// Where an installed copy keeps its user's files: the XDG folders and their defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/paths.h"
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

// The folder of a copy this process may write keeps the files beside the executable.
TEST(DecideFileHomes, AWritableFolderKeepsTheFilesBesideTheExecutable) {
    testsupport::TempDir root;
    testsupport::ScopedEnv env;
    env.Set("HOME", (root.path() / "home").string());
    const platform::FileHomes homes = platform::DecideFileHomes(root.path(), nullptr);
    EXPECT_TRUE(homes.beside_executable());
    EXPECT_TRUE(homes.state.empty() && homes.cache.empty() && homes.data.empty());
    EXPECT_FALSE(fs::exists(root.path() / "home"));
}

}  // namespace
