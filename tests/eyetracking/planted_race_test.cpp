// The race detector still reports our own races under the list built into the eye-tracking
// tests (sanitizer_suppressions.cpp), which the child is built with too.
#include <gtest/gtest.h>

#include "eyetracking/inference.h"
#include "tests/support/planted_race.h"

namespace {

TEST(RaceDetectorList, ReportsARacePlantedInAGLibCallbackOrOnABoundOutputBuffer) {
    testsupport::Environment env = testsupport::CurrentEnvironment();
    env["TSAN_OPTIONS"] = "halt_on_error=1";
    testsupport::ExpectPlantedRacesReported(ORLUNE_PLANTED_RACE, env,
                                            eyetracking::DefaultOrtLibraryCandidates().front());
}

}  // namespace
