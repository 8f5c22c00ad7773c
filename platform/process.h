#pragma once
// Starting other programs: always an argv vector, never a shell.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/stop_event.h"

namespace platform {

struct CaptureResult {
    bool started = false;    // the program was found and started
    bool timed_out = false;  // killed (with its process group) when the time bound ran out
    int exit_code = -1;      // -1 when not started or ended by a signal
    int pid = 0;
    std::string output;  // standard output and standard error, as they came
};

// Runs argv[0] (searched in PATH) with stdout and stderr on one pipe and stdin inherited,
// no other descriptor inherited and LD_PRELOAD removed. Returns once the program has ended
// (or was killed at the time bound); the child is always reaped. Chunks are cut at their
// first NUL byte, as the tools' output is text.
CaptureResult RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

struct CaptureOptions {
    std::chrono::milliseconds timeout{60000};
    // Folders put in front of the child's LD_LIBRARY_PATH (the way a vendor's launch script
    // runs its tools).
    std::vector<std::string> library_path;
    // stdin from /dev/null, so a tool that asks for input ends at once instead of waiting.
    bool null_stdin = false;
    // Once this reads true the program is ended as at the time bound (shutdown).
    const std::atomic<bool>* cancel = nullptr;
    // Output past this many bytes is read and dropped, so a flooding program cannot exhaust memory.
    std::size_t max_output = std::size_t{1} << 20;
};
CaptureResult RunCaptured(const std::vector<std::string>& argv, const CaptureOptions& options);

// Starts argv[0] (searched in PATH) in a session of its own and does not wait for it.
// False when the program is not found or cannot be started.
bool LaunchDetached(const std::vector<std::string>& argv);

// Set once to make every StartedProgram::WaitForExit that watches it give up (an eventfd).
class WaitCancel {
  public:
    WaitCancel();
    WaitCancel(const WaitCancel&) = delete;
    WaitCancel& operator=(const WaitCancel&) = delete;
    void Set();
    // Clears a Set, for waits begun afterwards.
    void Reset();
    int fd() const { return fd_.get(); }

  private:
    OwnedFd fd_;
};

// A program we start and wait for on a thread of our own: argv[0] is its path (an absolute
// one is not searched), the rest its arguments as they stand; no descriptor beyond 0-2 and
// no LD_PRELOAD reach it. It runs in a process group of its own.
class StartedProgram {
  public:
    StartedProgram() = default;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    // A program that still runs is left running.
    ~StartedProgram() = default;

    // 0 once started, else the errno of the failure (an exec failure included).
    int Start(const std::vector<std::string>& argv);
    int pid() const { return pid_; }
    // Blocks until the program has ended (true; it is reaped) or cancel is set (false; it
    // runs on, unreaped, and nobody waits for it any more).
    bool WaitForExit(const WaitCancel& cancel);

  private:
    int pid_ = 0;
    OwnedFd pidfd_;
};

// True when name (without a slash) is an executable file in PATH, or a path to one.
bool FindInPath(const std::string& name, std::string* resolved = nullptr);

// From this call on, a process that runs as root starts a program (by any function of platform)
// only when nobody but root could have changed its real path (OthersThanRootCouldChange,
// path_trust.h). A program found in PATH counts the same. A refused one is not started, and tell
// hears which and why, once per path.
void StartOnlyRootsProgramsAsRoot(std::function<void(const std::string& notice)> tell);

// Whether program (a path, or a name looked up in PATH) may be started by the rule above; when
// it may, resolved receives the path to start: under the rule its real path, which nobody else
// can change between this check and the start.
bool MayStart(const std::string& program, std::string* resolved = nullptr);

// Every line of a console dialogue ends so: the tools read their input the Windows way.
inline constexpr const char* kConsoleLineEnd = "\r\n";

// One dialogue with a console tool on its standard input.
struct ConsoleDialogue {
    std::vector<std::string> argv;  // argv[0]: the tool's path, run as it is (no PATH search)
    std::vector<std::string> library_path;  // folders put in front of the tool's LD_LIBRARY_PATH
    std::string working_directory;          // the tool's; empty: this process's
    std::vector<std::string> lines;  // written first, each ended by kConsoleLineEnd
    std::string closing_line = "exit";  // written once the tool has answered
    std::chrono::milliseconds timeout{120000};  // for the whole dialogue
    const StopEvent* stop = nullptr;            // raised: the tool is ended at once
    // Set: receives the start of what the tool wrote (at most kDialogueOutputKept bytes), the
    // rest being read and dropped, for a failure's log line.
    std::string* output = nullptr;
};
inline constexpr std::size_t kDialogueOutputKept = 4096;

enum class DialogueResult {
    Completed,   // the tool answered, took the closing line and ended
    NotStarted,  // no pipes, no such program, or a line holding a line break
    Failed,      // the tool ended (or closed its output) before answering or before the closing line
    TimedOut,    // the bound ran out
    Stopped,     // the stop event was raised
};

// Starts the tool with its input and output on pipes (standard error to /dev/null, its own
// process group, no other descriptor, LD_PRELOAD removed), writes the lines, waits for its
// first output, writes the closing line and waits for its end, reading and discarding its
// output all along so that a chatty tool never blocks. Whatever the result, the tool's
// process group is ended and the tool reaped before this returns.
DialogueResult RunConsoleDialogue(const ConsoleDialogue& dialogue);

// Sets a variable for the libraries of this process alone: the programs it starts get the
// value the process was started with, or none when it had none. Only while the process has one
// thread: another thread's getenv may read the table as it changes.
bool SetProcessOnlyEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace platform
