// Whole-file rewrites: what the user set up around a file survives them, what is no file is
// refused by name, and a rewrite killed half-way leaves nothing behind after the next start.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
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

// What a start sweeps: the settings file where it leads, its folder, the models folder.
int SweepAsAStart(const fs::path& app) {
    return platform::RemoveStaleTemporaries(app / "orlune_settings.json") +
           platform::RemoveStaleTemporariesIn(app, {"orlune_settings.json", "font_atlas.cache"}) +
           platform::RemoveStaleTemporariesIn(app / "eyetracking/Models", {"*.onnx"});
}

TEST_F(Rewrite, AStartRemovesTheTemporariesOfAKilledRewrite) {
    for (const KilledCase& c : kKilled) {
        SCOPED_TRACE(c.name);
        Fresh();
        const fs::path path = app / c.file;
        fs::create_directories(path.parent_path());
        const fs::path real = c.linked ? prefix / path.filename() : path;
        WriteText(real, "whole");
        if (c.linked) fs::create_symlink(real, path);
        // Another writer of the same file still at work keeps its temporary; so do files that
        // are not ours.
        platform::ReplacementFile running;
        ASSERT_TRUE(running.Open(path)) << running.error();
        ASSERT_TRUE(running.Write("busy"));
        WriteText(real.parent_path() / ".notes.txt", "theirs");

        KilledRewrite(path);
        ASSERT_EQ(Temporaries(real.parent_path()).size(), 2u) << "the killed rewrite left no temporary";

        EXPECT_EQ(SweepAsAStart(app), 1);

        EXPECT_EQ(Temporaries(real.parent_path()),
                  std::vector<std::string>{running.temporary().filename().string()});
        EXPECT_EQ(ReadText(real), "whole");
        EXPECT_TRUE(fs::exists(real.parent_path() / ".notes.txt"));
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(path));
        }
        ASSERT_TRUE(running.Commit()) << running.error();
        EXPECT_EQ(ReadText(real), "busy");
    }
}

// A writer in a child process that holds its temporary until it is told to end or is killed.
class ChildWriter {
  public:
    explicit ChildWriter(const fs::path& file) {
        int to_parent[2], to_child[2];
        if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            platform::ReplacementFile writer;
            if (writer.Open(file) && writer.Write("half a model")) {
                const std::string name = writer.temporary().filename().string();
                (void)!::write(to_parent[1], name.data(), name.size());
            }
            ::close(to_parent[1]);
            char byte;
            (void)!::read(to_child[0], &byte, 1);  // until the parent ends us
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        hold_ = to_child[1];
        char name[256] = {};
        const ssize_t n = ::read(to_parent[0], name, sizeof name - 1);
        ::close(to_parent[0]);
        if (n > 0) temporary_ = file.parent_path() / std::string(name, static_cast<size_t>(n));
    }
    ~ChildWriter() { Kill(); }
    const fs::path& temporary() const { return temporary_; }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(hold_);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    fs::path temporary_;
};

// The lock on a temporary tells whether its writer lives, not the pid in its name: that pid
// may be another process namespace's, or reused since.
TEST_F(Rewrite, ATemporaryStaysWhileItsWriterLivesAndGoesOnceItIsKilled) {
    const std::vector<std::string> ours = {"*.model"};
    ChildWriter writer(app / "eye.model");
    ASSERT_FALSE(writer.temporary().empty());
    ASSERT_TRUE(fs::exists(writer.temporary()));
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(app, ours), 0);
    EXPECT_TRUE(fs::exists(writer.temporary()));

    // The same held file under the name that a writer of another pid namespace would give it,
    // with a pid that does not run here.
    const fs::path elsewhere = app / ".eye.model.2147483646.0.tmp";
    fs::rename(writer.temporary(), elsewhere);
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(app, ours), 0);
    EXPECT_TRUE(fs::exists(elsewhere));

    writer.Kill();
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(app, ours), 1);
    EXPECT_FALSE(fs::exists(elsewhere));
}

// Only temporaries of the files named, that no writer holds, and only regular files.
TEST_F(Rewrite, AFolderSweepLeavesWhatIsNotAStaleTemporary) {
    const std::vector<std::string> ours = {"a.json", "font_atlas.cache", "*.model", "*.onnx"};
    const std::string dead = "2147483646";
    std::vector<std::string> removed = {".a.json." + dead + ".0.tmp", ".font_atlas.cache." + dead + ".12.tmp",
                                        ".x_EYE.MODEL." + dead + ".1.tmp",
                                        // a pid that runs says nothing without its lock
                                        ".a.json." + std::to_string(::getpid()) + ".0.tmp"};
    // A writer that streams into a temporary of its own (a model download) and ended.
    {
        ChildWriter ended(app / "model.onnx");
        ASSERT_FALSE(ended.temporary().empty());
        removed.push_back(ended.temporary().filename().string());
    }
    const std::vector<std::string> kept = {
        ".notes.2024.1.tmp",           // the user's own files, named like temporaries
        ".report.txt.99999.2.tmp",     //
        ".thesis.31996.2.tmp",         //
        "." + dead + ".0.tmp",         // no file name
        ".a.json.x.0.tmp",             // no writer
        ".a.json." + dead + ".tmp",    // no counter
        "a.json." + dead + ".0.tmp",   // not hidden
        ".a.json." + dead + ".0.tmp.bak",  // not a temporary
    };
    for (const auto& n : removed)
        if (!fs::exists(app / n)) WriteText(app / n, "x");
    for (const auto& n : kept) WriteText(app / n, "x");
    // A writer still at work here.
    platform::ReplacementFile running;
    ASSERT_TRUE(running.Open(app / "a.json"));
    fs::create_directory(app / (".b.model." + dead + ".0.tmp"));  // a folder under such a name
    ASSERT_EQ(::mkfifo((app / (".c.model." + dead + ".0.tmp")).c_str(), 0644), 0);  // no file
    // Another program's folder that a link leads to is not ours to sweep.
    WriteText(prefix / "a.json", "x");
    fs::create_symlink(prefix / "a.json", app / "game.cfg");
    WriteText(prefix / (".a.json." + dead + ".0.tmp"), "theirs");

    EXPECT_EQ(platform::RemoveStaleTemporariesIn(app, ours), static_cast<int>(removed.size()));
    for (const auto& n : removed) EXPECT_FALSE(fs::exists(app / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(app / n)) << n;
    EXPECT_TRUE(fs::exists(running.temporary()));
    EXPECT_TRUE(fs::is_directory(app / (".b.model." + dead + ".0.tmp")));
    EXPECT_TRUE(fs::is_fifo(app / (".c.model." + dead + ".0.tmp")));
    EXPECT_TRUE(fs::exists(prefix / (".a.json." + dead + ".0.tmp")));
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(dir.path() / "missing", ours), 0);
}

// The owners a link test can give: another user when we are root (the case that matters), and
// otherwise ourselves, told apart from a made-up other user.
struct Owners {
    unsigned link_owner;  // who owns the links made below
    unsigned stranger;    // neither link_owner nor root
};

Owners LinkOwners() {
    if (::geteuid() != 0) return {::geteuid(), ::geteuid() + 1};
    const struct passwd* nobody = ::getpwnam("nobody");
    const unsigned other = nobody ? nobody->pw_uid : 65534u;
    return {other, other + 1};
}

void MakeLink(const fs::path& to, const fs::path& link, unsigned owner) {
    fs::create_symlink(to, link);
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
}

// The kernel's protected-symlinks rule: a link is followed for its owner and for links root
// owns, never for another user.
TEST_F(Rewrite, ALinkIsFollowedOnlyForItsOwnerOrWhenRootOwnsIt) {
    const Owners owners = LinkOwners();
    WriteText(prefix / "real.json", "x");
    MakeLink(prefix / "real.json", app / "theirs.json", owners.link_owner);
    // Their link to a link of another: the chain stops where the owner changes.
    MakeLink(app / "theirs.json", prefix / "chained.json", owners.link_owner);

    std::string error;
    EXPECT_EQ(platform::FollowOwnLinks(app / "theirs.json", owners.link_owner, &error), prefix / "real.json") << error;
    EXPECT_EQ(platform::FollowOwnLinks(prefix / "chained.json", owners.link_owner), prefix / "real.json");
    EXPECT_EQ(platform::FollowOwnLinks(app / "theirs.json", owners.stranger, &error), std::nullopt);
    EXPECT_NE(error.find((app / "theirs.json").string()), std::string::npos) << error;
    EXPECT_EQ(platform::FollowOwnLinks(prefix / "plain.json", owners.stranger), prefix / "plain.json");
    if (::geteuid() == 0) {
        EXPECT_EQ(platform::FollowOwnLinks(app / "theirs.json", 0, &error), std::nullopt);
        fs::create_symlink(prefix / "real.json", app / "roots.json");
        EXPECT_EQ(platform::FollowOwnLinks(app / "roots.json", owners.stranger), prefix / "real.json");
    }
}

// Run as root, a link another user put beside our files (to a file of root's, or to a name
// root would create) makes no write at all: the link is refused by name.
TEST_F(Rewrite, AsRootAnotherUsersLinkIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    const unsigned other = LinkOwners().link_owner;
    const struct {
        const char* name;
        const char* leads_to;  // under prefix/
        bool exists;
    } cases[] = {
        {"orlune_settings.json", "passwd", true},
        {"steamvr.vrsettings", "shadow", false},
        {"settings.cfg", "sudoers", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = prefix / c.leads_to;
        if (c.exists) WriteText(target, "root's own");
        MakeLink(target, app / c.name, other);
        std::string error;
        EXPECT_FALSE(platform::WriteFileAtomically(app / c.name, "{}", {}, &error));
        EXPECT_NE(error.find((app / c.name).string()), std::string::npos) << error;
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
        if (c.exists) {
            EXPECT_EQ(ReadText(target), "root's own");
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        EXPECT_TRUE(fs::is_symlink(app / c.name));
        EXPECT_TRUE(Temporaries(app).empty());
        EXPECT_TRUE(Temporaries(prefix).empty());
        // Nor does the sweep go where it leads.
        const std::string stale = "." + std::string(c.leads_to) + ".2147483646.0.tmp";
        WriteText(prefix / stale, "x");
        EXPECT_EQ(platform::RemoveStaleTemporaries(app / c.name), 0);
        EXPECT_TRUE(fs::exists(prefix / stale));
        fs::remove(prefix / stale);
    }
}

}  // namespace
