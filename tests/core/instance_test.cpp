// Where the instance's lock and socket live when no runtime folder is given, and who may talk
// over the socket.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WriteText;

constexpr unsigned kUser = 65534, kOther = 1234;

unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

unsigned OwnerOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : ~0u;
}

// What stands at <tmp>/orlune-65534 before the user's first start, made by root.
struct FirstCase {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& own);
    bool used;  // the user's own folder, and used
};

// A folder at with mode and owner.
void Folder(const fs::path& at, unsigned mode, unsigned uid) {
    fs::create_directory(at);
    if (::chmod(at.c_str(), mode) != 0 || ::chown(at.c_str(), uid, uid) != 0) ADD_FAILURE() << at;
}

const FirstCase kFirstCases[] = {
    {"nothing", [](const fs::path&, const fs::path&) {}, true},
    {"the user's 0700 folder", [](const fs::path& at, const fs::path&) { Folder(at, 0700, kUser); }, true},
    {"the user's folder open to others", [](const fs::path& at, const fs::path&) { Folder(at, 0755, kUser); }, false},
    {"another user's folder", [](const fs::path& at, const fs::path&) { Folder(at, 0700, kOther); }, false},
    {"root's folder", [](const fs::path& at, const fs::path&) { Folder(at, 0700, 0); }, false},
    {"the user's folder open to its group",
     [](const fs::path& at, const fs::path&) { Folder(at, 0750, kUser); }, false},
    {"another user's link to a folder of the user's",
     [](const fs::path& at, const fs::path& own) {
         fs::create_directory_symlink(own, at);
         if (::lchown(at.c_str(), kOther, kOther) != 0) ADD_FAILURE() << at;
     },
     false},
    {"another user's file",
     [](const fs::path& at, const fs::path&) {
         WriteText(at, "theirs");
         if (::chown(at.c_str(), kOther, kOther) != 0) ADD_FAILURE() << at;
     },
     false},
};

// The folders of a user without a runtime folder: a tmp open to all, and a home of their own
// whose state and cache folders are not made yet.
class UserFolders : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        fs::create_directories(tmp);
        ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
        for (const fs::path& p : {home, own}) fs::create_directories(p);
        for (const fs::path& p : {home, own}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    }

    // FallbackRuntimeDirectory() as the user, with the XDG variables given (else their defaults).
    fs::path FallbackAsUser(const std::vector<std::pair<const char*, fs::path>>& given, std::string* error) {
        const std::optional<std::string> answer = testsupport::AnswerAsUser(kUser, [&] {
            ::setenv("HOME", home.c_str(), 1);
            for (const char* v : {"XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(v);
            for (const auto& [name, value] : given) ::setenv(name, value.c_str(), 1);
            std::string why;
            return platform::FallbackRuntimeDirectory(tmp, &why).string() + '\n' + why;
        });
        EXPECT_TRUE(answer.has_value());
        const std::string got = answer.value_or("");
        const size_t line = got.find('\n');
        if (error) *error = line == std::string::npos ? "" : got.substr(line + 1);
        return got.substr(0, line);
    }

    TempDir dir;
    const fs::path tmp = dir.path() / "tmp", home = dir.path() / "home", own = dir.path() / "own";
    const fs::path first = tmp / ("orlune-" + std::to_string(kUser));
};

// The folder in tmp is used only when it is the user's alone; whatever else another user (or
// the user) made there first, the lock goes to a 0700 folder in the user's state home, made
// with its missing parents 0700, and what stood in tmp stays as it was.
TEST_F(UserFolders, AFolderInTmpThatIsNotTheUsersAloneGivesWayToOneInTheirHome) {
    for (const FirstCase& c : kFirstCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(first);
        fs::remove_all(home / ".local");
        c.make(first, own);
        const fs::file_type stood = fs::symlink_status(first).type();
        const fs::path got = FallbackAsUser({}, nullptr);
        const fs::path want = c.used ? first : home / ".local/state/OrluneHID";
        EXPECT_EQ(got, want);
        EXPECT_EQ(OwnerOf(want), kUser);
        EXPECT_EQ(ModeOf(want), 0700u);
        if (c.used) continue;
        for (const fs::path& made : {home / ".local", home / ".local/state"}) EXPECT_EQ(ModeOf(made), 0700u) << made;
        EXPECT_EQ(fs::symlink_status(first).type(), stood);
        if (stood == fs::file_type::directory) {
            EXPECT_TRUE(fs::is_empty(first));
        }
        EXPECT_TRUE(fs::is_empty(own));
    }
}

// The state home comes before the cache home; with neither usable there is no folder, never a
// relative path, and each refusal says why.
TEST_F(UserFolders, WithoutAnyFolderOfTheirOwnThereIsNone) {
    kFirstCases[3].make(first, own);  // another user's folder
    WriteText(dir.path() / "file", "");
    const fs::path cache = dir.path() / "cache";
    fs::create_directories(cache);
    ASSERT_EQ(::chown(cache.c_str(), kUser, kUser), 0);
    EXPECT_EQ(FallbackAsUser({{"XDG_STATE_HOME", dir.path() / "file"}, {"XDG_CACHE_HOME", cache}}, nullptr),
              cache / "OrluneHID");
    std::string error;
    EXPECT_EQ(FallbackAsUser({{"XDG_STATE_HOME", dir.path() / "file"}, {"XDG_CACHE_HOME", dir.path() / "file"}},
                             &error),
              fs::path());
    for (const fs::path& refused : {first, dir.path() / "file/OrluneHID"})
        EXPECT_NE(error.find(refused.string() + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

// Without a base, the folder lies in /tmp whatever TMPDIR says, so that two starts of a user
// with different TMPDIR find one lock (here /tmp is an empty tmpfs in a mount namespace of the
// test's own).
TEST(FallbackRuntimeDirectory, AUsersIsOneWhateverTmpdirSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    const int code = testsupport::InChild([] {
        if (!testsupport::PrivateTmpfsOver({"/tmp"}) || !testsupport::BecomeUser(kUser)) return 10;
        const fs::path ours = "/tmp/orlune-" + std::to_string(kUser);
        ::setenv("TMPDIR", "/tmp/a", 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        if (platform::FallbackRuntimeDirectory() != ours || platform::RuntimeDirectory() != ours) return 11;
        ::setenv("TMPDIR", "/tmp/b", 1);
        platform::InstanceLock first(platform::RuntimeDirectory() / "x.lock");
        if (first.Acquire() != platform::LockState::kAcquired) return 12;
        ::setenv("TMPDIR", "/tmp/a", 1);
        platform::InstanceLock second(platform::RuntimeDirectory() / "x.lock");
        return second.Acquire() == platform::LockState::kHeld ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
}

// Root's folder is one that only root can make: logind's /run/user/0 when it is root's alone,
// else the program's own under /run; never /tmp, where any user may make root's name first
// (here /tmp and /run are empty tmpfs in a mount namespace of the test's own).
TEST(FallbackRuntimeDirectory, RootsIsUnderRunWhateverAnotherUserMadeInTmp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const int code = testsupport::InChild([] {
        if (!testsupport::PrivateTmpfsOver({"/tmp", "/run"})) return 10;
        ::chmod("/run", 0755);
        for (const char* taken : {"/tmp/orlune-0", "/run/user/0"}) {
            fs::create_directories(taken);
            if (::chown(taken, kOther, kOther) != 0 || ::chmod(taken, 0700) != 0) return 9;
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        const fs::path ours = "/run/OrluneHID";
        if (platform::FallbackRuntimeDirectory() != ours || platform::RuntimeDirectory() != ours) return 11;
        if (OwnerOf(ours) != 0 || ModeOf(ours) != 0700) return 12;
        // logind's folder, root's and closed to others, comes first; open to others it is refused.
        if (::chown("/run/user/0", 0, 0) != 0) return 9;
        if (platform::FallbackRuntimeDirectory() != "/run/user/0") return 13;
        if (::chmod("/run/user/0", 0777) != 0) return 9;
        if (platform::FallbackRuntimeDirectory() != ours) return 14;
        return fs::is_empty("/tmp/orlune-0") ? 0 : 15;
    });
    EXPECT_EQ(code, 0);
}

// A listener of user uid at path, in a child process, that answers "ok" to every line.
class FakeInstance {
  public:
    FakeInstance(const fs::path& path, unsigned uid) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (uid != 0 && !testsupport::BecomeUser(uid)) ::_exit(1);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
            if (::write(ready[1], "r", 1) != 1) ::_exit(3);
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0) ::_exit(4);
                char line[64];
                if (::read(client, line, sizeof line) > 0 && ::write(client, "ok\n", 3) != 3) ::_exit(5);
                ::close(client);
            }
        }
        ::close(ready[1]);
        char r = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
    }
    ~FakeInstance() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool listening() const { return listening_; }

  private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A start talks only to an instance of its own user or root: another user's socket at the name
// (in a folder open to all) gets no command.
// An instance that hangs stops accepting; once its queue is full, a later start still gets its
// answer (nobody there) within its time, instead of waiting for as long as the instance hangs.
TEST(InstanceServer, AStartBesideAHungInstanceEndsWithinItsTime) {
    testsupport::TempDir dir;
    const fs::path socket = dir.path() / "hung.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    // In a child, so that a start that hangs ends with the alarm rather than with the suite.
    const int code = testsupport::InChild([&] {
        ::alarm(20);
        return platform::SendInstanceCommand(socket, "show", 2s) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "-1: the start still waited when the alarm came";
    for (int fd : queued) ::close(fd);
    ::close(listener);
}

TEST(InstanceServer, AStartTalksOnlyToAnInstanceOfItsUserOrRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    for (const unsigned uid : {0u, kOther}) {
        SCOPED_TRACE(uid);
        const fs::path socket = dir.path() / ("x" + std::to_string(uid) + ".sock");
        FakeInstance listener(socket, uid);
        ASSERT_TRUE(listener.listening());
        EXPECT_EQ(platform::SendInstanceCommand(socket, "show", 5s), uid == 0);
    }
}

// The server binds only in a folder of its user or root, reached by the rule of every write,
// and removes at its name only a socket (one an ended instance left), never a file.
TEST(InstanceServer, ServesOnlyInItsOwnFolderAndRemovesNothingButASocket) {
    TempDir dir;
    const fs::path socket = dir.path() / "x.sock";
    WriteText(socket, "the user's");
    platform::InstanceServer server;
    std::string error;
    EXPECT_FALSE(server.Start(socket, [](const std::string&) {}, nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(testsupport::ReadText(socket), "the user's");

    fs::remove(socket);
    {
        FakeInstance ended(socket, 0);  // killed at the end of the scope, its socket left behind
        ASSERT_TRUE(ended.listening());
    }
    ASSERT_TRUE(fs::is_socket(socket));
    ASSERT_TRUE(server.Start(socket, [](const std::string&) {}, nullptr, &error)) << error;
    EXPECT_TRUE(platform::SendInstanceCommand(socket, "show", 5s));
    server.Stop();
    EXPECT_FALSE(fs::exists(socket));

    if (::geteuid() != 0) return;
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    EXPECT_FALSE(server.Start(theirs / "x.sock", [](const std::string&) {}, nullptr, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(theirs));
}

// A folder whose path is longer than a socket address holds is served and found all the same.
TEST(InstanceServer, AFolderOfAnyPathLengthIsServedAndFound) {
    TempDir dir;
    const fs::path deep = dir.path() / std::string(100, 'd') / std::string(100, 'e');
    fs::create_directories(deep);
    const fs::path socket = deep / "com_vantorell_hmd_utility.sock";
    ASSERT_GT(socket.string().size(), sizeof(sockaddr_un::sun_path));
    platform::InstanceServer server;
    std::string error;
    ASSERT_TRUE(server.Start(socket, [](const std::string&) {}, nullptr, &error)) << error;
    EXPECT_TRUE(platform::SendInstanceCommand(socket, "show", 5s));
    server.Stop();
    EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
