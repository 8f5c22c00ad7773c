#pragma once
// Starting a program with this backend's hygiene, for the backend's own files.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Where a started program's standard streams go; -1 leaves one inherited.
struct SpawnIo {
    int in_fd = -1;
    bool null_stdin = false;  // stdin from /dev/null (when in_fd is not given)
    int out_fd = -1;          // standard output, and standard error unless err_to_null or err_inherited
    bool err_to_null = false;
    bool err_inherited = false;
    bool search_path = true;                // argv[0] looked up in PATH
    std::vector<std::string> library_path;  // put in front of LD_LIBRARY_PATH
    std::string working_directory;          // the child's; empty: this process's
};

// The program that the rule of MayStart checks for given, started in working_directory (empty:
// this process's): a relative name is found after the change of folder, as posix_spawn finds it.
std::string ProgramToCheck(const std::string& given, const std::string& working_directory);

// Spawns with every other descriptor closed, the environment of ChildEnvironment, default
// signal handling and mask, in a process group of its own; returns the pid or -1 (errno set).
pid_t Spawn(const std::vector<std::string>& argv, const SpawnIo& io);

}  // namespace platform
