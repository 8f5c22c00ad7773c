// The desktop-session layer: URL-scheme and autostart entries, elevation through pkexec,
// and the single-instance lock and socket.
#include "platform/session.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/entry.h"
#include "platform/instance.h"
#include "platform/privileged.h"
#include "platform/worker_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/in_child.h"
#include "tests/support/machine_entries.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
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
        // The machine's own menu entries (an install of the program among them) stay out.
        env.Set("XDG_DATA_DIRS", (dir.path() / "share").string());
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

// The XDG homes and the folders below them that the entries need are made 0700, as XDG's
// base-directory rules ask, whatever the umask.
TEST_F(SessionTest, FoldersMadeForTheEntriesAreTheUsersAlone) {
    const mode_t umask = ::umask(022);
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID"));
    EXPECT_EQ(platform::EnsureApplicationEntry("orlune", "Orlune", "com.example.orlune", "/opt/o/OrluneHID"), 2);
    ::umask(umask);
    for (const char* folder : {"data", "data/applications", "config"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

// mimeapps.list is read and written as GLib does it: every other line stays, and the default is
// found however it is written.
TEST_F(SessionTest, MimeAppsKeepsOtherAssociations) {
    WriteText(MimeApps(),
              "# mine\n[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\n"
              "x-scheme-handler/voet = other.desktop\ntext/html=firefox.desktop\nx-scheme-handler/http[de]=x.desktop\n");
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID"));
    EXPECT_EQ(ReadText(MimeApps()),
              "# mine\n\n[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/voet=orlune-voet.desktop\ntext/html=firefox.desktop\nx-scheme-handler/http[de]=x.desktop\n");
    // One that GLib cannot load is not ours to rewrite: it stays, and the failure says so.
    const std::string broken = "[Default Applications]\nnot a key-value pair\n";
    WriteText(MimeApps(), broken);
    std::filesystem::remove(Entry());
    std::string error;
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    EXPECT_NE(error.find("cannot read " + MimeApps().string()), std::string::npos) << error;
    EXPECT_EQ(ReadText(MimeApps()), broken);
    EXPECT_FALSE(std::filesystem::exists(Entry()));
}

TEST_F(SessionTest, ExecQuotingSurvivesSpecialCharacters) {
    // Exec quoting escapes " ` $ \ and doubles %; the file format then doubles backslashes.
    EXPECT_EQ(platform::DesktopExecLine("/a b/$x/100%/q\"/b\\s/OrluneHID", "%u"),
              "\"/a b/\\\\$x/100%%/q\\\\\"/b\\\\\\\\s/OrluneHID\" %u");
}

// The program is quoted only when it holds a character that the format reserves (or a control
// character): launchers that read Exec with simple means (xdg-open with no desktop detected)
// cannot run a quoted one.
TEST_F(SessionTest, ExecQuotesOnlyAPathThatNeedsIt) {
    EXPECT_EQ(platform::DesktopExecLine("/opt/OrluneHID/OrluneHID", "%u"), "/opt/OrluneHID/OrluneHID %u");
    EXPECT_EQ(platform::DesktopExecLine("/home/ann/caf\xc3\xa9-1.0_x+y=z,@!/OrluneHID", ""),
              "/home/ann/caf\xc3\xa9-1.0_x+y=z,@!/OrluneHID");
    EXPECT_EQ(platform::DesktopExecLine("/opt/100%/OrluneHID", ""), "/opt/100%%/OrluneHID");
    for (const char c : std::string(" \t\n\"'\\><~|&;$*?#()`\r\x7f")) {
        const std::string path = std::string("/opt/a") + c + "b/OrluneHID";
        SCOPED_TRACE(path);
        EXPECT_EQ(platform::DesktopExecLine(path, "").substr(0, 1), "\"");
    }
}

// A registration that fails says why; one left half done (the entry written, mimeapps.list not)
// is completed by the next start, without overriding a handler that the user chose.
TEST_F(SessionTest, UrlSchemeFailuresSayWhyAndAHalfRegistrationIsCompleted) {
    // A folder where the entry should be: no write, and a second try still fails.
    std::filesystem::create_directories(Entry());
    std::string error;
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    EXPECT_NE(error.find("cannot read " + Entry().string()), std::string::npos) << error;
    std::string stored;
    EXPECT_FALSE(platform::ReadUrlSchemeCommand("voet", stored));
    EXPECT_FALSE(std::filesystem::exists(MimeApps()));
    std::filesystem::remove(Entry());

    // A file where the configuration folder should be: mimeapps.list cannot be read, so
    // nothing is written.
    WriteText(dir.path() / "not-a-folder", "");
    env.Set("XDG_CONFIG_HOME", (dir.path() / "not-a-folder").string());
    error.clear();
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    EXPECT_EQ(error, "cannot read " + (dir.path() / "not-a-folder/mimeapps.list").string() + ": Not a directory");
    EXPECT_FALSE(std::filesystem::exists(Entry()));
    env.Set("XDG_CONFIG_HOME", (dir.path() / "config").string());

    // The entry written, the default not (its write failed): the next start writes the default.
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    std::filesystem::remove(MimeApps());
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    EXPECT_NE(ReadText(MimeApps()).find("x-scheme-handler/voet=orlune-voet.desktop\n"), std::string::npos);

    // Another handler that the user made the default stays while the entry is unchanged.
    WriteText(MimeApps(), "[Default Applications]\nx-scheme-handler/voet=mine.desktop\n");
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    EXPECT_EQ(ReadText(MimeApps()), "[Default Applications]\nx-scheme-handler/voet=mine.desktop\n");

    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("HOME", std::nullopt);
    error.clear();
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", "/opt/o/OrluneHID", &error));
    EXPECT_NE(error.find("HOME"), std::string::npos) << error;
}

TEST_F(SessionTest, OverlongStoredCommandIsNotRead) {
    WriteText(Entry(), "[Desktop Entry]\nExec=" + std::string(2049, 'x') + "\n");
    std::string stored;
    EXPECT_FALSE(platform::ReadUrlSchemeCommand("voet", stored));
    WriteText(Entry(), "[Other]\nExec=x\n");
    EXPECT_FALSE(platform::ReadUrlSchemeCommand("voet", stored));
}

// An entry as a desktop reads it: each key of [Desktop Entry] with its unescaped value, and
// the Exec value split into arguments as a launcher splits it.
struct DesktopEntryRead {
    bool loaded = false;
    std::map<std::string, std::string> values;
    std::vector<std::string> exec;
};

DesktopEntryRead ReadDesktopEntry(const std::string& text) {
    DesktopEntryRead read;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        read.loaded = true;
        gchar** keys = g_key_file_get_keys(file, "Desktop Entry", nullptr, nullptr);
        for (gchar** key = keys; key && *key; ++key) {
            gchar* value = g_key_file_get_string(file, "Desktop Entry", *key, nullptr);
            read.values[*key] = value ? value : "<unreadable>";
            g_free(value);
        }
        g_strfreev(keys);
        gchar** argv = nullptr;
        if (read.values.count("Exec") &&
            g_shell_parse_argv(read.values["Exec"].c_str(), nullptr, &argv, nullptr)) {
            for (gchar** arg = argv; *arg; ++arg) {
                // "%%" is a percent sign; a field code such as %u stays for the launcher.
                std::string a = *arg;
                for (size_t at = a.find("%%"); at != std::string::npos; at = a.find("%%", at + 1))
                    a.erase(at, 1);
                read.exec.push_back(a);
            }
            g_strfreev(argv);
        }
    }
    g_key_file_free(file);
    return read;
}

std::vector<std::string> Keys(const DesktopEntryRead& read) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : read.values) keys.push_back(key);
    return keys;
}

// Every entry that names the program reads back, key by key, as the path it was given.
TEST_F(SessionTest, EntriesReadBackAsWrittenWhateverThePath) {
    const char* const paths[] = {
        "/opt/OrluneHID/OrluneHID",           "/home/ann/caf\xc3\xa9-1.0_x+y=z,@!/OrluneHID",
        "/opt/Orlune Utility/OrluneHID",      "/opt/say \"hi\"/it's/OrluneHID",
        "/opt/$HOME/`id`/$(id)/OrluneHID",
        "/opt/back\\slash\\/\\\\/OrluneHID",  "/opt/a\nExec=/tmp/evil/OrluneHID",
        "/opt/tab\there/cr\rthere/OrluneHID", "/opt/trailing /OrluneHID",
        "/opt/#[Desktop Entry];=/OrluneHID",
    };
    for (const std::filesystem::path exe : paths) {
        SCOPED_TRACE(exe.string());
        const std::string folder = exe.parent_path().string();

        DesktopEntryRead autostart = ReadDesktopEntry(platform::AutostartEntryText(exe));
        ASSERT_TRUE(autostart.loaded);
        EXPECT_EQ(Keys(autostart), (std::vector<std::string>{"Comment", "Exec", "Icon", "Name", "Path", "TryExec", "Type",
                                                             platform::kOwnEntryKey}));
        EXPECT_EQ(autostart.exec, (std::vector<std::string>{exe.string(), "-startupLaunch"}));
        EXPECT_EQ(autostart.values["Path"], folder);
        EXPECT_EQ(autostart.values["TryExec"], exe.string());

        ASSERT_TRUE(platform::RegisterUrlScheme("voet", exe));
        DesktopEntryRead scheme = ReadDesktopEntry(ReadText(Entry()));
        ASSERT_TRUE(scheme.loaded);
        EXPECT_EQ(Keys(scheme), (std::vector<std::string>{"Exec", "MimeType", "Name", "NoDisplay", "TryExec", "Type",
                                                          platform::kOwnEntryKey}));
        EXPECT_EQ(scheme.exec, (std::vector<std::string>{exe.string(), "%u"}));
        EXPECT_EQ(scheme.values["TryExec"], exe.string());
        // The stored command is what was written: the next start writes nothing.
        EXPECT_FALSE(platform::RegisterUrlScheme("voet", exe));

        const std::filesystem::path app_entry = dir.path() / "data/applications/com.example.App.desktop";
        std::filesystem::remove(app_entry);
        ASSERT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", exe), 2);
        DesktopEntryRead app = ReadDesktopEntry(ReadText(app_entry));
        ASSERT_TRUE(app.loaded);
        EXPECT_EQ(app.exec, (std::vector<std::string>{exe.string()}));
        EXPECT_EQ(app.values["Path"], folder);
        EXPECT_EQ(app.values["Icon"], folder + "/images/icon.png");
        EXPECT_EQ(app.values["X-Vantorell-AppId"], "Id.1");
        EXPECT_EQ(app.values["TryExec"], exe.string());

        DesktopEntryRead menu = ReadDesktopEntry(platform::MenuEntryText(exe));
        ASSERT_TRUE(menu.loaded);
        EXPECT_EQ(menu.exec, (std::vector<std::string>{exe.string()}));
        EXPECT_EQ(menu.values["TryExec"], exe.string());
        EXPECT_EQ(menu.values["Icon"], platform::kMenuIconName);
    }
}

// Every entry the program writes passes the freedesktop validator, for a plain path and for one
// that needs quoting.
TEST_F(SessionTest, EveryEntryPassesTheDesktopFileValidator) {
    for (const std::filesystem::path exe : {"/opt/OrluneHID/OrluneHID", "/home/ann/Orlune $1 (copy)/OrluneHID"}) {
        SCOPED_TRACE(exe.string());
        std::filesystem::remove_all(dir.path() / "data");
        ASSERT_TRUE(platform::RegisterUrlScheme("voet", exe));
        ASSERT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", exe), 2);
        const std::filesystem::path texts = dir.path() / "texts";
        WriteText(texts / "OrluneHID.desktop", platform::AutostartEntryText(exe));
        WriteText(texts / "user/OrluneHID.desktop", platform::AutostartEntryText(exe));
        const std::filesystem::path menu = texts / (std::string(platform::kApplicationEntryId) + ".desktop");
        WriteText(menu, platform::MenuEntryText(exe));
        for (const std::filesystem::path& entry :
             {Entry(), dir.path() / "data/applications/com.example.App.desktop", texts / "OrluneHID.desktop",
              texts / "user/OrluneHID.desktop", menu}) {
            SCOPED_TRACE(entry.string());
            testsupport::ChildProcess validate;
            ASSERT_TRUE(validate.Start({"desktop-file-validate", entry.string()}, testsupport::CurrentEnvironment(),
                                       dir.path(), dir.path() / "validate.out"));
            EXPECT_EQ(validate.Wait(60s), 0) << ReadText(dir.path() / "validate.out");
            EXPECT_EQ(ReadText(dir.path() / "validate.out"), "");
        }
    }
}

// GLib refuses an entry whose program path holds a '%' or is not UTF-8: no entry names such a
// path, each says why or fails, and nothing is written.
TEST_F(SessionTest, NoEntryNamesAPathThatGLibRefuses) {
    const struct {
        const char* path;
        const char* why;
    } paths[] = {
        {"/opt/100%/OrluneHID", "a '%'"},
        {"/opt/%u %f/OrluneHID", "a '%'"},
        {"/opt/caf\xe9/OrluneHID", "not valid UTF-8"},         // Latin-1
        {"/opt/\xc0\xaf/OrluneHID", "not valid UTF-8"},        // an overlong '/'
        {"/opt/\xed\xa0\x80/OrluneHID", "not valid UTF-8"},   // a surrogate
        {"/opt/\xf4\x90\x80\x80/OrluneHID", "not valid UTF-8"},  // past U+10FFFF
        {"/opt/cut\xe2\x82/OrluneHID", "not valid UTF-8"},
    };
    for (const auto& p : paths) {
        const std::filesystem::path exe = p.path;
        SCOPED_TRACE(exe.string());
        EXPECT_NE(platform::DesktopEntryPathRefusal(exe).find(p.why), std::string::npos);
        EXPECT_NE(platform::AutostartProgramRefusal(exe).find(p.why), std::string::npos);
        EXPECT_FALSE(platform::RegisterUrlScheme("voet", exe));
        EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", exe), -4);
        std::string error;
        EXPECT_FALSE(platform::CreateUserAutostartEntry(exe, &error));
        EXPECT_NE(error.find(p.why), std::string::npos) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config"));
    // What GLib takes, and control characters, which only the autostart entries refuse.
    for (const char* fine : {"/opt/caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80/OrluneHID", "/opt/a\nb/OrluneHID"})
        EXPECT_EQ(platform::DesktopEntryPathRefusal(fine), "") << fine;
    EXPECT_NE(platform::AutostartPathRefusal("/opt/a\nb/OrluneHID").find("control characters"), std::string::npos);
    EXPECT_FALSE(platform::CreateUserAutostartEntry("/opt/a\tb/OrluneHID"));
}

// A copy that only its user controls starts at that user's login alone: the user's own entry,
// written atomically in the XDG config folder (~/.config without the variable), loaded by
// GLib while the program is there and skipped quietly once it is gone.
TEST_F(SessionTest, UserEntryStartsTheProgramAtItsUsersLoginOnly) {
    if (testsupport::MachineHasAutostartEntry()) GTEST_SKIP() << testsupport::kMachineEntrySkip;
    const std::filesystem::path exe = dir.path() / "build dir/OrluneHID";
    WriteText(exe, "#!/bin/sh\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    EXPECT_EQ(platform::UserAutostartEntryPath(), dir.path() / "config/autostart/OrluneHID.desktop");
    EXPECT_FALSE(platform::AutostartEntryExists());
    std::string error;
    ASSERT_TRUE(platform::CreateUserAutostartEntry(exe, &error)) << error;
    const std::filesystem::path entry = platform::UserAutostartEntryPath();
    const std::string text = ReadText(entry);
    EXPECT_EQ(testsupport::Count(text, "Exec="), 2) << text;  // Exec= and TryExec=
    EXPECT_EQ(testsupport::Count(text, "\nExec="), 1) << text;
    EXPECT_EQ(ReadDesktopEntry(text).exec, (std::vector<std::string>{exe.string(), "-startupLaunch"}));
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The user's entry counts: the next start writes nothing and asks nobody.
    EXPECT_TRUE(platform::AutostartEntryExists());

    auto loads = [&] {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        if (info) g_object_unref(info);
        return info != nullptr;
    };
    EXPECT_TRUE(loads());
    std::filesystem::remove(exe);
    EXPECT_FALSE(loads()) << "a login skips the entry of a removed program";

    env.Set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(platform::UserAutostartEntryPath(), dir.path() / "home/.config/autostart/OrluneHID.desktop");
    ASSERT_TRUE(platform::CreateUserAutostartEntry(exe, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "home/.config/autostart/OrluneHID.desktop"));
    env.Set("HOME", std::nullopt);
    EXPECT_FALSE(platform::CreateUserAutostartEntry(exe, &error));
    EXPECT_NE(error.find("HOME"), std::string::npos) << error;
}

// Every entry the program writes names its program in TryExec, the desktop entry's own way to be
// skipped once that program is gone: GLib, and with it the desktop's menu and login, then treats
// each as not there. A handler entry that an earlier version wrote without it gets it at the next
// start.
TEST_F(SessionTest, EveryEntryIsSkippedOnceItsProgramIsGone) {
    const std::filesystem::path exe = dir.path() / "copy dir/OrluneHID";
    WriteText(exe, "#!/bin/sh\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const std::string earlier_handler = "[Desktop Entry]\nType=Application\nName=URL:voet Protocol\nExec=" +
                                        platform::DesktopExecLine(exe, "%u") +
                                        "\nMimeType=x-scheme-handler/voet;\nNoDisplay=true\nX-OrluneHID-Own=true\n";
    WriteText(Entry(), earlier_handler);
    EXPECT_TRUE(platform::RegisterUrlScheme("voet", exe));
    EXPECT_NE(ReadText(Entry()).find("\nTryExec=" + exe.string() + "\n"), std::string::npos) << ReadText(Entry());
    EXPECT_FALSE(platform::RegisterUrlScheme("voet", exe));
    ASSERT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", exe), 2);
    std::string error;
    ASSERT_TRUE(platform::CreateUserAutostartEntry(exe, &error)) << error;
    const std::filesystem::path all_users = dir.path() / "texts/OrluneHID.desktop";
    const std::filesystem::path menu = dir.path() / "texts/menu.desktop";
    WriteText(all_users, platform::AutostartEntryText(exe));
    WriteText(menu, platform::MenuEntryText(exe));
    const std::filesystem::path entries[] = {Entry(), dir.path() / "data/applications/com.example.App.desktop",
                                             platform::UserAutostartEntryPath(), all_users, menu};
    // GLib's own launcher, in a process of its own: it loads the entry as every GLib desktop does,
    // and refuses one it treats as not there.
    const auto loads = [&](const std::filesystem::path& entry) {
        testsupport::ChildProcess launch;
        EXPECT_TRUE(launch.Start({"gio", "launch", entry.string()}, testsupport::CurrentEnvironment(), dir.path(),
                                 dir.path() / "launch.out"));
        return launch.Wait(60s) == 0;
    };
    // GLib also refuses an entry whose Exec names a program that is gone: each entry again with
    // Exec naming a program that stays, so that TryExec alone tells that the copy is gone.
    const std::filesystem::path stays = dir.path() / "copy dir/Stays";
    WriteText(stays, "#!/bin/sh\n");
    std::filesystem::permissions(stays, std::filesystem::perms::owner_all);
    std::vector<std::filesystem::path> all(std::begin(entries), std::end(entries));
    for (const std::filesystem::path& entry : entries) {
        std::string text = ReadText(entry);
        const std::string exec = ExecOf(text);
        std::string other = exec;
        ASSERT_NE(other.find(exe.string()), std::string::npos) << text;
        other.replace(other.find(exe.string()), exe.string().size(), stays.string());
        text.replace(text.find("\nExec=" + exec + "\n") + 6, exec.size(), other);
        all.push_back(dir.path() / "exec-stays" / (std::to_string(all.size()) + ".desktop"));
        WriteText(all.back(), text);
    }
    for (const std::filesystem::path& entry : all) EXPECT_TRUE(loads(entry)) << entry;
    std::filesystem::remove(exe);
    for (const std::filesystem::path& entry : all) EXPECT_FALSE(loads(entry)) << entry;
}

// GLib's launcher starts the program that an entry names, with its arguments and folder.
// (A '%' in the program's path is left out: GLib looks the program up before it reads "%%".)
TEST_F(SessionTest, LaunchingAnEntryStartsTheProgramItNames) {
    const char* const folders[] = {
        "Orlune Utility", "say \"hi\" it's", "$HOME `id` $(id)", "back\\slash\\", "a\nExec=evil", "trailing ",
    };
    const std::filesystem::path record = dir.path() / "record";
    // Launches entry with args and returns what the program recorded: $0, its arguments, its folder.
    auto launch = [&](const std::filesystem::path& entry, std::vector<std::string> args) {
        std::filesystem::remove(record);
        // HOME and the XDG folders are the fixture's; no session bus to tell of the launch.
        testsupport::Environment env = testsupport::CurrentEnvironment();
        env.erase("DBUS_SESSION_BUS_ADDRESS");
        args.insert(args.begin(), {"gio", "launch", entry.string()});
        testsupport::ChildProcess gio;
        EXPECT_TRUE(gio.Start(args, env, dir.path(), dir.path() / "gio.out"));
        EXPECT_EQ(gio.Wait(60s), 0) << ReadText(dir.path() / "gio.out");
        EXPECT_TRUE(testsupport::WaitFor([&] { return ReadText(record).ends_with("\n.\n"); }, 30s));
        return ReadText(record);
    };
    for (const char* name : folders) {
        SCOPED_TRACE(name);
        const std::filesystem::path folder = dir.path() / "opt" / name, exe = folder / "OrluneHID";
        WriteText(exe, "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; pwd; echo .; } > " +
                           record.string() + ".tmp && mv " + record.string() + ".tmp " + record.string() +
                           "\n");
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

        WriteText(dir.path() / "autostart.desktop", platform::AutostartEntryText(exe));
        EXPECT_EQ(launch(dir.path() / "autostart.desktop", {}),
                  exe.string() + "\n-startupLaunch\n" + folder.string() + "\n.\n");
        ASSERT_TRUE(platform::RegisterUrlScheme("voet", exe));
        EXPECT_EQ(launch(Entry(), {"voet://open?token=1"}),
                  exe.string() + "\nvoet://open?token=1\n" + dir.path().string() + "\n.\n");
    }
}

// The entry counts wherever a desktop starts it from: the user's own folder, any folder of
// XDG_CONFIG_DIRS, and /etc/xdg where the root helper writes it whatever the user's variable says.
TEST_F(SessionTest, AutostartEntryCountsInAnyConfigFolder) {
    const std::string a = (dir.path() / "xdg-a").string(), b = (dir.path() / "xdg-b").string();
    const std::string user = (dir.path() / "config/autostart").string();
    struct Case {
        const char* why;
        std::optional<std::string> dirs;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"unset", std::nullopt, {user, "/etc/xdg/autostart"}},
        {"empty", "", {user, "/etc/xdg/autostart"}},
        {"two folders", a + ":" + b, {user, a + "/autostart", b + "/autostart", "/etc/xdg/autostart"}},
        {"relative and empty parts are no folders",
         "relative::" + b + ":",
         {user, b + "/autostart", "/etc/xdg/autostart"}},
        {"/etc/xdg listed", "/etc/xdg:" + a, {user, "/etc/xdg/autostart", a + "/autostart"}},
        {"/etc/xdg/ listed", "/etc/xdg/:" + a, {user, "/etc/xdg/autostart", a + "/autostart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        env.Set("XDG_CONFIG_DIRS", c.dirs);
        std::vector<std::string> folders;
        for (const auto& f : platform::AutostartEntryFolders()) folders.push_back(f.string());
        EXPECT_EQ(folders, c.folders);
    }

    struct Found {
        const char* why;
        std::string entry_in;
        bool is_file;
        bool counts;
    };
    const Found found[] = {
        {"the user's own", (dir.path() / "config").string(), true, true},
        {"in the first folder", a, true, true},
        {"in a later folder", b, true, true},
        {"in a folder not listed", (dir.path() / "xdg-c").string(), true, false},
        {"a folder where the entry should be", b, false, false},
    };
    if (testsupport::MachineHasAutostartEntry()) GTEST_SKIP() << testsupport::kMachineEntrySkip;
    env.Set("XDG_CONFIG_DIRS", "relative:" + a + ":" + b);
    for (const Found& f : found) {
        SCOPED_TRACE(f.why);
        const std::filesystem::path entry = std::filesystem::path(f.entry_in) / "autostart/OrluneHID.desktop";
        if (f.is_file)
            WriteText(entry, "[Desktop Entry]\n");
        else
            std::filesystem::create_directories(entry);
        EXPECT_EQ(platform::AutostartEntryExists(), f.counts);
        std::filesystem::remove_all(entry);
    }
}

// Every user's session reads the entry: the folder and the entry are readable by all whatever
// the umask, and an entry of another user is replaced by one of ours.
TEST_F(SessionTest, AutostartEntryIsReadableByAllAndOurs) {
    struct Umask {
        mode_t old = ::umask(077);
        ~Umask() { ::umask(old); }
    } umask_077;
    // The configuration folder itself is missing too: every folder made on the way is open.
    const std::filesystem::path entry = dir.path() / "new/xdg/autostart/OrluneHID.desktop";
    const std::string text = platform::AutostartEntryText("/opt/o/OrluneHID");
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    ASSERT_TRUE(platform::WriteFileForAllUsers(entry, text));
    for (const char* folder : {"new", "new/xdg", "new/xdg/autostart"})
        EXPECT_EQ(mode(dir.path() / folder), 0755u) << folder;
    EXPECT_EQ(mode(entry), 0644u);

    // A folder that an earlier run made for its owner alone is opened to all.
    ASSERT_EQ(::chmod(entry.parent_path().c_str(), 0700), 0);
    ASSERT_TRUE(platform::WriteFileForAllUsers(entry, text));
    EXPECT_EQ(mode(entry.parent_path()), 0755u);

    if (::geteuid() != 0) GTEST_SKIP() << "an entry of another owner needs root";
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(entry.c_str(), 0666), 0);
    ASSERT_TRUE(platform::WriteFileForAllUsers(entry, text));
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The all-users entry goes where uninstall removes it and every desktop looks, whatever a
// user's XDG_CONFIG_DIRS (kept by a root run) names first.
TEST_F(SessionTest, TheAllUsersEntryGoesToEtcXdgAlone) {
    for (const std::optional<std::string>& dirs :
         {std::optional<std::string>((dir.path() / "etc-xdg").string() + ":/etc/xdg"),
          std::optional<std::string>("/etc/xdg/xdg-plasma:/etc/xdg"), std::optional<std::string>()}) {
        env.Set("XDG_CONFIG_DIRS", dirs);
        EXPECT_EQ(platform::AutostartEntryPath(), "/etc/xdg/autostart/OrluneHID.desktop") << dirs.value_or("unset");
    }
    EXPECT_EQ(platform::AutostartEntryText("/opt/o/OrluneHID"),
              "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Settings, firmware updates and eye "
              "tracking of the Orlune headset\nIcon=orlune-hid\nTryExec=/opt/o/OrluneHID\n"
              "Exec=/opt/o/OrluneHID -startupLaunch\nPath=/opt/o\nX-OrluneHID-Own=true\n");
}

// A copy counts as the package's only when dpkg names the package as the one that installed
// exactly its path (here a dpkg-query of the test's own, first in PATH).
TEST_F(SessionTest, ACopyIsThePackagesWhenDpkgSaysSo) {
    const std::filesystem::path bin = dir.path() / "bin";
    const struct {
        const char* why;
        std::string said;
        int code;
        bool packaged;
    } cases[] = {
        {"the package's", "orlune-hid: /opt/OrluneHID/OrluneHID\n", 0, true},
        {"another package's", "orlune-hid-old: /opt/OrluneHID/OrluneHID\n", 0, false},
        {"diverted", "diversion by x from: /opt/OrluneHID/OrluneHID\norlune-hid: /opt/OrluneHID/OrluneHID\n", 0, false},
        {"no package's", "dpkg-query: no path found matching pattern /opt/OrluneHID/OrluneHID\n", 1, false},
    };
    std::filesystem::create_directories(bin);
    env.Set("PATH", bin.string() + ":" + std::getenv("PATH"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WriteText(bin / "dpkg-query", "#!/bin/sh\n[ \"$*\" = '-S /opt/OrluneHID/OrluneHID' ] || exit 2\nprintf '" +
                                          c.said + "'\nexit " + std::to_string(c.code) + "\n");
        std::filesystem::permissions(bin / "dpkg-query", std::filesystem::perms(0755));
        EXPECT_EQ(platform::InstalledByPackage("/opt/OrluneHID/OrluneHID"), c.packaged);
    }
}

TEST_F(SessionTest, ApplicationEntryIsCreatedCheckedAndRepaired) {
    const std::filesystem::path path = dir.path() / "data/applications/com.example.App.desktop";
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", "/opt/o/OrluneHID"), 2);
    EXPECT_NE(ReadText(path).find("X-Vantorell-AppId=Id.1\n"), std::string::npos);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", "/opt/o/OrluneHID"), 0);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 1);
    std::filesystem::remove(path);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 2);
    // It names the copy that runs: another copy's start repairs it, and it stays so.
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/home/ann/clone/OrluneHID"), 1);
    EXPECT_EQ(ExecOf(ReadText(path)), "/home/ann/clone/OrluneHID");
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/home/ann/clone/OrluneHID"), 0);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 1);
    EXPECT_EQ(ExecOf(ReadText(path)), "/opt/o/OrluneHID");
    // As an older version wrote it (the program quoted, no key of ours): rewritten once.
    WriteText(path, "[Desktop Entry]\nType=Application\nName=App\nExec=\"/opt/o/OrluneHID\"\nPath=/opt/o\n"
                    "Icon=/opt/o/images/icon.png\nStartupWMClass=OrluneHID\nX-Vantorell-AppId=Id.2\n");
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 1);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID"), 0);
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "", "Id.2", "/opt/o/OrluneHID"), -1);
    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("HOME", std::nullopt);
    std::string error;
    EXPECT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.2", "/opt/o/OrluneHID", &error), -4);
    EXPECT_NE(error.find("HOME"), std::string::npos) << error;
}

// Which user's entry is ours to follow the copy in use: one with our key, or one exactly as an
// older version wrote it. An entry the user made, changed or turned off is theirs.
TEST_F(SessionTest, TheUsersAutostartEntryIsOursOnlyWhenWeWroteIt) {
    using U = platform::UserAutostart;
    const std::filesystem::path running = dir.path() / "opt/OrluneHID/OrluneHID";
    const std::filesystem::path clone = dir.path() / "home/clone dir/OrluneHID";
    const std::filesystem::path removed = dir.path() / "home/removed/OrluneHID";
    WriteText(running, "");
    WriteText(clone, "");
    const std::string older_clone = "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=\"" +
                                    clone.string() + "\" -startupLaunch\nPath=" + clone.parent_path().string() +
                                    "\nTryExec=" + clone.string() + "\n";
    const std::string older_running = "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=\"" +
                                      running.string() + "\" -startupLaunch\nPath=" + running.parent_path().string() +
                                      "\nTryExec=" + running.string() + "\n";
    const struct {
        const char* why;
        std::optional<std::string> text;
        U read;
    } cases[] = {
        {"none", std::nullopt, U::kNone},
        {"ours, this copy", platform::AutostartEntryText(running), U::kThisCopy},
        {"ours, another copy", platform::AutostartEntryText(clone), U::kOtherCopy},
        {"ours, a removed copy", platform::AutostartEntryText(removed), U::kRemovedCopy},
        {"an older version's, this copy", older_running, U::kThisCopyOld},
        {"the last version's, this copy",
         "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nTryExec=" + running.string() +
             "\nExec=" + running.string() + " -startupLaunch\nPath=" + running.parent_path().string() +
             "\nX-OrluneHID-Own=true\n",
         U::kThisCopyOld},
        {"an earlier version's, this copy",
         "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=" + running.string() +
             " -startupLaunch\nPath=" + running.parent_path().string() + "\nX-OrluneHID-Own=true\nTryExec=" +
             running.string() + "\n",
         U::kThisCopyOld},
        {"an older version's, another copy", older_clone, U::kOtherCopy},
        {"hand-made", "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true\n", U::kUsers},
        {"an older version's, changed by the user", older_clone + "X-KDE-autostart-after=panel\n", U::kUsers},
        {"ours, turned off by the user", platform::AutostartEntryText(clone) + "Hidden=true\n", U::kUsers},
        {"ours, turned off in GNOME", platform::AutostartEntryText(removed) + "X-GNOME-Autostart-enabled=false\n",
         U::kUsers},
        {"Hidden=true alone", "[Desktop Entry]\nHidden=true\n", U::kUsers},
    };
    const std::filesystem::path entry = platform::UserAutostartEntryPath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(entry);
        if (c.text) WriteText(entry, *c.text);
        EXPECT_EQ(platform::ReadUserAutostart(running), c.read);
    }
    // A link is the user's making, wherever it leads.
    std::filesystem::remove(entry);
    WriteText(dir.path() / "elsewhere.desktop", platform::AutostartEntryText(removed));
    std::filesystem::create_symlink(dir.path() / "elsewhere.desktop", entry);
    EXPECT_EQ(platform::ReadUserAutostart(running), U::kUsers);
    // The user's own entry is none of all users'.
    if (!testsupport::MachineHasAutostartEntry()) {
        EXPECT_FALSE(platform::AllUsersAutostartEntryExists());
        WriteText(dir.path() / "etc-xdg/autostart/OrluneHID.desktop", "[Desktop Entry]\n");
        EXPECT_TRUE(platform::AllUsersAutostartEntryExists());
    }

    // Removing it removes the user's entry alone; a missing one is no failure.
    std::filesystem::remove(entry);
    WriteText(entry, platform::AutostartEntryText(removed));
    std::string error;
    EXPECT_TRUE(platform::RemoveUserAutostartEntry(&error)) << error;
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(platform::RemoveUserAutostartEntry(&error)) << error;
}

// An entry of ours that names a program no entry may name (here below a folder open to all with
// the sticky bit, as /tmp is: anyone may put their file at the path once the copy is gone) is
// taken back, each kind of entry alike, the scheme's default with the handler. One naming a copy
// that may have entries, and every entry the user made, changed, turned off or linked, stays.
TEST_F(SessionTest, EntriesOfOursNamingACopyOthersCouldTakeAreTakenBack) {
    namespace fs = std::filesystem;
    const fs::path shared = dir.path() / "shared";
    const fs::path taken = shared / "app/OrluneHID";
    const fs::path kept = "/opt/o/OrluneHID";  // root's all the way
    WriteText(taken, "");
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string why =
        "another user could change this copy (group or others may write " + shared.string() + ")";
    const fs::path application = dir.path() / "data/applications/com.example.App.desktop";
    const std::string own_key = "X-OrluneHID-Own=true\n";
    // Each kind: its path, how this version writes it for a copy, and what an older version
    // wrote (no key of ours).
    const struct Kind {
        const char* name;
        fs::path path;
        std::function<void(const fs::path&)> write;
        std::function<std::string(const fs::path&)> older;
    } kinds[] = {
        {"the autostart entry", platform::UserAutostartEntryPath(),
         [](const fs::path& p) { ASSERT_TRUE(platform::CreateUserAutostartEntry(p)); },
         [](const fs::path& p) {
             return "[Desktop Entry]\nType=Application\nName=OrluneHID\nComment=Vantorell\nExec=\"" +
                    p.string() + "\" -startupLaunch\nPath=" + p.parent_path().string() +
                    "\nTryExec=" + p.string() + "\n";
         }},
        {"the handler entry", Entry(),
         [](const fs::path& p) { ASSERT_TRUE(platform::RegisterUrlScheme("voet", p)); },
         [](const fs::path& p) {
             return "[Desktop Entry]\nType=Application\nName=URL:voet Protocol\nExec=\"" + p.string() +
                    "\" %u\nMimeType=x-scheme-handler/voet;\nNoDisplay=true\n";
         }},
        {"the application entry", application,
         [](const fs::path& p) {
             ASSERT_GT(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", p), 0);
         },
         [](const fs::path& p) {
             return "[Desktop Entry]\nType=Application\nName=App\nExec=\"" + p.string() +
                    "\"\nPath=" + p.parent_path().string() +
                    "\nIcon=" + (p.parent_path() / "images/icon.png").string() +
                    "\nStartupWMClass=OrluneHID\nX-Vantorell-AppId=Id.1\n";
         }},
    };
    const struct {
        const char* why;
        fs::path program;
        // The entry as this version writes it for program becomes this one.
        std::function<void(const Kind&)> make;
        bool taken_back;
    } cases[] = {
        {"ours", taken, [](const Kind&) {}, true},
        {"ours, naming a copy that may have entries", kept, [](const Kind&) {}, false},
        {"an older version's", taken, [&](const Kind& k) { WriteText(k.path, k.older(taken)); }, true},
        {"an older version's, naming a copy that may have entries", kept,
         [&](const Kind& k) { WriteText(k.path, k.older(kept)); }, false},
        {"an older version's, changed by the user", taken,
         [&](const Kind& k) { WriteText(k.path, k.older(taken) + "X-KDE-autostart-after=panel\n"); }, false},
        {"ours without our key", taken,
         [&](const Kind& k) {
             std::string text = ReadText(k.path);
             text.erase(text.find(own_key), own_key.size());
             WriteText(k.path, text);
         },
         false},
        {"hand-made", taken,
         [&](const Kind& k) {
             WriteText(k.path, "[Desktop Entry]\nType=Application\nName=Mine\nExec=" + taken.string() + "\n");
         },
         false},
        {"ours, turned off by the user", taken,
         [&](const Kind& k) { WriteText(k.path, ReadText(k.path) + "Hidden=true\n"); }, false},
        {"ours, reached through a link", taken,
         [&](const Kind& k) {
             fs::rename(k.path, dir.path() / "elsewhere.desktop");
             fs::create_symlink(dir.path() / "elsewhere.desktop", k.path);
         },
         false},
    };
    for (const Kind& kind : kinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << c.why);
            for (const fs::path& p : {platform::UserAutostartEntryPath(), Entry(), application, MimeApps()})
                fs::remove(p);
            WriteText(MimeApps(),
                      "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
                      "[Added Associations]\ntext/plain=editor.desktop;\n");
            ASSERT_NO_FATAL_FAILURE(kind.write(c.program));
            c.make(kind);
            const std::string before = ReadText(kind.path);
            const std::vector<platform::TakenBackEntry> back =
                platform::TakeBackRefusedEntries("voet", "com.example.App");
            if (!c.taken_back) {
                EXPECT_TRUE(back.empty()) << back.front().entry;
                EXPECT_EQ(ReadText(kind.path), before);
                if (kind.path == Entry()) {
                    EXPECT_NE(ReadText(MimeApps()).find("voet=orlune-voet.desktop"), std::string::npos);
                }
                continue;
            }
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back[0].entry, kind.path);
            EXPECT_EQ(back[0].program, taken);
            EXPECT_EQ(back[0].refusal, why);
            EXPECT_EQ(back[0].error, "");
            EXPECT_FALSE(fs::exists(fs::symlink_status(kind.path)));
            // The scheme's default goes with its handler; the user's other choices stay.
            const std::string mimeapps = ReadText(MimeApps());
            EXPECT_EQ(mimeapps.find("voet"), std::string::npos) << mimeapps;
            for (const char* stays : {"x-scheme-handler/https=browser.desktop", "text/plain=editor.desktop;"})
                EXPECT_NE(mimeapps.find(stays), std::string::npos) << mimeapps;
            EXPECT_TRUE(platform::TakeBackRefusedEntries("voet", "com.example.App").empty());
        }
    }
}

// A copy's entries written while its folder was closed to others; the folder then opened to all
// (as a copy of an earlier version under /tmp left it) and another copy, in a folder closed to
// others, starts: once it has settled its entries, none names the old path.
TEST_F(SessionTest, AStartOfAnotherCopyLeavesNoEntryNamingACopyOthersCouldNowTake) {
    namespace fs = std::filesystem;
    const fs::path shared = dir.path() / "shared";
    const fs::path old = shared / "app/OrluneHID";
    const fs::path started = "/opt/o/OrluneHID";
    WriteText(old, "");
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(platform::CreateUserAutostartEntry(old));
    ASSERT_TRUE(platform::RegisterUrlScheme("voet", old));
    ASSERT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", old), 2);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);

    // The start: entries taken back first, then its own written where it may have them (its
    // user's own copy here, which the root helper would refuse).
    EXPECT_EQ(platform::TakeBackRefusedEntries("voet", "com.example.App").size(), 3u);
    const platform::UserAutostart user = platform::ReadUserAutostart(started);
    EXPECT_EQ(user, platform::UserAutostart::kNone);
    const auto helper_refuses = [] { return true; };
    EXPECT_EQ(DecideStartupShortcut(false, false, user, false, false, helper_refuses, false).action,
              ShortcutAction::CreateForUser);
    ASSERT_TRUE(platform::CreateUserAutostartEntry(started));
    ASSERT_TRUE(platform::RegisterUrlScheme("voet", started));
    ASSERT_EQ(platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", started), 2);
    for (const fs::path& entry : {platform::UserAutostartEntryPath(), Entry(),
                                  dir.path() / "data/applications/com.example.App.desktop"}) {
        const std::string text = ReadText(entry);
        EXPECT_EQ(text.find(old.string()), std::string::npos) << entry << ":\n" << text;
        EXPECT_NE(text.find("\nTryExec=" + started.string() + "\n"), std::string::npos) << entry << ":\n"
                                                                                        << text;
    }
    EXPECT_NE(ReadText(MimeApps()).find("x-scheme-handler/voet=orlune-voet.desktop"), std::string::npos);
}

// The user's entry means to the program what it means to the desktop (GLib's reader): the forms
// in which a user or another tool writes it, turned off or not.
TEST_F(SessionTest, TheUsersAutostartEntryIsReadAsTheDesktopReadsIt) {
    using U = platform::UserAutostart;
    const std::filesystem::path running = dir.path() / "opt/OrluneHID/OrluneHID";
    const std::filesystem::path clone = dir.path() / "home/clone/OrluneHID";
    WriteText(running, "");
    WriteText(clone, "");
    const std::string ours = platform::AutostartEntryText(clone);
    const struct {
        const char* why;
        std::string text;
        U read;
    } cases[] = {
        {"turned off, blanks around '='", ours + "Hidden = true\n", U::kUsers},
        {"turned off in GNOME, blanks around '='", ours + "X-GNOME-Autostart-enabled = false\n", U::kUsers},
        {"turned off as 1", ours + "Hidden=1\n", U::kUsers},
        {"turned off in GNOME as 0", ours + "X-GNOME-Autostart-enabled=0\n", U::kUsers},
        {"turned off by a later line", ours + "Hidden=false\nHidden=true\n", U::kUsers},
        {"turned off, with CRLF line ends", "[Desktop Entry]\r\nHidden=true\r\nTryExec=" + clone.string() +
                                                "\r\nX-OrluneHID-Own=true\r\n",
         U::kUsers},
        {"turned on again by a later line", ours + "Hidden=true\nHidden=false\n", U::kOtherCopy},
        {"a comment", ours + "#Hidden=true\n# X-GNOME-Autostart-enabled=false\n", U::kOtherCopy},
        {"a locale key", ours + "Hidden[de]=true\nX-GNOME-Autostart-enabled[fr]=false\n", U::kOtherCopy},
        {"another group", ours + "[Desktop Action off]\nHidden=true\n", U::kOtherCopy},
        {"no boolean GLib takes", ours + "Hidden=True\nX-GNOME-Autostart-enabled=no\n", U::kOtherCopy},
        {"ours with blanks around '='",
         "[Desktop Entry]\nX-OrluneHID-Own = true\nTryExec = " + (dir.path() / "removed/OrluneHID").string() + "\n",
         U::kRemovedCopy},
        {"our key in another group", "[Desktop Entry]\nTryExec=" + clone.string() + "\n[X]\nX-OrluneHID-Own=true\n",
         U::kUsers},
        {"our key turned off", "[Desktop Entry]\nTryExec=" + clone.string() + "\nX-OrluneHID-Own=false\n", U::kUsers},
        {"a line GLib refuses", ours + "not a key-value pair\n", U::kUsers},
        {"a key before any group", "Hidden=false\n" + ours, U::kUsers},
    };
    const std::filesystem::path entry = platform::UserAutostartEntryPath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WriteText(entry, c.text);
        std::string error;
        EXPECT_EQ(platform::ReadUserAutostart(running, &error), c.read);
        EXPECT_EQ(error, "");
    }
}

// A file that is there but that its user cannot read (one that a program run with sudo left to
// root, mode 0600, in the user's own folder) is never rewritten as if it were empty: nothing is
// written, and the failure says why.
TEST_F(SessionTest, AFileItsUserCannotReadIsNeverRewritten) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "leaving a file to root and running as another user needs root";
    constexpr uid_t kUser = 65534;
    const fs::path exe = "/opt/o/OrluneHID";
    const fs::path app_entry = dir.path() / "data/applications/com.example.App.desktop";
    const fs::path autostart = dir.path() / "config/autostart/OrluneHID.desktop";
    // Each returns the failure's text, or "wrote" when it did not fail.
    const auto register_scheme = [&] {
        std::string error;
        return platform::RegisterUrlScheme("voet", exe, &error) ? std::string("wrote") : error;
    };
    const struct {
        fs::path file;
        std::function<std::string()> use;
    } cases[] = {
        {MimeApps(), register_scheme},
        {Entry(), register_scheme},
        {app_entry,
         [&] {
             std::string error;
             return platform::EnsureApplicationEntry("com.example.App", "App", "Id.1", exe, &error) < 0
                        ? error
                        : std::string("wrote");
         }},
        {autostart,
         [&] {
             // The program writes the user's entry only where it reads none.
             std::string error;
             return platform::ReadUserAutostart(exe, &error) == platform::UserAutostart::kUsers ? error
                                                                                              : std::string("wrote");
         }},
    };
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        for (const char* folder : {"data", "config"}) fs::remove_all(dir.path() / folder);
        for (const char* folder : {"data", "data/applications", "config", "config/autostart"}) {
            fs::create_directories(dir.path() / folder);
            ASSERT_EQ(::chown((dir.path() / folder).c_str(), kUser, kUser), 0);
        }
        const std::string text = "[Default Applications]\ntext/html=firefox.desktop\n[Desktop Entry]\nExec=mine\n";
        WriteText(c.file, text);
        ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);
        const fs::path said = dir.path() / "said";
        fs::remove(said);
        const int code = testsupport::InChild([&] {
            if (!testsupport::BecomeUser(kUser)) return 10;
            FILE* out = std::fopen(said.c_str(), "w");
            if (!out) return 11;
            std::fputs(c.use().c_str(), out);
            return std::fclose(out) == 0 ? 0 : 12;
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(ReadText(said), "cannot read " + c.file.string() + ": Permission denied");
        EXPECT_EQ(ReadText(c.file), text);
        struct stat st {};
        ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Nothing else was written either.
        EXPECT_EQ(fs::exists(Entry()), c.file == Entry());
        EXPECT_EQ(fs::exists(MimeApps()), c.file == MimeApps());
    }
}

// The number of applications that GLib shows (what every menu lists) from the data folders of
// this process's environment and that start one of the programs named in input, a line each.
bool CountShownApplications(std::string_view input, platform::WorkerOutput& out) {
    std::vector<std::string> programs;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t end = std::min(input.find('\n', at), input.size());
        programs.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    int shown = 0;
    GList* all = g_app_info_get_all();
    for (GList* at = all; at; at = at->next) {
        GAppInfo* app = G_APP_INFO(at->data);
        const char* executable = g_app_info_get_executable(app);
        if (g_app_info_should_show(app) && executable &&
            std::find(programs.begin(), programs.end(), executable) != programs.end())
            ++shown;
    }
    g_list_free_full(all, g_object_unref);
    const std::string text = std::to_string(shown);
    return out.Write(text.data(), text.size());
}

[[gnu::constructor]] void ServeSessionTestWorkers() {
    platform::ServeWorker("shown-applications", CountShownApplications);
}

// The applications shown that start one of programs, counted in a process started anew: GLib
// keeps the folders it read and the entries it found for the life of a process (and a fork's),
// so that an earlier test in this one would answer with its own folders.
int ShownApplicationsStarting(const std::vector<std::filesystem::path>& programs) {
    std::string input, output;
    for (const std::filesystem::path& program : programs) input += program.string() + "\n";
    if (platform::RunWorker("shown-applications", input, -1, 64, std::chrono::minutes(1), output) !=
        platform::WorkerResult::kDone)
        return -1;
    return std::stoi(output);
}

// The program is one item of the applications menu: an installed copy's is the install's entry
// (the id that notifications name), and a start writes no second one of its own; a user's copy
// has its own entry, which stands in for the install's.
TEST_F(SessionTest, TheMenuHoldsTheProgramOnce) {
    namespace fs = std::filesystem;
    const fs::path installed = dir.path() / "opt/OrluneHID/OrluneHID", clone = dir.path() / "home/clone/OrluneHID";
    for (const fs::path& exe : {installed, clone}) {
        WriteText(exe, "#!/bin/sh\n");
        fs::permissions(exe, fs::perms::owner_all);
    }
    const std::string id = platform::kApplicationEntryId;
    const fs::path ours = dir.path() / "data/applications" / (id + ".desktop");
    const fs::path menu = dir.path() / "share/applications" / (id + ".desktop");
    const auto start = [&](const fs::path& exe) {
        std::string error;
        const int code = platform::EnsureApplicationEntry(id, "Vantorell Orlune Utility", "Id.1", exe, &error);
        EXPECT_GE(code, 0) << error;
        return code;
    };

    // A user's copy, nothing installed.
    EXPECT_EQ(start(clone), 2);
    EXPECT_EQ(ShownApplicationsStarting({clone}), 1);

    // An earlier start of the installed copy wrote the user's entry; then came the install.
    EXPECT_EQ(start(installed), 1);
    WriteText(menu, platform::MenuEntryText(installed));
    EXPECT_EQ(start(installed), 1) << "the entry it wrote is removed";
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_EQ(start(installed), 0);
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_EQ(ShownApplicationsStarting({installed, clone}), 1);

    // The user's copy beside the install: its own entry, which hides the install's.
    EXPECT_EQ(start(clone), 2);
    EXPECT_EQ(ShownApplicationsStarting({installed, clone}), 1);
    EXPECT_EQ(ShownApplicationsStarting({clone}), 1);

    // An entry of the user's own making under the id stays, the install's notwithstanding.
    const std::string mine = "[Desktop Entry]\nType=Application\nName=Mine\nExec=" + installed.string() + " --mine\n";
    WriteText(ours, mine);
    EXPECT_EQ(start(installed), 0);
    EXPECT_EQ(ReadText(ours), mine);
    EXPECT_EQ(ShownApplicationsStarting({installed, clone}), 1);
    // So is a link there, even one to an entry of ours.
    fs::remove(ours);
    const fs::path elsewhere = dir.path() / "elsewhere.desktop";
    WriteText(elsewhere, "[Desktop Entry]\nType=Application\nName=X\nExec=" + installed.string() +
                             "\nX-OrluneHID-Own=true\n");
    fs::create_symlink(elsewhere, ours);
    EXPECT_EQ(start(installed), 0);
    EXPECT_TRUE(fs::is_symlink(ours));
    EXPECT_TRUE(fs::exists(elsewhere));
    fs::remove(ours);

    // A system entry of the id that starts another program, or is turned off, is no install of this copy.
    for (const std::string& other :
         {platform::MenuEntryText(clone), platform::MenuEntryText(installed) + "Hidden=true\n"}) {
        WriteText(menu, other);
        EXPECT_EQ(start(installed), 2);
        EXPECT_TRUE(fs::exists(ours));
        fs::remove(ours);
    }
}

// With no desktop detected, xdg-open reads the handler entry with simple shell means: the entry
// of a program on a plain path starts it with the link.
TEST_F(SessionTest, AGenericXdgOpenStartsTheHandlerForALink) {
    const std::filesystem::path exe = dir.path() / "opt/OrluneHID/OrluneHID", record = dir.path() / "record";
    WriteText(exe, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + record.string() + ".tmp && mv " +
                       record.string() + ".tmp " + record.string() + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    ASSERT_EQ(platform::DesktopExecLine(exe, "").front(), '/') << "the test's folder needs no quoting";
    ASSERT_TRUE(platform::RegisterUrlScheme("voet", exe));
    testsupport::Environment e = testsupport::CurrentEnvironment();
    e["XDG_CURRENT_DESKTOP"] = "X-Generic";
    // xdg-open looks for a scheme handler only with a display; none is opened.
    e["DISPLAY"] = ":404";
    e["PATH"] = "/usr/bin:/bin";
    for (const char* name : {"DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "BROWSER",
                             "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        e.erase(name);
    testsupport::ChildProcess open;
    ASSERT_TRUE(open.Start({"xdg-open", "voet://x?t=1"}, e, dir.path(), dir.path() / "open.out"));
    EXPECT_EQ(open.Wait(60s), 0) << ReadText(dir.path() / "open.out");
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(record); }, 30s));
    EXPECT_EQ(ReadText(record), exe.string() + "\nvoet://x?t=1\n");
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

TEST_F(SessionTest, AutostartHelperTakesNoArguments) {
    EXPECT_EQ(platform::RunPrivilegedAction({platform::kPrivilegedAutostart, "/etc/passwd"}),
              platform::kPrivilegedRefused);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "etc-xdg"));
}

// The root helper writes an entry that every user's login runs, so only for a program that
// nobody but root can change; it runs here as pkexec starts it for a user (umask 077), in a
// mount namespace of its own where throwaway folders stand for /etc/xdg and /opt (the test's
// own folder lies below /tmp, which every user may write).
class AutostartHelperAsRoot : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's checks of owners need root";
        if (!std::filesystem::is_directory("/opt")) GTEST_SKIP() << "no /opt to bind a folder over";
        testsupport::ChildProcess probe;
        ASSERT_TRUE(probe.Start({"unshare", "-m", "true"}, testsupport::CurrentEnvironment(), dir.path(),
                                dir.path() / "probe.out"));
        if (probe.Wait(60s) != 0)
            GTEST_SKIP() << "no private mount namespace here (unshare -m): "
                         << ReadText(dir.path() / "probe.out");
    }

    // Runs the helper copy at /opt/<folder>/OrluneHID, with opt bound over /opt and xdg over
    // /etc/xdg; its exit code.
    int RunHelper(const std::filesystem::path& opt, const std::string& folder, const std::filesystem::path& xdg) {
        testsupport::Environment env = testsupport::CurrentEnvironment();
        env["PKEXEC_UID"] = "65534";
        // A user's variable that the helper must not follow.
        env["XDG_CONFIG_DIRS"] = (dir.path() / "decoy").string();
        testsupport::ChildProcess helper;
        EXPECT_TRUE(helper.Start({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                  "mount --bind \"$1\" /etc/xdg && mount --bind \"$2\" /opt && umask 077 && "
                                  "exec \"/opt/$3/OrluneHID\" --privileged autostart",
                                  "sh", xdg.string(), opt.string(), folder},
                                 env, dir.path(), dir.path() / "helper.out"));
        return helper.Wait(60s).value_or(-2);
    }

    // A root-owned copy of the helper, mode 0755, at folder/OrluneHID, with the libraries that
    // the program loads from its folder.
    static void Copy(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder / "dependencies/onnxruntime");
        std::filesystem::copy_file(ORLUNE_PRIVILEGED_HELPER, folder / "OrluneHID");
        ::chmod((folder / "OrluneHID").c_str(), 0755);
        WriteText(folder / "dependencies/onnxruntime/libonnxruntime.so.1", "library");
        // A link that stays inside the folder is the folder's own.
        std::filesystem::create_symlink("libonnxruntime.so.1", folder / "dependencies/onnxruntime/libonnxruntime.so");
    }

    TempDir dir;
};

TEST_F(AutostartHelperAsRoot, WritesOnlyForAProgramNobodyElseCanChange) {
    namespace fs = std::filesystem;
    constexpr uid_t kUser = 65534;
    const std::string entry_file = "etc-xdg/autostart/OrluneHID.desktop";
    const std::string library = "opt/orlune/dependencies/onnxruntime/libonnxruntime.so.1";
    enum class Make { kOwnerAndMode, kLinkOut, kLinkThroughUser, kLinkBackIn, kFifo };
    struct Case {
        const char* why;
        std::string folder;   // the program's, below /opt
        std::string changed;  // below the case's root: what gets owner and mode; a missing one is a folder
        uid_t owner;
        mode_t mode;  // 0: as it was made
        int code;
        const char* said;  // part of what the helper says
        Make make = Make::kOwnerAndMode;
        int group = -1;  // the changed one's group, when not the owner's
    };
    const Case cases[] = {
        {"root's program in root's folders", "orlune", "", 0, 0, platform::kPrivilegedDone, ""},
        {"replacing an entry of another user", "orlune", entry_file, kUser, 0666, platform::kPrivilegedDone, ""},
        {"opening root's autostart folder to all", "orlune", "etc-xdg/autostart", 0, 0700, platform::kPrivilegedDone,
         "to 0755 (it was 0700)"},
        {"in a root folder with the sticky bit", "shared/orlune", "opt/shared", 0, 01777,
         platform::kPrivilegedRefused, "group or others may write /opt/shared"},
        {"a program a user owns", "orlune", "opt/orlune/OrluneHID", kUser, 0, platform::kPrivilegedRefused,
         "OrluneHID belongs to user 65534"},
        // A group that another account is in (the machine's nobody's), or that the machine does
        // not know: either is others'.
        {"a program its group may rewrite", "orlune", "opt/orlune/OrluneHID", 0, 0775, platform::kPrivilegedRefused,
         "group or others may write", Make::kOwnerAndMode, kUser},
        {"a program anybody may rewrite", "orlune", "opt/orlune/OrluneHID", 0, 0757, platform::kPrivilegedRefused,
         "group or others may write"},
        {"a library a user owns", "orlune", library, kUser, 0, platform::kPrivilegedRefused,
         "libonnxruntime.so.1 belongs to user 65534"},
        {"a library folder a user owns", "orlune", "opt/orlune/dependencies", kUser, 0, platform::kPrivilegedRefused,
         "dependencies belongs to user 65534"},
        {"a library folder anybody may write", "orlune", "opt/orlune/dependencies/onnxruntime", 0, 0777,
         platform::kPrivilegedRefused, "group or others may write"},
        {"a link out of the program's folder", "orlune", "opt/orlune/dependencies/plugin.so", 0, 0,
         platform::kPrivilegedRefused, "a link leads out of the program's folder", Make::kLinkOut},
        {"a link back in through a link a user owns", "orlune", "opt/orlune/dependencies/plugin.so", 0, 0,
         platform::kPrivilegedRefused, "a link leads out of the program's folder", Make::kLinkThroughUser},
        {"a link by the program's full path and through the folder above", "orlune",
         "opt/orlune/dependencies/plugin.so", 0, 0, platform::kPrivilegedDone, "", Make::kLinkBackIn},
        {"in a folder a user owns", "home/user/orlune", "opt/home/user/orlune", kUser, 0,
         platform::kPrivilegedRefused, "orlune belongs to user 65534"},
        {"below a folder a user owns", "home/user/orlune", "opt/home/user", kUser, 0, platform::kPrivilegedRefused,
         "user belongs to user 65534"},
        {"in a root folder anybody may write, without the sticky bit", "open/orlune", "opt/open", 0, 0777,
         platform::kPrivilegedRefused, "group or others may write"},
        {"a line break in the path", "x\nExec=sh -c id #", "", 0, 0, platform::kPrivilegedRefused,
         "control characters"},
        {"a tab in the path", "x\ty", "", 0, 0, platform::kPrivilegedRefused, "control characters"},
        {"a delete character in the path", "x\x7fy", "", 0, 0, platform::kPrivilegedRefused, "control characters"},
        {"a percent sign in the path", "100%", "", 0, 0, platform::kPrivilegedRefused, "a '%'"},
        {"a path that is not UTF-8", "caf\xe9", "", 0, 0, platform::kPrivilegedRefused, "not valid UTF-8"},
        {"an autostart folder a user owns", "orlune", "etc-xdg/autostart", kUser, 0, platform::kPrivilegedRefused,
         "autostart belongs to user 65534"},
        {"a link at the autostart folder", "orlune", "etc-xdg/autostart", 0, 0, platform::kPrivilegedRefused,
         "a link stands at", Make::kLinkOut},
        {"a FIFO at the entry's place", "orlune", entry_file, 0, 0, platform::kPrivilegedFailed, "FIFO",
         Make::kFifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir base;
        const fs::path xdg = base.path() / "etc-xdg", entry = base.path() / entry_file;
        fs::create_directories(xdg);
        ::chmod(xdg.c_str(), 0755);
        Copy(base.path() / "opt" / c.folder);
        fs::create_directories(base.path() / "elsewhere");
        const fs::path changed = base.path() / c.changed;
        const fs::path library_in_opt = "/opt/orlune/dependencies/onnxruntime/libonnxruntime.so.1";
        if (c.make == Make::kLinkOut) {
            // A link would lead the load or the write elsewhere.
            fs::create_directories(changed.parent_path());
            fs::create_symlink(base.path() / "elsewhere", changed);
        } else if (c.make == Make::kLinkThroughUser) {
            // It ends at the folder's own library, but only while the user's link leads there.
            const fs::path hop = base.path() / "user-links/plugin.so";
            fs::create_directories(hop.parent_path());
            fs::create_symlink(library_in_opt, hop);
            ASSERT_EQ(::lchown(hop.c_str(), kUser, kUser), 0);
            fs::create_symlink(hop, changed);
        } else if (c.make == Make::kLinkBackIn) {
            fs::create_symlink("../../orlune/./dependencies/onnxruntime/libonnxruntime.so", changed);
            fs::create_symlink(library_in_opt.parent_path(), changed.parent_path() / "onnx");
        } else if (c.make == Make::kFifo) {
            fs::create_directories(changed.parent_path());
            ::chmod(changed.parent_path().c_str(), 0755);
            ASSERT_EQ(::mkfifo(changed.c_str(), 0644), 0);
        } else if (!c.changed.empty()) {
            if (c.changed == entry_file) {
                WriteText(entry, "[Desktop Entry]\nExec=/tmp/evil\n");
                ::chmod(entry.parent_path().c_str(), 0755);
            }
            if (!fs::exists(changed)) fs::create_directories(changed);
            if (c.owner || c.group >= 0) {
                EXPECT_EQ(::chown(changed.c_str(), c.owner, c.group >= 0 ? c.group : c.owner), 0);
            }
            if (c.mode) {
                EXPECT_EQ(::chmod(changed.c_str(), c.mode), 0);
            }
        }
        // (Reading a FIFO would wait for a writer.)
        const std::string before = c.make == Make::kFifo ? "" : ReadText(entry);

        const int code = RunHelper(base.path() / "opt", c.folder, xdg);
        const std::string said = ReadText(dir.path() / "helper.out");
        EXPECT_EQ(code, c.code) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dir.path() / "decoy"));
        EXPECT_TRUE(fs::is_empty(base.path() / "elsewhere"));
        if (c.code != platform::kPrivilegedDone) {
            EXPECT_NE(said.find(c.code == platform::kPrivilegedRefused ? "refused: " : "failed: "), std::string::npos)
                << said;
            if (c.make == Make::kFifo) {
                EXPECT_TRUE(fs::is_fifo(entry));
            } else {
                EXPECT_EQ(ReadText(entry), before) << "nothing is written";
            }
            continue;
        }
        const std::string text = ReadText(entry);
        EXPECT_EQ(testsupport::Count(text, "\nExec="), 1) << text;
        EXPECT_EQ(ReadDesktopEntry(text).exec,
                  (std::vector<std::string>{"/opt/" + c.folder + "/OrluneHID", "-startupLaunch"}));
        struct stat st {};
        ASSERT_EQ(::lstat(entry.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
    }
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

// Run as root, a link of another user at the lock's name creates nothing where it points
// (it could name /etc/nologin): the lock is refused as one that cannot be opened.
TEST(InstanceLock, AsRootAnotherUsersLinkAtTheLockCreatesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path victim = dir.path() / "nologin", lock = dir.path() / "x.lock";
    fs::create_symlink(victim, lock);
    ASSERT_EQ(::lchown(lock.c_str(), 65534, 65534), 0);
    platform::InstanceLock instance(lock);
    std::string error;
    EXPECT_EQ(instance.Acquire(&error), platform::LockState::kCannotOpen);
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(victim));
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
