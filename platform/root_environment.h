#pragma once
// A run as root keeps nothing of the environment it was given that could make it load, run or
// trust what another user wrote: su, su -m and sudo -E hand over the user's environment whole.
#include <string>
#include <vector>

namespace platform {

// The search path of a root run and of every program it starts.
inline constexpr const char* kRootSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Run as root, makes the process's environment the short list a root run keeps, as sudo's
// env_reset and pkexec do: the user's display and X authority (an absolute path), locale and
// terminal names that name no file, root's own homes (UseRootsOwnHomes), kRootSearchPath, and
// no session bus but root's own (a user's bus admits no other user; without root's own, the
// address is "disabled:", so that no library starts a bus of its own that would outlive the
// run), and no accessibility bridge (NO_AT_BRIDGE=1), which would reach the user's
// accessibility bus. Every program the process starts gets the same list. Called first thing in main,
// before any library or thread reads a variable. Returns the lines for the log: the homes
// replaced, and the names (never the values) of what was dropped; nothing for a process that
// is not root's.
std::vector<std::string> ResetEnvironmentForRoot();

}  // namespace platform
