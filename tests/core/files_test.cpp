// Whole-file rewrites: what the user set up around a file survives them, what is no file is
// refused by name, and a rewrite killed half-way leaves nothing behind after the next start.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every hidden temporary left in a folder.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.' && name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
}

// A settings folder of ours ("app") and the place the user keeps the real file ("prefix"),
// as when settings.cfg is linked into a game's prefix.
class Rewrite : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path app = dir.path() / "app";
    fs::path prefix = dir.path() / "prefix";
    void SetUp() override { Fresh(); }
    // Empty folders again, for the next case of a table.
    void Fresh() {
        fs::remove_all(app);
        fs::remove_all(prefix);
        fs::create_directories(app);
        fs::create_directories(prefix);
    }
};

struct LinkCase {
    const char* name;
    // Makes app/settings.cfg lead to the file that must be written; returns that file.
    fs::path (*make)(const fs::path& app, const fs::path& prefix);
    bool target_exists;
};

const LinkCase kLinkCases[] = {
    {"absolute link",
     [](const fs::path& app, const fs::path& prefix) {
         fs::create_symlink(prefix / "settings.cfg", app / "settings.cfg");
         return prefix / "settings.cfg";
     },
     true},
    {"relative link",
     [](const fs::path& app, const fs::path& prefix) {
         fs::create_symlink("../prefix/settings.cfg", app / "settings.cfg");
         return prefix / "settings.cfg";
     },
     true},
    {"link to a link",
     [](const fs::path& app, const fs::path& prefix) {
         fs::create_symlink("real.cfg", prefix / "settings.cfg");
         fs::create_symlink(prefix / "settings.cfg", app / "settings.cfg");
         return prefix / "real.cfg";
     },
     true},
    {"link whose target is not written yet",
     [](const fs::path& app, const fs::path& prefix) {
         fs::create_symlink(prefix / "settings.cfg", app / "settings.cfg");
         return prefix / "settings.cfg";
     },
     false},
};

TEST_F(Rewrite, WritesThroughALinkAndKeepsTheLinkAndTheTargetsMode) {
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const fs::path link = app / "settings.cfg";
        const fs::path target = c.make(app, prefix);
        if (c.target_exists) {
            WriteText(target, "old");
            fs::permissions(target, fs::perms(0604));
        }
        std::vector<fs::path> links;
        for (fs::path p = link; fs::is_symlink(p); p = p.parent_path() / fs::read_symlink(p))
            links.push_back(p);
        std::vector<fs::path> leads;
        for (const fs::path& l : links) leads.push_back(fs::read_symlink(l));

        std::string error;
        ASSERT_TRUE(platform::WriteFileAtomically(link, "new", {}, &error)) << error;

        EXPECT_EQ(ReadText(target), "new");
        for (size_t i = 0; i < links.size(); ++i) {
            EXPECT_TRUE(fs::is_symlink(links[i])) << links[i];
            EXPECT_EQ(fs::read_symlink(links[i]), leads[i]) << links[i];
        }
        EXPECT_EQ(ModeOf(target), c.target_exists ? 0604u : 0644u);
        EXPECT_TRUE(Temporaries(app).empty());
        EXPECT_TRUE(Temporaries(prefix).empty());
    }
}

// A forced mode (the settings file's 0600) lands on the target too.
TEST_F(Rewrite, AForcedModeReachesTheLinkedFile) {
    WriteText(prefix / "orlune_settings.json", "{}");
    fs::permissions(prefix / "orlune_settings.json", fs::perms(0644));
    fs::create_symlink(prefix / "orlune_settings.json", app / "orlune_settings.json");
    platform::AtomicWriteOptions options;
    options.new_file_mode = 0600;
    options.force_mode = true;
    ASSERT_TRUE(platform::WriteFileAtomically(app / "orlune_settings.json", "{\"a\":1}", options));
    EXPECT_TRUE(fs::is_symlink(app / "orlune_settings.json"));
    EXPECT_EQ(ModeOf(prefix / "orlune_settings.json"), 0600u);
}

struct RefusalCase {
    const char* name;
    // Puts something that is no regular file where path is (or where path leads).
    void (*make)(const fs::path& path);
    const char* said;  // what the message calls it
};

const RefusalCase kRefusals[] = {
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "FIFO"},
    {"folder", [](const fs::path& p) { fs::create_directory(p); }, "folder"},
    {"device behind a link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "device"},
    {"FIFO behind a link",
     [](const fs::path& p) {
         const fs::path fifo = p.parent_path() / "pipe";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         fs::create_symlink(fifo, p);
     },
     "FIFO"},
    {"a loop of links",
     [](const fs::path& p) {
         fs::create_symlink(p.filename().string() + ".2", p);
         fs::create_symlink(p.filename(), p.string() + ".2");
     },
     "links"},
};

TEST_F(Rewrite, RefusesWhatIsNoFileAndSaysWhatItIs) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        Fresh();
        const fs::path path = app / "steamvr.vrsettings";
        c.make(path);
        const fs::file_type before = fs::symlink_status(path).type();
        std::string error;
        EXPECT_FALSE(platform::WriteFileAtomically(path, "{}", {}, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_EQ(error.find("Is a directory"), std::string::npos) << error;
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        EXPECT_TRUE(Temporaries(app).empty());
    }
}

// A process killed between its write and its rename, for real: a child whose write runs past
// its file-size limit dies of SIGXFSZ with the temporary written half-way.
pid_t KilledRewrite(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        struct rlimit small {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &small);
        platform::WriteFileAtomically(path, std::string(1 << 20, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    return pid;
}

struct KilledCase {
    const char* name;
    const char* file;  // under app/
    bool linked;       // app/<file> links into prefix/
};

const KilledCase kKilled[] = {
    {"settings file", "orlune_settings.json", false},
    {"font atlas cache", "font_atlas.cache", false},
    {"a model in the models folder", "eyetracking/Models/model.onnx", false},
    {"a settings file linked elsewhere", "orlune_settings.json", true},
};

TEST_F(Rewrite, AStartRemovesTheTemporariesOfAKilledRewrite) {
    for (const KilledCase& c : kKilled) {
        SCOPED_TRACE(c.name);
        Fresh();
        const fs::path path = app / c.file;
        fs::create_directories(path.parent_path());
        const fs::path real = c.linked ? prefix / path.filename() : path;
        WriteText(real, "whole");
        if (c.linked) fs::create_symlink(real, path);
        // Another writer that still runs keeps its temporary; so do files that are not ours.
        const std::string running =
            "." + real.filename().string() + "." + std::to_string(::getpid()) + ".7.tmp";
        WriteText(real.parent_path() / running, "busy");
        WriteText(real.parent_path() / ".notes.txt", "theirs");

        KilledRewrite(path);
        ASSERT_EQ(Temporaries(real.parent_path()).size(), 2u) << "the killed rewrite left no temporary";

        // What a start sweeps: the settings file where it leads, its folder, the models folder.
        platform::RemoveStaleTemporaries(app / "orlune_settings.json");
        platform::RemoveStaleTemporariesIn(app);
        platform::RemoveStaleTemporariesIn(app / "eyetracking/Models");

        EXPECT_EQ(Temporaries(real.parent_path()), std::vector<std::string>{running});
        EXPECT_EQ(ReadText(real), "whole");
        EXPECT_TRUE(fs::exists(real.parent_path() / ".notes.txt"));
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(path));
        }
    }
}

// Only names that the rewrite makes, of writers that are gone, and only regular files.
TEST_F(Rewrite, AFolderSweepLeavesWhatIsNotAStaleTemporary) {
    const std::string dead = "2147483646";
    std::vector<std::string> removed = {".a.json." + dead + ".0.tmp", ".font_atlas.cache." + dead + ".12.tmp",
                                        "..hidden." + dead + ".1.tmp"};
    // A writer that streams into a temporary of its own (a model download) and ended.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    if (const pid_t child = ::fork(); child == 0) {
        const std::string name = platform::TemporaryFileFor(app / "model.onnx").filename().string();
        WriteText(app / name, "half a model");
        (void)!::write(pipe_fds[1], name.data(), name.size());
        ::_exit(0);
    } else {
        ::close(pipe_fds[1]);
        char name[256] = {};
        const ssize_t n = ::read(pipe_fds[0], name, sizeof name - 1);
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        ASSERT_GT(n, 0);
        removed.push_back(name);
    }
    const std::vector<std::string> kept = {
        ".a.json." + std::to_string(::getpid()) + ".0.tmp",  // a writer still running
        "." + dead + ".0.tmp",                               // no file name
        ".a.json.x.0.tmp",                                   // no writer
        ".a.json." + dead + ".tmp",                          // no counter
        "a.json." + dead + ".0.tmp",                         // not hidden
        ".a.json." + dead + ".0.tmp.bak",                    // not a temporary
    };
    for (const auto& n : removed) WriteText(app / n, "x");
    for (const auto& n : kept) WriteText(app / n, "x");
    fs::create_directory(app / (".b.json." + dead + ".0.tmp"));  // a folder under such a name
    // Another program's folder that a link leads to is not ours to sweep.
    WriteText(prefix / "game.cfg", "x");
    fs::create_symlink(prefix / "game.cfg", app / "game.cfg");
    WriteText(prefix / (".game.cfg." + dead + ".0.tmp"), "theirs");

    EXPECT_EQ(platform::RemoveStaleTemporariesIn(app), static_cast<int>(removed.size()));
    for (const auto& n : removed) EXPECT_FALSE(fs::exists(app / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(app / n)) << n;
    EXPECT_TRUE(fs::is_directory(app / (".b.json." + dead + ".0.tmp")));
    EXPECT_TRUE(fs::exists(prefix / (".game.cfg." + dead + ".0.tmp")));
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(dir.path() / "missing"), 0);
}

}  // namespace
