// The race detector still reports our own races and lock orders under the list that the
// program's tests and their child processes run with (tests/support/tsan.supp).
#include <gtest/gtest.h>

#include <filesystem>

#include "eyetracking/inference.h"
#include "tests/support/planted_race.h"

namespace {

TEST(RaceDetectorList, ReportsOurRacesAndLockOrdersBesideTheListedLibraries) {
    testsupport::Environment env = testsupport::CurrentEnvironment();
    env["TSAN_OPTIONS"] = std::string("halt_on_error=1:suppressions=") + ORLUNE_TSAN_SUPPRESSIONS;
    // The program's own copy of the runtime, which it loads from beside itself.
    const auto library = std::filesystem::path(ORLUNE_EXECUTABLE).parent_path() / "dependencies" / "onnxruntime" /
                         eyetracking::DefaultOrtLibraryCandidates().back();
    testsupport::ExpectPlantedFaultsReported(ORLUNE_PLANTED_RACE, env, testsupport::PlantedRaces(library));
}

}  // namespace
