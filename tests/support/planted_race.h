#pragma once
// Runs the planted faults (tests/support/planted_race.cpp) under a suppression list and expects
// the sanitizer to report each: a list widened over our own code fails these checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct PlantedFault {
    std::vector<std::string> arguments;
    std::string report;     // the start of the sanitizer's report
    std::string our_frame;  // a function of ours that the report must name
};

// The race detector's plants: races and a lock order of ours that run in or beside code of the
// libraries that the lists name.
inline std::vector<PlantedFault> PlantedRaces(const std::filesystem::path& onnxruntime_library) {
    const std::string race = "WARNING: ThreadSanitizer: data race";
    return {{{"glib-callback"}, race, "WriteInGLibCallback"},
            {{"lock-order-glib-callback"},
             "WARNING: ThreadSanitizer: lock-order-inversion",
             "LockSecondThenFirstInGLibCallback"},
            {{"exit-time-destructor"}, race, "ClearedAtExit"},
            {{"bound-output", onnxruntime_library.string()}, race, "PlantRaceOnBoundOutput"}};
}

// The leak detector's plant: what the library allocated for a session of ours that we never
// released.
inline std::vector<PlantedFault> PlantedLeaks(const std::filesystem::path& onnxruntime_library) {
    return {{{"unreleased-session", onnxruntime_library.string()},
             "ERROR: LeakSanitizer: detected memory leaks",
             "PlantUnreleasedSession"}};
}

// env: the child's environment, which names the list unless the child has it built in.
inline void ExpectPlantedFaultsReported(const std::filesystem::path& planted_race, const Environment& env,
                                        const std::vector<PlantedFault>& faults) {
    for (const PlantedFault& fault : faults) {
        SCOPED_TRACE(fault.arguments.front());
        TempDir dir;
        std::vector<std::string> argv{planted_race.string()};
        argv.insert(argv.end(), fault.arguments.begin(), fault.arguments.end());
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv, env, dir.path(), dir.path() / "output.txt"));
        const auto code = child.Wait(std::chrono::seconds(120));
        ASSERT_TRUE(code.has_value());  // ends the check: the child is killed on the way out
        std::ifstream in(dir.path() / "output.txt");
        std::stringstream output;
        output << in.rdbuf();
        const std::string text = output.str();
        EXPECT_NE(*code, 0) << text;
        const auto report = text.find(fault.report);
        EXPECT_TRUE(report != std::string::npos && text.find(fault.our_frame, report) != std::string::npos) << text;
    }
}

}  // namespace testsupport
