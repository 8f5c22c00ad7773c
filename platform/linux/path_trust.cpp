#include "platform/path_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit of links followed in one lookup.
constexpr int kMaxLinks = 40;

// Far more than an account's or a group's entry holds; a larger one counts as others'.
constexpr std::size_t kMaxEntryBytes = 1u << 20;

// The account database's answers, each in a buffer grown as the call asks.
template <typename Lookup>
int WithGrowingBuffer(std::vector<char>& buffer, Lookup lookup) {
    for (;;) {
        const int rc = lookup(buffer.data(), buffer.size());
        if (rc != ERANGE || buffer.size() >= kMaxEntryBytes) return rc;
        buffer.resize(buffer.size() * 2);
    }
}

bool IsUserOrRoot(uid_t uid, unsigned user) { return uid == user || uid == 0; }

// The scan of every account shares the database's one cursor.
std::mutex account_scan_mutex;

// Whether an account other than user and root has gid as its primary group, or the scan failed.
bool OthersHavePrimaryGroup(gid_t gid, unsigned user, bool& anyone) {
    std::lock_guard lock(account_scan_mutex);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    bool others = false;
    ::setpwent();
    for (;;) {
        errno = 0;
        const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ENOENT) {
            // The end, or a service that failed on the way (a directory service that lost its
            // server): glibc goes on to the next service and ends the scan all the same, leaving
            // only the failure in errno.
            if (errno != 0 && errno != ENOENT) others = true;
            break;
        }
        // The same account again, into a larger buffer.
        if (rc == ERANGE && buffer.size() < kMaxEntryBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) {
            others = true;
            break;
        }
        if (found->pw_gid != gid) continue;
        if (!IsUserOrRoot(found->pw_uid, user)) {
            others = true;
            break;
        }
        anyone = true;
    }
    ::endpwent();
    return others;
}

// Whether an account other than user and root could write as group gid: one listed as its member
// or having it as its primary group, as Debian's OpenSSH asks about a group-writable ~/.ssh. A
// group the database does not know counts as others', and so does one that holds nobody at all
// (such groups are what setgid programs run with), and one whose accounts could not all be
// listed. A user's rule alone: it loads the database's modules, which root's decisions before
// main must not.
bool OthersInGroup(gid_t gid, unsigned user) {
    std::vector<char> buffer(16384);
    struct group group {};
    struct group* found = nullptr;
    const auto group_of = [&](char* data, std::size_t size) {
        return ::getgrgid_r(gid, &group, data, size, &found);
    };
    if (WithGrowingBuffer(buffer, group_of) != 0 || !found) return true;
    bool anyone = false;
    std::vector<char> member_buffer(16384);
    for (char** name = found->gr_mem; name && *name; ++name) {
        struct passwd member {};
        struct passwd* known = nullptr;
        const auto account_of = [&](char* data, std::size_t size) {
            return ::getpwnam_r(*name, &member, data, size, &known);
        };
        if (WithGrowingBuffer(member_buffer, account_of) != 0 || !known || !IsUserOrRoot(known->pw_uid, user))
            return true;
        anyone = true;
    }
    return OthersHavePrimaryGroup(gid, user, anyone) || !anyone;
}

// Whether someone other than user and root may write the entry st describes by its mode. For
// root, the group that may write is others' whatever it is, and no account is listed.
bool OpenToOthers(const struct stat& st, unsigned user) {
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    return user == 0 || OthersInGroup(st.st_gid, user);
}

// How a folder above the path that others may write, but with the sticky bit, counts. Others
// can add names to it, but not rename or remove an entry of this user's or root's.
enum class StickyFolders {
    // As any folder that others may write: once the entry is gone, anyone may put theirs at the
    // same path.
    kOthers,
    // Safe above an entry of this user's or root's; a name still missing there is others' to
    // make first.
    kGuard,
    // As kGuard, and the path itself may be such a folder.
    kShared,
};

// Why others could change the entry st describes, by its owner and (unless a link, whose own
// mode means nothing) its mode. sticky_guards: a sticky folder that others may write does not
// count by its mode (the walk asks about its entries instead).
std::string EntryRefusal(const fs::path& at, const struct stat& st, unsigned user,
                         bool sticky_guards = false) {
    if (st.st_uid != user && st.st_uid != 0)
        return at.string() + " belongs to user " + std::to_string(st.st_uid);
    const bool guarded = sticky_guards && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (!S_ISLNK(st.st_mode) && !guarded && OpenToOthers(st, user))
        return "group or others may write " + at.string();
    return {};
}

// Why someone other than user and root could change path, or a folder above it. Walked from /,
// every step counts by EntryRefusal, and a sticky folder above path as above says. Links: one of
// another user's on the way counts as changeable by that user; one of user's or root's is
// followed, and what it leads to is checked in turn, so that the real path is what is checked.
// A missing path counts as what holds it: the nearest folder that exists decides, since
// whoever may change that one may make the rest. The reason names the deepest step that others
// could change, or the step that could not be inspected.
std::string OthersCouldChange(const fs::path& path, unsigned user, StickyFolders above) {
    if (!path.is_absolute()) return "not an absolute path: " + path.string();
    fs::path at = "/";
    const fs::path relative = path.relative_path();
    std::deque<fs::path> rest(relative.begin(), relative.end());
    const bool guard = above != StickyFolders::kOthers;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return "cannot inspect " + at.string();
    std::string why = EntryRefusal(at, st, user, guard);
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        // at is real (its links followed), so its parent is the one the kernel finds.
        const fs::path next = part == ".." ? at.parent_path() : at / part;
        struct stat next_st {};
        if (::lstat(next.c_str(), &next_st) != 0) {
            if (errno != ENOENT) return "cannot inspect " + next.string() + ": " + std::strerror(errno);
            // The rest is missing: whoever may write its folder may make it first.
            return OpenToOthers(st, user) ? "group or others may write " + at.string() : why;
        }
        if (std::string refused = EntryRefusal(next, next_st, user, guard); !refused.empty()) {
            // A link of another user's may lead anywhere: nothing past it is asked.
            if (S_ISLNK(next_st.st_mode)) return refused;
            why = refused;
        }
        if (S_ISLNK(next_st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return "cannot inspect " + next.string();
            if (++links > kMaxLinks) return "too many links at " + next.string();
            const fs::path led = target.relative_path();
            rest.insert(rest.begin(), led.begin(), led.end());
            if (target.is_absolute()) {
                at = "/";
                if (::lstat(at.c_str(), &st) != 0) return "cannot inspect /";
                if (std::string refused = EntryRefusal(at, st, user, guard); !refused.empty()) why = refused;
            }
            continue;
        }
        at = next;
        st = next_st;
    }
    // The path itself is no folder to leave open, sticky or not, unless it is shared by nature.
    if (std::string refused = EntryRefusal(at, st, user, above == StickyFolders::kShared); !refused.empty())
        return refused;
    return why;
}

}  // namespace

std::string OthersThanRootCouldChange(const fs::path& path) {
    return OthersCouldChange(path, 0, StickyFolders::kOthers);
}

std::string OthersThanRootCouldChangeEntry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "cannot inspect " + path.string();
    return EntryRefusal(path, st, 0);
}

std::string OthersCouldEverPutAFileAt(const fs::path& path, unsigned user) {
    return OthersCouldChange(path, user, StickyFolders::kOthers);
}

std::string OthersCouldChangeNow(const fs::path& folder, unsigned user, FolderHolds holds) {
    return OthersCouldChange(
        folder, user, holds == FolderHolds::kTemporaryFiles ? StickyFolders::kShared : StickyFolders::kGuard);
}

std::string NotOwnPrivateFolder(const fs::path& folder, unsigned user) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return "cannot inspect " + folder.string();
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != user) return "owned by user " + std::to_string(st.st_uid);
    if ((st.st_mode & 077) != 0) return "open to other users";
    if ((st.st_mode & 0700) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("mode ") + mode + ", not 0700";
    }
    return {};
}

}  // namespace platform
