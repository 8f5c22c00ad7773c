#pragma once
// What the tests make of a run of the real program, and of the planted faults that stand in for
// it: a GLib warning ends it (or, in a root run, which starts again on root's short list without
// G_DEBUG, fails the test from its output), leaks are checked at its end, and a sanitizer's
// report in its output fails the test whatever status it ended with.
#include <regex>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/gl_driver.h"

namespace testsupport {

// A GLib CRITICAL or WARNING in the program (fatal-warnings covers both) ends it at once, and
// with it the test, instead of one line in its output that nobody reads.
inline void MakeGLibWarningsFatal(Environment& env) { env["G_DEBUG"] = "fatal-warnings"; }

// Leak checking stays on in the runs (as the suite set it), under list (the libraries' own
// allocations kept for the process's life). The GL driver (gl_driver, see gl_driver.h) is
// loaded with the program, behind the address sanitizer's runtime, which must come first: the
// program letting go of the driver then leaves it loaded, and the driver's heap reachable.
inline void CheckLeaksInRuns(Environment& env, const std::string& list, const std::string& gl_driver) {
    env["LSAN_OPTIONS"] = env["LSAN_OPTIONS"] + (env["LSAN_OPTIONS"].empty() ? "" : ":") + "suppressions=" + list;
    const std::string runtime = LoadedLibrary("libasan.so");
    if (runtime.empty() || gl_driver.empty()) return;
    std::string& preload = env["LD_PRELOAD"];
    preload = runtime + " " + gl_driver + (preload.empty() ? "" : " ") + preload;
}

// The line of output that holds the first match of pattern, empty when there is none.
inline std::string LineMatching(const std::string& output, const std::regex& pattern) {
    std::smatch found;
    if (!std::regex_search(output, found, pattern)) return {};
    const size_t start = output.rfind('\n', static_cast<size_t>(found.position(0)));
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    return output.substr(begin, output.find('\n', begin) - begin);
}

// The first line of a sanitizer's report in a process's output (the address, leak, thread and
// undefined-behaviour checkers), empty when there is none.
inline std::string SanitizerReport(const std::string& output) {
    static const std::regex report(R"((ERROR|WARNING): [A-Za-z]+Sanitizer:|: runtime error: )");
    return LineMatching(output, report);
}

// The first line of a GLib CRITICAL or WARNING in a process's output, empty when there is none.
inline std::string GLibWarning(const std::string& output) {
    static const std::regex warning(R"((CRITICAL|WARNING) \*\*: )");
    return LineMatching(output, warning);
}

}  // namespace testsupport
