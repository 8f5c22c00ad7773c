#pragma once
// Every way the platform layer starts a program, for what must hold of each of them (the root
// rule, what a child gets of ours).
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/process.h"
#include "platform/process_table.h"

namespace testsupport {

// Each way, by name, starting program (a path) as its caller sees that it was started. All but
// "detached" return once the program has ended.
inline const std::map<std::string, std::function<bool(const std::string&)>>& Starters() {
    using namespace std::chrono_literals;
    static const std::map<std::string, std::function<bool(const std::string&)>> starters{
        {"captured",
         [](const std::string& program) { return platform::RunCaptured({program}, 30s).started; }},
        {"dialogue",
         [](const std::string& program) {
             platform::ConsoleDialogue d;
             d.argv = {program};
             d.timeout = 30s;
             return platform::RunConsoleDialogue(d) != platform::DialogueResult::NotStarted;
         }},
        {"started",
         [](const std::string& program) {
             platform::StartedProgram p;
             platform::WaitCancel never;
             const int error = p.Start({program});
             if (error == 0) p.WaitForExit(never);
             return error == 0;
         }},
        {"child",
         [](const std::string& program) {
             platform::ChildProcess p;
             const bool started = p.Start(program, "/");
             if (started) p.WaitForExit(30s);
             return started;
         }},
        {"detached", [](const std::string& program) { return platform::LaunchDetached({program}); }},
    };
    return starters;
}

}  // namespace testsupport
