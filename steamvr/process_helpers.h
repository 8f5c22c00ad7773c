#pragma once
// Process and window operations that the SteamVR watcher and the application lists share.
#include <string>
#include <vector>

// Lower case (ASCII, as towlower does in the C locale); a trailing ".exe" is cut from a text
// longer than 4 characters.
std::string NormalizeProcessName(const std::string& name);

// The ids, in ascending order, of every process one of whose names normalizes to the
// normalized name; empty when the process table cannot be read.
std::vector<int> FindProcessIds(const std::string& name);

// Asks every visible top-level window of the process to close, without waiting; true when
// at least one request went out.
bool PostCloseToPidWindows(int pid);

// The running executable's folder; "." when it cannot be read.
std::string GetExeDirectory();
