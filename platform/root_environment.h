#pragma once
// A run as root keeps nothing of the environment it was given that could make it load, run or
// trust what another user wrote: su, su -m and sudo -E hand over the user's environment whole.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The search path of a root run and of every program it starts.
inline constexpr const char* kRootSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The log lines of a root run's first start, carried over to the start on its short list: a
// variable of the program's own, which main takes out and no program it starts gets.
inline constexpr const char* kCarriedLog = "ORLUNE_ROOT_RESET";

// Which short list: the program's, or its privileged helper mode's, which keeps PKEXEC_UID as
// well: pkexec names the user who asked in it, and the helper narrows what that user may name.
enum class RootsList { kProgram, kHelper };

// The names a list keeps (when their values pass), sorted; "LC_*" stands for every name that
// starts so.
std::vector<std::string> NamesKeptForRoot(RootsList list);

// The short list a root run keeps of given (NAME=value entries, null-terminated), as sudo's
// env_reset and pkexec keep theirs: the user's display, the X authority when it is an absolute
// path to a regular file, locale and terminal names that name no file, root's own homes
// (UseRootsOwnHomes), kRootSearchPath, and no session bus but root's own (a user's bus admits no
// other user; without root's own, the address is "disabled:", so that no library starts a bus of
// its own that would outlive the run), and no accessibility bridge (NO_AT_BRIDGE=1), which would
// reach the user's accessibility bus; the helper's list keeps PKEXEC_UID too. A name given
// twice counts once: the first, as getenv reads it. The list is its own: cleaning it again
// changes nothing.
struct RootsEnvironment {
    std::vector<std::string> entries;   // NAME=value, sorted by name, without kCarriedLog
    std::vector<std::string> lines;     // for the log: the homes replaced, the names (never the values) dropped
    std::optional<std::string> carried; // kCarriedLog's value in given
};
RootsEnvironment CleanEnvironmentForRoot(const char* const* given, RootsList list = RootsList::kProgram);

// Run as root, starts the program again (/proc/self/exe, the same arguments) on the short list
// alone, with the log lines in kCarriedLog, unless envp already is that list: called from the
// executable's pre-initialisation, before any library's initialiser reads a variable. A start
// again that finds the list changed, or that cannot be made, ends the process with a line on
// standard error. Nothing for a process that is not root's.
void StartAgainOnRootsList(char** argv, char** envp, RootsList list = RootsList::kProgram);

// Run as root, makes the process's environment the short list for this code and for every
// program it starts (the same list, without kCarriedLog): the process started on it already
// (StartAgainOnRootsList) changes nothing but takes kCarriedLog out. Called first thing in main.
// Returns the lines for the log, the carried ones first; nothing for a process that is not
// root's.
std::vector<std::string> ResetEnvironmentForRoot();

}  // namespace platform
