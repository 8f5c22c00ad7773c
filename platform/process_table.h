#pragma once
// The process table and processes that are not our children: a snapshot of the running
// processes with the names each is known by, and a handle that waits for or ends one.
#include <chrono>
#include <string>
#include <vector>

#include "platform/owned_fd.h"

namespace platform {

struct ProcessInfo {
    int pid = 0;
    // The executable's file name as the process shows it: argv[0]'s or the executable's
    // base name when the kernel's short name is a prefix of it, else the short name.
    std::string name;
    // Every name the process goes by: the kernel's short name (cut to 15 characters), the
    // executable's base name and argv[0]'s base name ('/' and '\' both separate; a game
    // under a Windows compatibility layer shows "C:\...\Game.exe" there). Empty ones left out.
    std::vector<std::string> names;
};

// The live processes in ascending id order, zombies left out; false when /proc cannot be read.
bool ListProcesses(std::vector<ProcessInfo>& out);

// A process held by a pidfd, so its id cannot be reused while we wait for it or end it.
class ProcessHandle {
  public:
    ProcessHandle() = default;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() { Close(); }

    bool Open(int pid);
    void Close();
    // True once the process has ended (at once when it already has).
    bool WaitForExit(std::chrono::milliseconds limit);
    // SIGKILL; false when the signal could not be sent.
    bool Terminate();

  private:
    OwnedFd fd_;
};

// A program we start and own: argv is its path alone, its folder given, no descriptor beyond
// 0-2 inherited, LD_PRELOAD removed from the inherited environment. Always reaped.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends and reaps a child that still runs.
    ~ChildProcess();

    // error receives the errno of a failed start.
    bool Start(const std::string& program, const std::string& working_directory, int* error = nullptr);
    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Tests without waiting; a child that has ended is reaped here.
    bool Running();
    bool Terminate();
    bool WaitForExit(std::chrono::milliseconds limit);
    // Forgets the child, reaping it when it has ended (one that still runs is left alone).
    void Release();

  private:
    int pid_ = 0;
};

}  // namespace platform

namespace platform {

// This process's id.
int CurrentProcessId();

}  // namespace platform
