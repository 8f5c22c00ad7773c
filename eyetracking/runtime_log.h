#pragma once
// The eye-tracking runtime's own log, its millisecond clock and the guards with which the
// runtime calls steps that a driver, the capture library, ONNX Runtime or an output could
// bring down: such a step then costs one frame, not the runtime.
//
// There are no structured exceptions here: a guard catches every C++ exception; a processor
// fault (SIGSEGV and the like) still ends the process, after the fatal-signal logger has
// written its line into the runtime log.
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

namespace eyetracking {

inline constexpr const char* kRuntimeLogFile = "eyetracking_runtime.log";

// Truncates the runtime log in the logs' home (creating it). Silent on failure and
// while the open-file dialog is shown.
void ResetLog();
// Appends "MM-DD HH:MM:SS | text" in local time, the text escaped as LogEscaped does (one
// line, whatever it holds). Lines of different threads never mix;
// a line that cannot be written is lost without a word.
void LogLine(std::string_view text);
// The line as LogLine writes it, without the newline.
std::string FormatLogLine(const std::tm& local, const std::string& text);

// Milliseconds of the steady clock since the first call in the process.
double NowMs();

// The exception logger, registered while a RunLoop runs: thrown exceptions that reach a
// guard are logged twice per process at most, then one summary line; fatal signals are
// logged every time (by the platform's signal handler).
void RegisterSehLogger();
void UnregisterSehLogger();
// Counts one thrown exception and writes its line as the rule above says (when registered).
void LogThrownException();

// Runs op; false (with *fault set) when an exception interrupted it, true otherwise.
// Results leave op through what it captures. Nothing of op is undone or logged here beyond
// the exception logger's line: the caller writes its own.
template <class Op>
bool SehGuard(bool* fault, Op&& op) {
    if (fault) *fault = false;
    try {
        op();
    } catch (...) {
        LogThrownException();
        if (fault) *fault = true;
        return false;
    }
    return true;
}

}  // namespace eyetracking
