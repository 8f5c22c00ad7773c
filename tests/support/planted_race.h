#pragma once
// Runs the planted races (tests/support/planted_race.cpp) under a suppression list and expects
// the race detector to report each: a list widened over our own code fails these checks.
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

struct PlantedRace {
    std::vector<std::string> arguments;
    std::string our_frame;  // a function of ours that the report must name
};

inline std::vector<PlantedRace> PlantedRaces(const std::filesystem::path& onnxruntime_library) {
    return {{{"glib-callback"}, "WriteInGLibCallback"},
            {{"bound-output", onnxruntime_library.string()}, "PlantRaceOnBoundOutput"}};
}

// env: the child's environment, which names the list unless the child has it built in.
inline void ExpectPlantedRacesReported(const std::filesystem::path& planted_race, const Environment& env,
                                       const std::filesystem::path& onnxruntime_library) {
    for (const PlantedRace& race : PlantedRaces(onnxruntime_library)) {
        SCOPED_TRACE(race.arguments.front());
        TempDir dir;
        std::vector<std::string> argv{planted_race.string()};
        argv.insert(argv.end(), race.arguments.begin(), race.arguments.end());
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv, env, dir.path(), dir.path() / "output.txt"));
        const auto code = child.Wait(std::chrono::seconds(120));
        ASSERT_TRUE(code.has_value());  // ends the check: the child is killed on the way out
        std::ifstream in(dir.path() / "output.txt");
        std::stringstream output;
        output << in.rdbuf();
        const std::string text = output.str();
        EXPECT_NE(*code, 0) << text;
        const auto report = text.find("WARNING: ThreadSanitizer: data race");
        EXPECT_TRUE(report != std::string::npos && text.find(race.our_frame, report) != std::string::npos) << text;
    }
}

}  // namespace testsupport
