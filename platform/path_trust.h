#pragma once
// One answer to "could anyone but this user (and root) change this path, or a folder above it?",
// asked by every place that trusts a path: the start of a program as root, root's homes, the
// runtime folder, the desktop entries that name a copy, the privileged helper and pkexec for it.
#include <filesystem>
#include <string>

namespace platform {

// How a folder above the path that others may write, but with the sticky bit, counts. Others
// can add names to it, but not rename or remove an entry of this user's or root's.
enum class StickyFolders {
    // As any folder that others may write: once the entry is gone (a clean-up of old files in
    // /tmp), anyone may put theirs at the same path. For what is trusted beyond this start: a
    // program that root starts or pkexec runs, one that a desktop entry names.
    kOthers,
    // Safe above an entry of this user's or root's, which nobody else can take from it; a name
    // still missing there is others' to make first. For what this start checks and uses now.
    kGuard,
    // As kGuard, and the path itself may be such a folder: a folder for temporary files, open to
    // all by nature as /tmp is.
    kShared,
};

// Why someone other than user and root could change path, or empty when nobody could. The
// path must be absolute. Walked from /, every step counts as others' when it belongs to neither
// user nor root, or is a file or folder that all may write, or its group may write and that
// group is not user's alone (sticky or not; a sticky folder above path is counted by above). A
// group is user's alone when user or root is in it (as a listed member or by their primary
// group) and no other account is; an unknown group, or one that holds nobody, is others'.
// Links: a link on the way that belongs to another user counts as changeable by that user; one
// of user's or root's is followed, and what it leads to is checked in turn, so that the real
// path is what is checked. A missing path counts as what holds it: the nearest
// folder that exists decides, since whoever may change that one may make the rest. The reason
// names the deepest step that others could change, or the step that could not be inspected.
std::string OthersCouldChange(const std::filesystem::path& path, unsigned user, StickyFolders above);

// The same question about the one entry at path alone, not followed if a link (whose own mode
// means nothing) and without the folders above it: for a walk of a folder's contents.
std::string OthersCouldChangeEntry(const std::filesystem::path& path, unsigned user);

// Why folder is not user's own private folder (a folder of user's, mode 0700, as a runtime
// folder must be), or empty; not followed if a link.
std::string NotOwnPrivateFolder(const std::filesystem::path& folder, unsigned user);

}  // namespace platform
