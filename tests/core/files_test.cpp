// Whole-file rewrites: what the user set up around a file survives them, what is no file is
// refused by name, and a rewrite killed half-way leaves nothing behind after the next start.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/in_child.h"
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
    {"link through a linked folder",
     [](const fs::path& app, const fs::path& prefix) {
         fs::create_directory_symlink(prefix, app / "via");
         fs::create_symlink(app / "via/settings.cfg", app / "settings.cfg");
         return prefix / "settings.cfg";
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
    const std::vector<std::string> ours = {"a.json", "font_atlas.cache", "*.[Mm][Oo][Dd][Ee][Ll]", "*.onnx"};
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
        ".notes.2024.1.tmp",               // the user's own files, named like temporaries
        ".report.txt.99999.2.tmp",         //
        ".thesis.31996.2.tmp",             //
        "." + dead + ".0.tmp",             // no file name
        ".a.json.x.0.tmp",                 // no writer
        ".a.json." + dead + ".tmp",        // no counter
        ".A.JSON." + dead + ".0.tmp",      // names match exactly: not a name we write
        ".x.onnX." + dead + ".0.tmp",      //
        "a.json." + dead + ".0.tmp",       // not hidden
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

// The kernel's protected-symlinks rule, for every write: a link is followed for its owner and
// for links root owns, never for another user (here root, for the links of the user).
TEST_F(Rewrite, ALinkIsFollowedOnlyForItsOwnerOrWhenRootOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as the links' owner";
    const unsigned user = LinkOwners().link_owner;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    WriteText(prefix / "real.json", "x");
    for (const fs::path& p : {app, prefix, prefix / "real.json"})
        ASSERT_EQ(::chown(p.c_str(), user, user), 0);
    MakeLink(prefix / "real.json", app / "theirs.json", user);
    MakeLink(app / "theirs.json", prefix / "chained.json", user);  // their link to their link
    fs::create_symlink(prefix / "real.json", app / "roots.json");
    for (const fs::path& link : {app / "theirs.json", prefix / "chained.json", app / "roots.json"}) {
        const int code = testsupport::InChild([&] {
            return testsupport::BecomeUser(user) && platform::WriteFileAtomically(link, link.string()) ? 0
                                                                                                       : 1;
        });
        EXPECT_EQ(code, 0) << link;
        EXPECT_EQ(ReadText(prefix / "real.json"), link.string());
        EXPECT_TRUE(fs::is_symlink(link));
    }
    std::string error;
    for (const fs::path& link : {app / "theirs.json", prefix / "chained.json"}) {
        EXPECT_FALSE(platform::WriteFileAtomically(link, "root's", {}, &error)) << link;
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
    EXPECT_TRUE(Temporaries(app).empty());
    EXPECT_TRUE(Temporaries(prefix).empty());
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

// Run as root with a user's folders around (su, sudo -E): a link of that user partway along
// the path, or a folder of theirs, makes none of the program's writes, whichever writer it
// goes through; the way through root's own folders and links stays open.
TEST_F(Rewrite, AsRootNoWriteGoesThroughAnotherUsersLinkOrFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link or folder to another user";
    const unsigned other = LinkOwners().link_owner;
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(victim);
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    MakeLink(victim, app / "linked", other);    // their link to a folder of root's
    fs::create_symlink(victim, app / "roots");  // root's own link
    const struct {
        const char* name;
        std::function<bool(const fs::path&)> write;
    } writers[] = {
        {"rewrite", [](const fs::path& p) { return platform::WriteFileAtomically(p, "x"); }},
        {"rewrite making folders",
         [](const fs::path& p) {
             platform::AtomicWriteOptions options;
             options.new_folder_mode = 0700;
             return platform::WriteFileAtomically(p.parent_path() / "made" / p.filename(), "x", options);
         }},
        {"append", [](const fs::path& p) { return platform::AppendToFile(p, "x"); }},
        {"truncate", [](const fs::path& p) { return platform::TruncateFile(p); }},
        {"append in a kept folder",
         [](const fs::path& p) {
             platform::FolderFileAppender appender;
             return appender.Append(p.parent_path(), p.filename().native(), "x");
         }},
        {"log",
         [](const fs::path& p) {
             platform::AppendFile log;
             return log.Open(p, true) && log.Write("x");
         }},
        {"lock",
         [](const fs::path& p) {
             const int fd = platform::OpenForWriting(p, O_RDWR | O_CREAT, 0600);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"folders", [](const fs::path& p) { return platform::MakeFolders(p, 0700); }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        for (const fs::path& refused : {app / "linked" / "f", app / "linked" / "sub" / "f", theirs / "f"}) {
            EXPECT_FALSE(writer.write(refused)) << refused;
            EXPECT_TRUE(fs::is_empty(victim)) << refused;
            EXPECT_TRUE(fs::is_empty(theirs)) << refused;
        }
        EXPECT_TRUE(writer.write(app / "roots" / "f"));
        EXPECT_FALSE(fs::is_empty(victim));
        fs::remove_all(victim);
        fs::create_directories(victim);
    }
    std::string error;
    EXPECT_EQ(platform::OpenForWriting(app / "linked" / "f", O_WRONLY | O_CREAT, 0600, &error), -1);
    EXPECT_NE(
        error.find((app / "linked").string() + ": it belongs to another user (uid " + std::to_string(other)),
        std::string::npos)
        << error;
    EXPECT_FALSE(platform::MakeFolders(theirs / "sub", 0700, &error));
    EXPECT_NE(error.find(theirs.string() + ": it belongs to another user"), std::string::npos) << error;
    // Nor does the sweep go through their link, or into their folder.
    const std::string stale = ".f.2147483646.0.tmp";
    WriteText(victim / stale, "root's");
    WriteText(theirs / stale, "theirs");
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(app / "linked", {"f"}), 0);
    EXPECT_EQ(platform::RemoveStaleTemporariesIn(theirs, {"f"}), 0);
    EXPECT_TRUE(fs::exists(victim / stale));
    EXPECT_TRUE(fs::exists(theirs / stale));
}

// An appender that keeps its folder still writes where the path leads now: beside the new
// working directory for a relative path, into a folder removed and made again, to a new name.
TEST_F(Rewrite, AKeptFolderFollowsWhereThePathLeads) {
    platform::FolderFileAppender appender;
    {
        testsupport::ScopedChdir in_app(app);
        EXPECT_TRUE(appender.Append("", "log", "1\n"));
        EXPECT_TRUE(appender.Append("", "log", "2\n"));
    }
    {
        testsupport::ScopedChdir in_prefix(prefix);
        EXPECT_TRUE(appender.Append("", "log", "3\n"));
    }
    EXPECT_EQ(ReadText(app / "log"), "1\n2\n");
    EXPECT_EQ(ReadText(prefix / "log"), "3\n");

    EXPECT_TRUE(appender.Append(app, "log", "4\n"));
    fs::remove_all(app);
    fs::create_directories(app);
    EXPECT_TRUE(appender.Append(app, "log", "5\n"));
    EXPECT_TRUE(appender.Append(app, "other", "6\n"));
    EXPECT_EQ(ReadText(app / "log"), "5\n");
    EXPECT_EQ(ReadText(app / "other"), "6\n");

    fs::create_directories(app / "folder");  // what is no file
    EXPECT_FALSE(appender.Append(app, "folder", "7\n"));
    EXPECT_FALSE(appender.Append(dir.path() / "missing", "log", "8\n"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(appender.Append(app, "log", "9\n"));
    EXPECT_EQ(ReadText(app / "log"), "5\n9\n");
}

// Folders a write makes are 0700 whatever the umask, and a write that fails says why with the
// reason of the step that failed: a folder that may not be made is a permission, not a
// missing file.
TEST_F(Rewrite, MadeFoldersAre0700AndAFailedWriteGivesTheRealReason) {
    const mode_t umask = ::umask(022);
    platform::AtomicWriteOptions options;
    options.new_folder_mode = 0700;
    EXPECT_TRUE(platform::WriteFileAtomically(app / "a" / "b" / "f", "x", options));
    EXPECT_TRUE(platform::MakeFolders(app / "c" / "d", 0700));
    ::umask(umask);
    for (const fs::path& made : {app / "a", app / "a" / "b", app / "c", app / "c" / "d"})
        EXPECT_EQ(ModeOf(made), 0700u) << made;
    std::string error;
    EXPECT_FALSE(platform::WriteFileAtomically(app / "missing" / "f", "x", {}, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    if (::geteuid() != 0) GTEST_SKIP() << "the permission case runs as another user, which needs root";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(app.c_str(), 0755), 0);  // root's, closed to the user below
    const int code = testsupport::InChild([&] {
        if (!testsupport::BecomeUser(LinkOwners().link_owner)) return 10;
        std::string why;
        platform::AtomicWriteOptions making;
        making.new_folder_mode = 0700;
        const std::pair<fs::path, platform::AtomicWriteOptions> cases[] = {
            {app / "f", {}}, {app / "new" / "f", {}}, {app / "new" / "f", making}};
        int failures = 0;
        for (const auto& [path, with] : cases) {
            if (platform::WriteFileAtomically(path, "x", with, &why) ||
                why.find("Permission denied") == std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
                ++failures;
            }
        }
        return failures;
    });
    EXPECT_EQ(code, 0);
}

// A file system without locks (NFS without its lock service: flock fails with ENOLCK, here by a
// seccomp filter in a child) still takes every rewrite, and says so once.
TEST_F(Rewrite, WithoutLocksEveryRewriteIsWrittenAndToldOnce) {
    const fs::path file = app / "orlune_settings.json";
    const int code = testsupport::InChild([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program {};
        program.len = sizeof filter / sizeof filter[0];
        program.filter = filter;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return 10;
        if (::flock(STDIN_FILENO, LOCK_EX | LOCK_NB) == 0 || errno != ENOLCK) return 11;
        int told = 0;
        platform::SetFileNoticeHandler([&](const std::string& notice) {
            if (notice.find("no locks") != std::string::npos) ++told;
        });
        for (int round = 0; round < 3; ++round) {
            std::string error;
            const std::string text = "{\"fan_speed\": " + std::to_string(round) + "}";
            if (!platform::WriteFileAtomically(file, text, {}, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 12;
            }
            if (ReadText(file) != text) return 13;
        }
        if (!Temporaries(app).empty()) return 14;
        return told == 1 ? 0 : 15;
    });
    EXPECT_EQ(code, 0);
}

// Only a missing file is "no file yet": whatever else stops a read is told apart from it and
// said, so that a caller never takes a file it could not read for one that is not there.
TEST(ReadWholeFile, OnlyAMissingFileIsNotFoundAndEveryOtherFailureSaysWhy) {
    TempDir dir;
    WriteText(dir.file("file"), "12345678");
    fs::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no writer: an open that waits would hang
    const struct {
        const char* name;
        std::size_t max_bytes;
        platform::ReadFileResult result;
        const char* why;
    } cases[] = {
        {"file", 64, platform::ReadFileResult::kOk, ""},
        {"missing", 64, platform::ReadFileResult::kNotFound, "No such file or directory"},
        {"missing/file", 64, platform::ReadFileResult::kNotFound, "No such file or directory"},
        {"file/below", 64, platform::ReadFileResult::kCannotOpen, "Not a directory"},
        {"folder", 64, platform::ReadFileResult::kReadFailed, "not a regular file"},
        {"fifo", 64, platform::ReadFileResult::kReadFailed, "not a regular file"},
        {"file", 4, platform::ReadFileResult::kReadFailed, "larger than 4 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = "old", why;
        EXPECT_EQ(platform::ReadWholeFile(dir.file(c.name), data, c.max_bytes, &why), c.result);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(data, c.result == platform::ReadFileResult::kOk ? "12345678" : "");
    }

    if (::geteuid() != 0) GTEST_SKIP() << "the permission case runs as another user, which needs root";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.file("file").c_str(), 0600), 0);  // root's alone
    const int code = testsupport::InChild([&] {
        if (!testsupport::BecomeUser(LinkOwners().link_owner)) return 10;
        std::string data, why;
        if (platform::ReadWholeFile(dir.file("file"), data, 64, &why) != platform::ReadFileResult::kCannotOpen) return 11;
        return why == "Permission denied" ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
}

// A large file's read asks for the stop before each of its pieces: a stop at any of them gives
// the read up there, with nothing kept; a read the stop never reaches is whole.
TEST(ReadWholeFile, AStopBeforeAnyPieceGivesTheReadUpAndKeepsNothing) {
    TempDir dir;
    std::vector<std::uint8_t> content(3 * 65536 + 1000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    WriteText(dir.file("large"), std::string(content.begin(), content.end()));
    int looks_in_a_read = 0;
    for (int at = 0;; ++at) {
        SCOPED_TRACE("stop at look " + std::to_string(at));
        int looks = 0;
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::string text = "old", why;
        const auto stopped = [&] { return looks++ == at; };
        const platform::ReadFileResult result =
            platform::ReadWholeFile(dir.file("large"), bytes, std::size_t{1} << 20, &why, stopped);
        if (looks <= at) {
            EXPECT_EQ(result, platform::ReadFileResult::kOk);
            EXPECT_TRUE(bytes == content);
            looks_in_a_read = looks;
            break;
        }
        EXPECT_EQ(result, platform::ReadFileResult::kReadFailed);
        EXPECT_EQ(why, "given up: the program is ending");
        EXPECT_TRUE(bytes.empty());
        looks = 0;
        EXPECT_EQ(platform::ReadWholeFile(dir.file("large"), text, std::size_t{1} << 20, nullptr, stopped),
                  platform::ReadFileResult::kReadFailed);
        EXPECT_EQ(text, "");
        if (HasFailure()) break;
    }
    // One look per piece and one before the end is seen: not once for the whole file.
    EXPECT_EQ(looks_in_a_read, 5);
}

}  // namespace
