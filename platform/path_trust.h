#pragma once
// The few questions asked about who could change a path, each named once, all answered by one
// walk from / that follows links as the kernel does. A step of the walk counts as others' when it
// belongs to neither the asker nor root, when all may write it, or when its group may write it
// and the group is not the asker's alone:
// - root's rule, for root's decisions and for what root runs: a group that may write counts as
//   others' whatever the group, and no account is listed, so that code before main asks the
//   kernel only;
// - a user's rule, for a user's own copies and folders (after main): a group counts as others'
//   unless it holds the user (or root) alone, as a listed member or as the primary group, and no
//   other account; one that holds nobody, one the account database does not know, and one whose
//   accounts cannot all be listed count as others'.
// Each answer is why someone else could change the path, or empty when nobody could.
#include <filesystem>
#include <string>

namespace platform {

// Could anyone but root change path, now or once something at it is gone? Root's rule all the
// way, and a folder open to all counts as others', sticky or not: once root's file in /tmp is
// gone, anyone may put theirs at its path. For a program that root starts, the copy that pkexec
// runs, and the folder of the all-users entry.
std::string OthersThanRootCouldChange(const std::filesystem::path& path);

// The same question about the one entry at path alone, not followed if a link (whose own mode
// means nothing) and without the folders above it: for a walk of a folder's contents.
std::string OthersThanRootCouldChangeEntry(const std::filesystem::path& path);

// Could anyone but user and root ever put a file at path? A folder open to all counts as
// others', sticky or not, as above: for what a desktop entry of user's names, which the desktop
// runs as user long after this start. Root's rule when user is root.
std::string OthersCouldEverPutAFileAt(const std::filesystem::path& path, unsigned user);

// What a folder that this start uses now holds.
enum class FolderHolds {
    kOwnFiles,
    // Temporary files: the folder itself may be open to all with the sticky bit, as /tmp is.
    kTemporaryFiles,
};

// May this start of user's use folder now: could anyone but user and root change it or a folder
// above it? A sticky folder above it that others may write counts as safe above an entry of
// user's or root's, which nobody else can take from it; a name still missing there is others' to
// make first. For homes and the runtime folder. Root's rule when user is root.
std::string OthersCouldChangeNow(const std::filesystem::path& folder, unsigned user,
                                 FolderHolds holds = FolderHolds::kOwnFiles);

// Why folder is not user's own private folder (a folder of user's, mode 0700, as a runtime
// folder must be), or empty; not followed if a link.
std::string NotOwnPrivateFolder(const std::filesystem::path& folder, unsigned user);

}  // namespace platform
