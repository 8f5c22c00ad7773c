// Who could change a path: each question's answer for every owner, mode and link on the way, as
// root and as another user.
#include "platform/path_trust.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "tests/support/failing_directory_service.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr unsigned kUser = 65534, kOther = 1234, kFirstMate = 1240, kSecondMate = 1241;

// The accounts that the child sees in place of the machine's: the user's own group (its primary
// one), and groups by who else is in them.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "other:x:1234:1234:other:/nonexistent:/usr/sbin/nologin\n"
    "sharer:x:1235:2001:sharer:/nonexistent:/usr/sbin/nologin\n"
    "first-mate:x:1240:2006:first:/nonexistent:/usr/sbin/nologin\n"
    "second-mate:x:1241:2006:second:/nonexistent:/usr/sbin/nologin\n";
constexpr const char* kGroup =
    "root:x:0:\n"
    "nogroup:x:65534:\n"
    "other:x:1234:\n"
    "shared:x:2001:nobody\n"
    "pair:x:2002:nobody,other\n"
    "listed:x:2003:nobody\n"
    "empty:x:2004:\n"
    "mates:x:2006:\n";
constexpr unsigned kSharedGroup = 2001, kPairGroup = 2002, kListedGroup = 2003, kEmptyGroup = 2004,
                   kMatesGroup = 2006, kUnknownGroup = 2999;

// A folder or file at with mode and owner, and the owner's id as group unless one is given.
bool Make(const fs::path& at, bool folder, unsigned mode, unsigned uid, int gid = -1) {
    std::error_code ec;
    if (folder) {
        fs::create_directory(at, ec);
    } else {
        testsupport::WriteText(at, "x");
    }
    return !ec && ::chmod(at.c_str(), mode) == 0 &&
           ::chown(at.c_str(), uid, gid < 0 ? uid : static_cast<unsigned>(gid)) == 0;
}

bool Link(const fs::path& to, const fs::path& at, unsigned uid) {
    std::error_code ec;
    fs::create_symlink(to, at, ec);
    return !ec && ::lchown(at.c_str(), uid, uid) == 0;
}

// The tree below /mnt, an empty tmpfs of root's (0755) in the child's own mount namespace, so
// that every folder up to / is known.
bool MakeTree() {
    return ::chmod("/mnt", 0755) == 0 && Make("/mnt/roots", true, 0755, 0) &&
           Make("/mnt/roots/file", false, 0644, 0) &&
           Make("/mnt/roots/group-file", false, 0664, 0, kSharedGroup) &&
           Make("/mnt/own", true, 0700, kUser) && Make("/mnt/own/file", false, 0644, kUser) &&
           Make("/mnt/other", true, 0755, kOther) && Make("/mnt/other/file", false, 0644, kOther) &&
           Make("/mnt/other/dir", true, 0755, kOther) && Make("/mnt/group", true, 0775, 0, kSharedGroup) &&
           Make("/mnt/group/file", false, 0644, 0) && Link("/mnt/roots/file", "/mnt/group/to-roots", 0) &&
           Make("/mnt/roots-group", true, 0775, 0) && Make("/mnt/roots-group/file", false, 0664, 0) &&
           Make("/mnt/roots-group/roots", true, 0755, 0) && Make("/mnt/groups", true, 0755, 0) &&
           Make("/mnt/groups/own", true, 0775, kUser) && Make("/mnt/groups/own/file", false, 0664, kUser) &&
           Make("/mnt/groups/listed", true, 0775, kUser, kListedGroup) &&
           Make("/mnt/groups/listed/file", false, 0664, kUser, kListedGroup) &&
           Make("/mnt/groups/shared", true, 0775, kUser, kSharedGroup) &&
           Make("/mnt/groups/shared/file", false, 0644, kUser) &&
           Make("/mnt/groups/pair", true, 0775, kUser, kPairGroup) &&
           Make("/mnt/groups/empty", true, 0775, kUser, kEmptyGroup) &&
           Make("/mnt/groups/unknown", true, 0775, kUser, kUnknownGroup) &&
           Make("/mnt/groups/first-mate", true, 0775, kFirstMate, kMatesGroup) &&
           Make("/mnt/groups/second-mate", true, 0775, kSecondMate, kMatesGroup) &&
           Link("/mnt/other/dir", "/mnt/roots/to-other-dir", 0) && Make("/mnt/sticky", true, 01777, 0) &&
           Make("/mnt/sticky/own", true, 0700, kUser) && Make("/mnt/sticky/roots", true, 0755, 0) &&
           Make("/mnt/sticky/roots/file", false, 0644, 0) && Make("/mnt/sticky/other", true, 0755, kOther) &&
           Make("/mnt/open", true, 0777, 0) && Make("/mnt/open/own", true, 0700, kUser) &&
           Link("/mnt/roots", "/mnt/roots/via-other", kOther) && Link("file", "/mnt/roots/to-file", 0) &&
           Link("/mnt/other/file", "/mnt/roots/to-other", 0) &&
           Link("../roots/file", "/mnt/own/to-roots", kUser) && Link("loop", "/mnt/roots/loop", 0);
}

// The questions, each as its callers ask it.
enum class Question {
    kRootsAlone,    // could anyone but root change it? (what root starts, pkexec's copy)
    kEverPutAFile,  // could anyone but the user and root ever put a file there? (entries)
    kNow,           // may this start use the folder now? (homes, the runtime folder)
    kNowTemporary,  // the same for a folder of temporary files (TMPDIR)
};

struct Case {
    const char* name;
    const char* path;
    unsigned user;  // who asks (root for kRootsAlone)
    Question question;
    const char* answer;  // empty: nobody else could change it
};

constexpr Question kRootsAlone = Question::kRootsAlone, kEver = Question::kEverPutAFile,
                   kNow = Question::kNow, kNowTemporary = Question::kNowTemporary;

const Case kCases[] = {
    {"root's chain, as root", "/mnt/roots/file", 0, kRootsAlone, ""},
    {"root's chain, as the user", "/mnt/roots/file", kUser, kEver, ""},
    {"a system program", "/usr/bin/env", kUser, kEver, ""},
    {"the user's 0700 folder, as the user", "/mnt/own/file", kUser, kEver, ""},
    {"the user's folder, as root", "/mnt/own/file", 0, kRootsAlone, "/mnt/own/file belongs to user 65534"},
    {"another user's folder", "/mnt/other/file", kUser, kNow, "/mnt/other/file belongs to user 1234"},
    {"another user's folder, as root", "/mnt/other", 0, kNow, "/mnt/other belongs to user 1234"},
    {"a group-writable folder above", "/mnt/group/file", 0, kNow, "group or others may write /mnt/group"},
    {"a group-writable file", "/mnt/roots/group-file", kUser, kNow,
     "group or others may write /mnt/roots/group-file"},
    {"a sticky folder open to all itself", "/mnt/sticky", 0, kNow, "group or others may write /mnt/sticky"},
    {"a sticky folder open to all, shared by nature", "/mnt/sticky", kUser, kNowTemporary, ""},
    {"a sticky folder open to all, shared by nature, as root", "/mnt/sticky", 0, kNowTemporary, ""},
    {"a folder open to all without the sticky bit, shared", "/mnt/open", kUser, kNowTemporary,
     "group or others may write /mnt/open"},
    {"the user's folder in a sticky one", "/mnt/sticky/own", kUser, kNow, ""},
    {"the user's folder in a sticky one, for an entry", "/mnt/sticky/own", kUser, kEver,
     "group or others may write /mnt/sticky"},
    {"root's folder in a sticky one", "/mnt/sticky/roots/file", 0, kNow, ""},
    {"root's folder in a sticky one, strictly", "/mnt/sticky/roots/file", 0, kRootsAlone,
     "group or others may write /mnt/sticky"},
    {"another user's folder in a sticky one", "/mnt/sticky/other", kUser, kNow,
     "/mnt/sticky/other belongs to user 1234"},
    {"a missing name in a sticky folder", "/mnt/sticky/missing/deeper", kUser, kNow,
     "group or others may write /mnt/sticky"},
    {"the user's folder in one open to all without the sticky bit", "/mnt/open/own", kUser, kNow,
     "group or others may write /mnt/open"},
    {"a missing path in root's folders", "/mnt/roots/missing/deeper", kUser, kEver, ""},
    {"a missing path in the user's folder", "/mnt/own/missing", kUser, kEver, ""},
    {"a missing path in another user's folder", "/mnt/other/missing", kUser, kNow,
     "/mnt/other belongs to user 1234"},
    {"another user's link on the way", "/mnt/roots/via-other/file", kUser, kNow,
     "/mnt/roots/via-other belongs to user 1234"},
    {"root's link within root's folder", "/mnt/roots/to-file", kUser, kEver, ""},
    {"root's link to another user's file", "/mnt/roots/to-other", 0, kRootsAlone,
     "/mnt/other/file belongs to user 1234"},
    {"the user's link back to root's file", "/mnt/own/to-roots", kUser, kEver, ""},
    {"the user's link, as root", "/mnt/own/to-roots", 0, kRootsAlone,
     "/mnt/own/to-roots belongs to user 65534"},
    {"a link that leads to itself", "/mnt/roots/loop", 0, kRootsAlone, "too many links at /mnt/roots/loop"},
    {"a relative path", "mnt/roots/file", 0, kRootsAlone, "not an absolute path: mnt/roots/file"},
    {"root's absolute link in a group-writable folder", "/mnt/group/to-roots", 0, kRootsAlone,
     "group or others may write /mnt/group"},
    {"'..' after a link leaves where the link leads", "/mnt/roots/to-other-dir/../file", kUser, kNow,
     "/mnt/other/file belongs to user 1234"},
    {"a group that holds the user alone, by its primary group", "/mnt/groups/own/file", kUser, kEver, ""},
    {"a missing name in a folder of the user's own group", "/mnt/groups/own/missing", kUser, kEver, ""},
    {"a group that lists the user alone", "/mnt/groups/listed/file", kUser, kEver, ""},
    {"root's own group", "/mnt/roots-group/file", kUser, kEver, ""},
    {"root's own group, for this start of the user's", "/mnt/roots-group/roots", kUser, kNow, ""},
    {"root's own group, for the user's temporary files", "/mnt/roots-group", kUser, kNowTemporary, ""},
    // Root's rule lists no account: its own group may write is enough.
    {"root's own group, as root", "/mnt/roots-group/file", 0, kRootsAlone,
     "group or others may write /mnt/roots-group/file"},
    {"root's own group, for an entry of root's", "/mnt/roots-group/file", 0, kEver,
     "group or others may write /mnt/roots-group/file"},
    {"root's own group above, for this start of root's", "/mnt/roots-group/roots", 0, kNow,
     "group or others may write /mnt/roots-group"},
    {"root's own group, for root's temporary files", "/mnt/roots-group", 0, kNowTemporary,
     "group or others may write /mnt/roots-group"},
    {"another account's primary group", "/mnt/groups/shared/file", kUser, kEver,
     "group or others may write /mnt/groups/shared"},
    {"a missing name in a folder of another account's group", "/mnt/groups/shared/missing", kUser, kEver,
     "group or others may write /mnt/groups/shared"},
    {"a group with a second member", "/mnt/groups/pair", kUser, kEver,
     "group or others may write /mnt/groups/pair"},
    // Two accounts with one primary group, either scanned last.
    {"a primary group shared with an account listed after", "/mnt/groups/first-mate", kFirstMate, kEver,
     "group or others may write /mnt/groups/first-mate"},
    {"a primary group shared with an account listed before", "/mnt/groups/second-mate", kSecondMate, kEver,
     "group or others may write /mnt/groups/second-mate"},
    {"a group that holds nobody", "/mnt/groups/empty", kUser, kEver,
     "group or others may write /mnt/groups/empty"},
    {"an unknown group", "/mnt/groups/unknown", kUser, kEver,
     "group or others may write /mnt/groups/unknown"},
};

std::string Ask(const char* path, unsigned user, Question question) {
    switch (question) {
        case Question::kRootsAlone:
            return platform::OthersThanRootCouldChange(path);
        case Question::kEverPutAFile:
            return platform::OthersCouldEverPutAFileAt(path, user);
        case Question::kNow:
            return platform::OthersCouldChangeNow(path, user);
        case Question::kNowTemporary:
            return platform::OthersCouldChangeNow(path, user, platform::FolderHolds::kTemporaryFiles);
    }
    return "no such question";
}

// Each case's answer, asked by its user: the user's cases in a child that has become that user.
std::string Answer(const Case& c) {
    const auto ask = [&] { return Ask(c.path, c.user, c.question); };
    return c.user == 0 ? ask() : testsupport::AnswerAsUser(c.user, ask).value_or("the child failed");
}

// In the child: the accounts above in place of the machine's, in its own mount namespace.
bool UseTestAccounts() {
    if (!Make("/mnt/accounts", true, 0755, 0)) return false;
    for (const auto& [file, text] : {std::pair{"passwd", kPasswd}, std::pair{"group", kGroup}}) {
        const fs::path ours = fs::path("/mnt/accounts") / file;
        testsupport::WriteText(ours, text);
        if (::chmod(ours.c_str(), 0644) != 0 ||
            ::mount(ours.c_str(), (fs::path("/etc") / file).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    // Answered from the files, not by a cache of the machine's (nscd).
    const struct group* pair = ::getgrgid(kPairGroup);
    return pair && std::string(pair->gr_name) == "pair";
}

// What report gives, asked in a child that sees the tree below /mnt and the accounts above
// (after setup); nullopt when there is no mount namespace of its own to be had here, the
// account database does not answer from its files, or setup fails.
std::optional<std::string> InTree(
    const std::function<std::string()>& report, const std::function<bool()>& setup = [] { return true; }) {
    testsupport::TempDir dir;
    const fs::path out = dir.path() / "report";
    const int code = testsupport::InChild([&] {
        if (!testsupport::PrivateTmpfsOver({"/mnt"})) return 2;
        if (!UseTestAccounts()) return 2;
        if (!MakeTree()) return 3;
        if (!setup()) return 2;
        testsupport::WriteText(out, report());
        return 0;
    });
    if (code == 2) return std::nullopt;
    EXPECT_EQ(code, 0) << "the tree could not be made";
    return testsupport::ReadText(out);
}

// Each case's answer in the tree (after setup) is the one it names.
void ExpectAnswers(
    std::span<const Case> cases, const std::function<bool()>& setup = [] { return true; }) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    const std::optional<std::string> report = InTree(
        [&] {
            std::string out;
            for (const Case& c : cases) out += std::string(c.name) + ": " + Answer(c) + "\n";
            return out;
        },
        setup);
    if (!report)
        GTEST_SKIP()
            << "no private mount namespace, account files or directory service of the test's own here";
    std::string expected;
    for (const Case& c : cases) expected += std::string(c.name) + ": " + c.answer + "\n";
    EXPECT_EQ(*report, expected);
}

TEST(PathTrust, AnswersEachQuestionForEveryOwnerModeAndLinkOnTheWay) { ExpectAnswers(kCases); }

// The one-entry question, as a walk of a folder's contents asks it: no folder above counts, and
// a link is the link itself.
TEST(OthersThanRootCouldChangeEntry, AsksAboutTheEntryAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    const struct {
        const char* path;
        const char* answer;
    } cases[] = {
        {"/mnt/sticky/roots/file", ""},
        {"/mnt/group/file", ""},
        {"/mnt/roots-group/file", "group or others may write /mnt/roots-group/file"},
        {"/mnt/group", "group or others may write /mnt/group"},
        {"/mnt/sticky", "group or others may write /mnt/sticky"},
        {"/mnt/own/file", "/mnt/own/file belongs to user 65534"},
        {"/mnt/roots/to-other", ""},
        {"/mnt/roots/via-other", "/mnt/roots/via-other belongs to user 1234"},
        {"/mnt/roots/missing", "cannot inspect /mnt/roots/missing"},
    };
    const std::optional<std::string> report = InTree([&] {
        std::string out;
        for (const auto& c : cases)
            out += std::string(c.path) + ": " + platform::OthersThanRootCouldChangeEntry(c.path) + "\n";
        return out;
    });
    if (!report) GTEST_SKIP() << "no private mount namespace or account files of the test's own here";
    std::string expected;
    for (const auto& c : cases) expected += std::string(c.path) + ": " + c.answer + "\n";
    EXPECT_EQ(*report, expected);
}

// A scan of the accounts that a directory service ends part way counts as others' in the group,
// whatever the accounts listed until then; a group that lists its members needs no scan to be
// others' otherwise, and root's questions list no account at all.
TEST(PathTrust, AFailedScanOfTheAccountsCountsAsOthers) {
    const Case cases[] = {
        {"a group that lists the user alone", "/mnt/groups/listed/file", kUser, kEver,
         "group or others may write /mnt/groups/listed/file"},
        {"a group that holds the user alone, by its primary group", "/mnt/groups/own/file", kUser, kNow,
         "group or others may write /mnt/groups/own/file"},
        {"another account's primary group", "/mnt/groups/shared/file", kUser, kEver,
         "group or others may write /mnt/groups/shared"},
        {"root's chain, as root", "/mnt/roots/file", 0, kRootsAlone, ""},
    };
    ExpectAnswers(cases, [] {
        if (!testsupport::ListAFailingDirectoryService("/mnt/service")) return false;
        // The accounts come from the files still, and the scan ends with the service.
        const struct passwd* nobody = ::getpwnam("nobody");
        return nobody && nobody->pw_uid == kUser;
    });
}

}  // namespace
