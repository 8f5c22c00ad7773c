#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path ExecutablePath();

// Where the files that the program writes live. A copy in a folder that its user owns and can
// write keeps them beside the executable (never one run as root): every home is then empty, so
// that a name joined to it stays relative to the working directory (the executable's folder).
// Any other copy keeps them in the user's XDG folders, each under OrluneHID. What the program
// only reads stays beside the executable in both cases.
struct FileHomes {
    std::filesystem::path config;  // settings
    std::filesystem::path state;   // logs
    std::filesystem::path cache;   // caches
    std::filesystem::path data;    // models, backups and all else it keeps
    bool beside_executable() const { return config.empty(); }
};

// A home that could not be made or written: what it holds ("settings"), where, and why.
struct HomeProblem {
    std::string holds;
    std::filesystem::path folder;
    std::string reason;
};

// Whether this process (its effective user) may make files in folder.
bool CanWriteFolder(const std::filesystem::path& folder);

// The homes in the user's XDG folders ($XDG_CONFIG_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME,
// $XDG_DATA_HOME, each with its XDG base-directory default under HOME when unset or relative),
// made (0700) as needed. A home that cannot be made or written is still named (its writes then
// fail and say so) and is added to problems.
FileHomes UserFileHomes(std::vector<HomeProblem>* problems);
// The homes of a program whose executable lies in folder: beside it when folder belongs to
// this process's user (not root), it may write there and every write can reach it (the rule of
// files.h), else UserFileHomes.
FileHomes DecideFileHomes(const std::filesystem::path& folder, std::vector<HomeProblem>* problems);

// Run as root, makes HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR and TMPDIR of environment (name to value) name root's own folders wherever
// they name a relative path or a folder that is not root's all the way (a user's environment
// kept by su or sudo -E): HOME becomes uid 0's home from the password database, an XDG home its
// default under it, the runtime folder root's fallback one (unset without one), TMPDIR unset.
// Part of the environment a root run starts on (root_environment.h). Returns a line for the
// log per variable changed; nothing for a process that is not root's.
std::vector<std::string> UseRootsOwnHomes(std::map<std::string, std::string>& environment);

// The homes of this process: set once at start, before any other thread runs; until then
// every home is beside the executable.
const FileHomes& ProgramFileHomes();
void SetProgramFileHomes(FileHomes homes);

}  // namespace platform
