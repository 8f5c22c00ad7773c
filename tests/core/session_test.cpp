// The desktop-session layer: URL-scheme and autostart entries, elevation through pkexec,
// and the single-instance lock and socket.
#include "platform/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/instance.h"
#include "platform/privileged.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

class SessionTest : public testing::Test {
  protected:
    void SetUp() override {
        env.Set("HOME", (dir.path() / "home").string());
        env.Set("XDG_DATA_HOME", (dir.path() / "data").string());
        env.Set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.Set("XDG_CONFIG_DIRS", (dir.path() / "etc-xdg").string() + ":/etc/xdg");
    }
    std::filesystem::path Entry() const { return dir.path() / "data/applications/orlune-voet.desktop"; }
    std::filesystem::path MimeApps() const { return dir.path() / "config/mimeapps.list"; }

    TempDir dir;
    ScopedEnv env;
};

std::string ExecOf(const std::string& text) {
    const size_t at = text.find("\nExec=");
    return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

TEST_F(SessionTest, UrlSchemeIsWrittenOnlyWhenTheCommandDiffers) {
    const std::filesystem::path exe = "/opt/Orlune Utility/OrluneHID";
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", exe));
    const std::string entry = ReadText(Entry());
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/voet;\n"), std::string::npos);
    EXPECT_NE(entry.find("Name=URL:voet Protocol\n"), std::string::npos);
    EXPECT_EQ(ExecOf(entry), "\"/opt/Orlune Utility/OrluneHID\" %u");
    EXPECT_NE(
        ReadText(MimeApps()).find("[Default Applications]\nx-scheme-handler/voet=orlune-voet.desktop\n"),
        std::string::npos);

    std::string stored;
    ASSERT_TRUE(platform::ReadUrlSchemeCommand("voet", stored));
    EXPECT_EQ(stored, ExecOf(entry));

    // Same command: nothing is written (the file keeps its inode and its extra line).
    WriteText(Entry(), entry + "X-Mark=1\n");
    struct stat before {};
    ::stat(Entry().c_str(), &before);
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", exe));
    struct stat after {};
    ::stat(Entry().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_NE(ReadText(Entry()).find("X-Mark=1"), std::string::npos);

    // A difference in letter case alone is a difference.
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", "/opt/orlune utility/OrluneHID"));
    EXPECT_EQ(ExecOf(ReadText(Entry())), "\"/opt/orlune utility/OrluneHID\" %u");
}

TEST_F(SessionTest, MimeAppsKeepsOtherAssociations) {
    WriteText(MimeApps(),
              "[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\n"
              "x-scheme-handler/voet=other.desktop\ntext/html=firefox.desktop\n");
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID"));
    EXPECT_EQ(ReadText(MimeApps()),
              "[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\n"
              "x-scheme-handler/voet=orlune-voet.desktop\ntext/html=firefox.desktop\n");
}

TEST_F(SessionTest, ExecQuotingSurvivesSpecialCharacters) {
    // Exec quoting escapes " ` $ \ and doubles %; the file format then doubles backslashes.
    EXPECT_EQ(platform::DesktopExecLine("/a b/$x/100%/q\"/b\\s/OrluneHID", "%u"),
              "\"/a b/\\\\$x/100%%/q\\\\\"/b\\\\\\\\s/OrluneHID\" %u");
}

TEST_F(SessionTest, UrlSchemeFailuresAreSilent) {
    // A folder where the entry should be: no write, no crash, and a second try still fails.
    std::filesystem::create_directories(Entry());
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID"));
    std::string stored;
    EXPECT_FALSE(platform::ReadUrlSchemeCommand("voet", stored));
    EXPECT_FALSE(std::filesystem::exists(MimeApps()));

    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("HOME", std::nullopt);
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID"));
}

TEST_F(SessionTest, OverlongStoredCommandIsNotRead) {
    WriteText(Entry(), "[Desktop Entry]\nExec=" + std::string(2049, 'x') + "\n");
    std::string stored;
    EXPECT_FALSE(platform::ReadUrlSchemeCommand("voet", stored));
    WriteText(Entry(), "[Other]\nExec=x\n");
    EXPECT_FALSE(platform::ReadUrlSchemeCommand("voet", stored));
}

TEST_F(SessionTest, AutostartEntryGoesToTheFirstSystemConfigFolder) {
    EXPECT_EQ(platform::AutostartEntryPath(), dir.path() / "etc-xdg/autostart/OrluneHID.desktop");
    ASSERT_TRUE(platform::CreateAutostartEntry("/opt/o/OrluneHID"));
    EXPECT_EQ(ReadText(platform::AutostartEntryPath()),
              "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\n"
              "Exec=\"/opt/o/OrluneHID\" -startupLaunch\nPath=/opt/o\n");

    env.Set("XDG_CONFIG_DIRS", std::nullopt);
    EXPECT_EQ(platform::AutostartEntryPath(), "/etc/xdg/autostart/OrluneHID.desktop");
    env.Set("XDG_CONFIG_DIRS", (dir.path() / "file").string());
    WriteText(dir.path() / "file", "a file where the folder should be");
    EXPECT_FALSE(platform::CreateAutostartEntry("/opt/o/OrluneHID"));
}

TEST_F(SessionTest, ApplicationEntryIsCreatedCheckedAndRepaired) {
    const std::filesystem::path path = dir.path() / "data/applications/com.example.App.desktop";
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", "/opt/o/OrluneHID"), 2);
    EXPECT_NE(ReadText(path).find("X-Vantorell-AppId=Id.1\n"), std::string::npos);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", "/opt/o/OrluneHID"), 0);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 1);
    std::filesystem::remove(path);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 2);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "", "Id.2", "/opt/o/OrluneHID"), -1);
    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("HOME", std::nullopt);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), -4);
}

// The user's instance asks pkexec to run this program's helper mode and reads its answer;
// here a fake pkexec records its arguments and answers as told.
TEST_F(SessionTest, PrivilegedActionsGoThroughPkexecAndTheirAnswerIsRead) {
    const testsupport::FakePkexec pkexec(dir.path() / "bin");
    pkexec.Answer("echo said so\nexit 0");
    env.Set("PATH", pkexec.folder().string() + ":/usr/bin:/bin");

    platform::SetPrivilegedHelper({});
    EXPECT_EQ(platform::RunPrivileged({platform::kPrivilegedAutostart}).result,
              platform::PrivilegedResult::kUnavailable);
    EXPECT_FALSE(pkexec.Started());

    platform::SetPrivilegedHelper("/opt/o/OrluneHID");
    const std::pair<const char*, platform::PrivilegedResult> answers[] = {
        {"0", platform::PrivilegedResult::kDone},
        {"126", platform::PrivilegedResult::kNotAuthorized},
        {"127", platform::PrivilegedResult::kNotAuthorized},
        {"2", platform::PrivilegedResult::kRefused},
        {"1", platform::PrivilegedResult::kFailed},
    };
    for (auto [code, result] : answers) {
        SCOPED_TRACE(code);
        pkexec.Answer(std::string("echo said so\nexit ") + code);
        const platform::PrivilegedOutcome outcome =
            platform::RunPrivileged({platform::kPrivilegedCamera, "/sys", "1-4"});
        EXPECT_EQ(outcome.result, result);
        EXPECT_EQ(outcome.output, "said so\n");
        EXPECT_EQ(ReadText(pkexec.Record()), "/opt/o/OrluneHID\n--privileged\nreenumerate-camera\n/sys\n1-4\n");
    }
    env.Set("PATH", (dir.path() / "empty").string());
    EXPECT_EQ(platform::RunPrivileged({platform::kPrivilegedAutostart}).result,
              platform::PrivilegedResult::kFailed);
    platform::SetPrivilegedHelper({});
}

// The program's stop ends a call whose authentication dialog is still open (pkexec and what
// it started) and every later call, so that exit never waits for the user; afterwards calls
// run again only once resumed.
TEST_F(SessionTest, StoppingEndsPrivilegedCallsUnderWayAndLater) {
    using namespace std::chrono_literals;
    testsupport::FakePkexec pkexec(dir.path() / "bin");
    env.Set("PATH", pkexec.folder().string() + ":/usr/bin:/bin");
    platform::SetPrivilegedHelper("/opt/o/OrluneHID");
    struct Case {
        const char* name;
        bool under_way;  // asking when the stop comes, else asked after it
    };
    for (const Case c : {Case{"under way", true}, Case{"after the stop", false}}) {
        SCOPED_TRACE(c.name);
        pkexec.Answer(testsupport::FakePkexec::kNeverAnswers);
        std::atomic<bool> returned{false};
        platform::PrivilegedOutcome outcome;
        std::chrono::steady_clock::time_point stopped;
        std::thread call;
        if (c.under_way) {
            call = std::thread([&] {
                outcome = platform::RunPrivileged({platform::kPrivilegedAutostart});
                returned = true;
            });
            ASSERT_TRUE(testsupport::WaitFor([&] { return pkexec.Waiting(); }, 30s));
            EXPECT_FALSE(returned);
            stopped = std::chrono::steady_clock::now();
            platform::StopPrivileged();
            ASSERT_TRUE(testsupport::WaitFor([&] { return returned.load(); }, 30s));
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
            call.join();
        } else {
            platform::StopPrivileged();
            outcome = platform::RunPrivileged({platform::kPrivilegedAutostart});
            EXPECT_FALSE(pkexec.Started()) << "nothing is asked once stopped";
        }
        EXPECT_EQ(outcome.result, platform::PrivilegedResult::kStopped);
        EXPECT_STREQ(platform::Describe(outcome.result), "stopped as the program ends");
        // SIGKILL reaches what pkexec left a moment after pkexec itself is reaped.
        EXPECT_TRUE(testsupport::WaitFor([&] { return pkexec.AllEnded(); }));
        platform::ResumePrivileged();
    }
    pkexec.Answer("exit 0");
    EXPECT_EQ(platform::RunPrivileged({platform::kPrivilegedAutostart}).result, platform::PrivilegedResult::kDone);
    platform::SetPrivilegedHelper({});
}

// The helper mode re-enumerates the eye camera and nothing else: its attribute is written
// only for a USB device under the sysfs root with the camera's ids, never through a link.
TEST_F(SessionTest, CameraHelperReenumeratesOnlyTheEyeCamera) {
    testsupport::SysfsTree sysfs;
    sysfs.Add({"1-4", "35bd", "0202"});
    sysfs.Add({"1-5", "35bd", "0101"});
    sysfs.Add({"1-6", "35bd", "0202"});
    sysfs.Add({"1-7", "35bd", "0202"});
    const std::filesystem::path devices = sysfs.root() / "devices" / "usb";
    // 1-6's attribute is a link to a file outside; 1-7's device list entry leads outside.
    const std::filesystem::path outside = dir.path() / "outside";
    WriteText(outside / "secret", "keep\n");
    std::filesystem::remove(devices / "1-6" / "authorized");
    std::filesystem::create_symlink(outside / "secret", devices / "1-6" / "authorized");
    std::filesystem::create_directories(outside / "1-7");
    for (const char* f : {"idVendor", "idProduct", "authorized"}) {
        std::filesystem::copy_file(devices / "1-7" / f, outside / "1-7" / f);
    }
    std::filesystem::remove(sysfs.Devices() / "1-7");
    std::filesystem::create_directory_symlink(outside / "1-7", sysfs.Devices() / "1-7");
    for (const char* d : {"1-4", "1-5"}) WriteText(devices / d / "authorized", "x\n");
    WriteText(outside / "1-7" / "authorized", "x\n");

    const std::string root = sysfs.root().string();
    auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), platform::kPrivilegedCamera);
        return platform::RunPrivilegedAction(args);
    };
    EXPECT_EQ(run({root, "1-4"}), platform::kPrivilegedDone);
    EXPECT_EQ(ReadText(devices / "1-4" / "authorized"), "1\n");

    struct Refused {
        const char* why;
        std::vector<std::string> args;
    };
    const Refused refused[] = {
        {"other ids", {root, "1-5"}},
        {"a link to a file outside", {root, "1-6"}},
        {"a device outside the root", {root, "1-7"}},
        {"a path, not a name", {root, "../../../outside/1-7"}},
        {"an interface", {root, "1-4:1.0"}},
        {"a missing device", {root, "1-9"}},
        {"no arguments", {}},
        {"a root that is no folder", {(dir.path() / "nothing").string(), "1-4"}},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(run(r.args), platform::kPrivilegedRefused);
    }
    EXPECT_EQ(ReadText(devices / "1-5" / "authorized"), "x\n");
    EXPECT_EQ(ReadText(outside / "secret"), "keep\n");
    EXPECT_EQ(ReadText(outside / "1-7" / "authorized"), "x\n");

    // Started by a user through pkexec, only the system's own sysfs may be named.
    env.Set("PKEXEC_UID", "1000");
    EXPECT_EQ(run({root, "1-4"}), platform::kPrivilegedRefused);
    env.Set("PKEXEC_UID", std::nullopt);
    EXPECT_EQ(platform::RunPrivilegedAction({"format-disk"}), platform::kPrivilegedRefused);
}

TEST_F(SessionTest, AutostartHelperWritesOnlyTheProgramsEntry) {
    EXPECT_EQ(platform::RunPrivilegedAction({platform::kPrivilegedAutostart}), platform::kPrivilegedDone);
    const std::filesystem::path entry = platform::AutostartEntryPath();
    EXPECT_NE(ReadText(entry).find("-startupLaunch"), std::string::npos);
    EXPECT_EQ(platform::RunPrivilegedAction({platform::kPrivilegedAutostart, "/etc/passwd"}),
              platform::kPrivilegedRefused);
    // A link at the entry's folder would lead the write elsewhere.
    std::filesystem::remove_all(entry.parent_path());
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", entry.parent_path());
    EXPECT_EQ(platform::RunPrivilegedAction({platform::kPrivilegedAutostart}), platform::kPrivilegedRefused);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
}

TEST(Elevation, RootIsElevatedAndNoDebuggerUnderTest) {
    EXPECT_EQ(platform::IsProcessElevated(), ::geteuid() == 0);
    EXPECT_FALSE(platform::IsDebuggerAttached());
}

TEST(InstanceLock, OneHolderAtATime) {
    TempDir dir;
    platform::InstanceLock first(dir.path() / "x.lock");
    platform::InstanceLock second(dir.path() / "x.lock");
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_FALSE(second.TryAcquire());
    first.Release();
    EXPECT_TRUE(second.TryAcquire());

    platform::InstanceLock nowhere(dir.path() / "missing" / "x.lock");
    EXPECT_FALSE(nowhere.TryAcquire());
}

TEST(InstanceServer, AnswersAfterTheHandlerAndTakesTheLockWhenFree) {
    TempDir dir;
    const auto socket = dir.path() / "x.sock";
    EXPECT_FALSE(platform::SendInstanceCommand(socket, "show", std::chrono::milliseconds(200)));

    platform::InstanceLock old_holder(dir.path() / "x.lock");
    ASSERT_TRUE(old_holder.TryAcquire());
    platform::InstanceLock lock(dir.path() / "x.lock");
    std::atomic<bool> running{true};
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    platform::InstanceServer server;
    ASSERT_TRUE(server.Start(
        socket,
        [&](const std::string& command) {
            std::lock_guard guard(seen_mutex);
            seen.push_back(command);
            if (command == "exit") running = false;
        },
        &lock));

    EXPECT_TRUE(platform::SendInstanceCommand(socket, "show", std::chrono::seconds(5)));
    // Synchronous: the flag is clear when the answer arrives.
    EXPECT_TRUE(platform::SendInstanceCommand(socket, "exit", std::chrono::seconds(5)));
    EXPECT_FALSE(running);
    {
        std::lock_guard guard(seen_mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"show", "exit"}));
    }

    EXPECT_FALSE(lock.Held());
    old_holder.Release();
    for (int i = 0; i < 100 && !lock.Held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(lock.Held());

    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(platform::SendInstanceCommand(socket, "show", std::chrono::milliseconds(200)));
}

TEST(InstanceServer, LeavesANewerInstancesSocketAlone) {
    TempDir dir;
    const auto socket = dir.path() / "x.sock";
    platform::InstanceServer older, newer;
    ASSERT_TRUE(older.Start(socket, [](const std::string&) {}));
    ASSERT_TRUE(newer.Start(socket, [](const std::string&) {}));
    older.Stop();
    EXPECT_TRUE(platform::SendInstanceCommand(socket, "show", std::chrono::seconds(5)));
}

}  // namespace

namespace {

// A lock file that cannot be opened is no other instance; the per-user folder is ours alone.
TEST(InstanceLock, AnUnopenableLockIsNotAnotherInstance) {
    TempDir dir;
    platform::InstanceLock lock(dir.path() / "missing" / "x.lock");
    std::string error;
    EXPECT_EQ(lock.Acquire(&error), platform::LockState::kCannotOpen);
    EXPECT_FALSE(error.empty());
    lock.Reset(dir.path() / "x.lock");
    EXPECT_EQ(lock.Acquire(), platform::LockState::kAcquired);
    platform::InstanceLock other(dir.path() / "x.lock");
    EXPECT_EQ(other.Acquire(), platform::LockState::kHeld);
}

TEST(InstanceLock, FallbackFolderIsRefusedUnlessItIsOursAlone) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path ours = dir.path() / ("orlune-" + std::to_string(::geteuid()));
    std::string error;
    ASSERT_EQ(platform::FallbackRuntimeDirectory(dir.path(), &error), ours) << error;
    struct stat st {};
    ASSERT_EQ(::stat(ours.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(platform::FallbackRuntimeDirectory(dir.path()), ours);

    ASSERT_EQ(::chmod(ours.c_str(), 0755), 0);
    EXPECT_TRUE(platform::FallbackRuntimeDirectory(dir.path(), &error).empty());
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(ours.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(platform::FallbackRuntimeDirectory(dir.path(), &error).empty());
        EXPECT_NE(error.find("owned by user 65534"), std::string::npos) << error;
    }
    fs::remove_all(ours);
    WriteText(ours, "not a folder");
    EXPECT_TRUE(platform::FallbackRuntimeDirectory(dir.path(), &error).empty());
    EXPECT_TRUE(platform::FallbackRuntimeDirectory(dir.path() / "missing", &error).empty());
}

// A start that finds the lock held gives an instance that is only starting time to listen.
TEST(InstanceServer, APatientSenderWaitsForTheSocketToAppear) {
    TempDir dir;
    const std::filesystem::path socket = dir.path() / "s.sock";
    EXPECT_FALSE(platform::SendInstanceCommand(socket, "show", std::chrono::seconds(1)));
    platform::InstanceServer server;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.Start(socket, [](const std::string&) {});
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::SendInstanceCommand(socket, "show", std::chrono::seconds(5), std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    late.join();
    server.Stop();
    // Nobody comes: the patience runs out.
    EXPECT_FALSE(platform::SendInstanceCommand(socket, "show", std::chrono::seconds(1), std::chrono::milliseconds(200)));
}

}  // namespace
