// The sanitizers still report our own faults under the lists built into the eye-tracking tests
// (sanitizer_suppressions.cpp), which the child is built with too: the race detector our races
// and lock orders, the leak detector what the runtime allocated for a session we never released.
#include <gtest/gtest.h>

#include "eyetracking/inference.h"
#include "tests/support/planted_race.h"

namespace {

TEST(SanitizerLists, ReportOurFaultsBesideTheListedLibraries) {
    testsupport::Environment env = testsupport::CurrentEnvironment();
    const auto library = eyetracking::DefaultOrtLibraryCandidates().front();
#if defined(__SANITIZE_THREAD__)
    env["TSAN_OPTIONS"] = "halt_on_error=1";
    const auto faults = testsupport::PlantedRaces(library);
#else
    // The runtime keeps no frame pointers: only the slower unwinder reaches our frames through it.
    env["ASAN_OPTIONS"] = "detect_leaks=1:fast_unwind_on_malloc=0";
    const auto faults = testsupport::PlantedLeaks(library);
#endif
    testsupport::ExpectPlantedFaultsReported(ORLUNE_PLANTED_RACE, env, faults);
}

}  // namespace
