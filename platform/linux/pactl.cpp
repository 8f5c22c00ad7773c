#include "platform/pactl.h"

#include "platform/process.h"

namespace platform {

PactlResult RunPactl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    PactlResult result;
    std::string pactl;
    if (!FindInPath("pactl", &pactl)) {
        result.failure = "pactl is not installed";
        return result;
    }
    // env starts it in turn: the rule's check is this one.
    if (!MayStart(pactl, &pactl)) {
        result.failure = "pactl was not started: another user could change it";
        return result;
    }
    // env sets the one variable for the child; ours stays untouched.
    std::vector<std::string> argv{"env", "LC_ALL=C", pactl};
    argv.insert(argv.end(), args.begin(), args.end());
    CaptureOptions options;
    options.timeout = timeout;
    options.null_stdin = true;
    options.max_output = 4u << 20;  // a source list of a busy sound server stays far below this
    const CaptureResult run = RunCaptured(argv, options);
    result.output = run.output;
    if (!run.started) {
        result.failure = "pactl could not be started";
    } else if (run.timed_out) {
        result.failure = "pactl did not answer in time";
    } else if (run.exit_code != 0) {
        // pactl's own reason, such as "Connection failure: Connection refused" without a server.
        const std::string first_line = run.output.substr(0, run.output.find('\n'));
        result.failure = "pactl exited with " + std::to_string(run.exit_code) +
                         (first_line.empty() ? std::string() : ": " + first_line);
    } else {
        result.ok = true;
    }
    return result;
}

}  // namespace platform
