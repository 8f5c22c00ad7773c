// The checks around the program's runs and the GL tests catch faults of our own, each planted
// in a child process (tests/support/planted_fault.cpp) that ends as its clean counterpart would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::ProgramAsUser;

struct PlantRun {
    int code = 0;  // -1: ended by a signal
    std::string output;
};

PlantRun RunPlant(const std::string& mode, const testsupport::Environment& env) {
    testsupport::TempDir dir;
    testsupport::ChildProcess child;
    PlantRun run;
    EXPECT_TRUE(child.Start({ORLUNE_PLANTED_FAULT, mode}, env, dir.path(), dir.path() / "output.txt"));
    const auto code = child.Wait(std::chrono::seconds(120));
    EXPECT_TRUE(code.has_value()) << mode << " did not end";
    run.code = code.value_or(-1);
    run.output = testsupport::ReadText(dir.path() / "output.txt");
    return run;
}

// The environment of the program's runs (the GLib warnings made fatal), as the program tests
// give it.
testsupport::Environment ProgramRunEnvironment() {
    testsupport::Environment env = testsupport::CurrentEnvironment();
    testsupport::MakeGLibWarningsFatal(env);
    return env;
}

TEST(PlantedFaults, AMisspeltPropertyEndsAProgramRun) {
    const PlantRun run = RunPlant("misspelt-property", ProgramRunEnvironment());
    EXPECT_NE(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("enbled"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("label set"), std::string::npos) << "ran on past the warning:\n" << run.output;
}

// A root run starts again on root's short list, without G_DEBUG: it runs on past the warning,
// which its output shows.
TEST(PlantedFaults, AMisspeltPropertyShowsInTheOutputOfARunWithoutFatalWarnings) {
    testsupport::Environment env = testsupport::CurrentEnvironment();
    env.erase("G_DEBUG");
    const PlantRun run = RunPlant("misspelt-property", env);
    EXPECT_NE(testsupport::GLibWarning(run.output).find("enbled"), std::string::npos) << run.output;
}

// A GLib warning ends a run as the user (a root run's, on root's short list, fails the test from
// its output): here a misspelt property planted in a program of ours, run with the environment
// that the program gets.
TEST_F(ProgramAsUser, AGLibWarningEndsARunAsTheUser) {
    const std::filesystem::path plant = app / "planted_fault";
    std::filesystem::copy_file(ORLUNE_PLANTED_FAULT, plant);
    ChildProcess run;
    ASSERT_TRUE(run.Start({"setpriv", "--pdeathsig", "KILL", "--reuid=65534", "--regid=65534", "--clear-groups",
                           plant.string(), "misspelt-property"},
                          env, root.path() / "cwd", root.path() / "plant.out"));
    const auto code = run.Wait(60s);
    ASSERT_TRUE(code.has_value());
    const std::string output = ReadText(root.path() / "plant.out");
    std::filesystem::remove(root.path() / "plant.out");  // its warning is the point
    EXPECT_NE(*code, 0) << output;
    EXPECT_NE(output.find("enbled"), std::string::npos) << output;
    EXPECT_EQ(output.find("label set"), std::string::npos) << "ran on past the warning:\n" << output;
}

#if defined(__SANITIZE_ADDRESS__)

// The report each check finds in a run's output, and the function of ours that it names.
TEST(PlantedFaults, AProgramRunsOutputShowsALeakOrAnOverflowOfOursWhateverItsStatus) {
    const struct {
        const char* mode;
        const char* our_frame;
    } plants[] = {{"leak-in-main", "PlantLeakInMain"},
                  {"heap-overflow-without-display", "PlantHeapOverflowWithoutADisplay"}};
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.mode);
        const PlantRun run = RunPlant(plant.mode, ProgramRunEnvironment());
        const std::string report = testsupport::SanitizerReport(run.output);
        EXPECT_NE(report, "") << run.output;
        const size_t at = run.output.find(report);
        EXPECT_NE(run.output.find(plant.our_frame, at), std::string::npos) << run.output;
    }
}

// Under this suite's leak list, with the driver kept loaded as the GL tests keep it: the
// driver's own allocations pass, a copy of the pixels that an upload of ours loses does not.
TEST(PlantedFaults, AGlUploadShowsALeakOfOursAndNotTheDriversOwn) {
    const testsupport::Environment env = testsupport::CurrentEnvironment();
    const PlantRun clean = RunPlant("gl-upload", env);
    EXPECT_EQ(clean.code, 0) << clean.output;
    EXPECT_EQ(testsupport::SanitizerReport(clean.output), "") << clean.output;

    const PlantRun leaking = RunPlant("gl-upload-losing-a-copy", env);
    EXPECT_NE(leaking.code, 0) << leaking.output;
    const std::string report = testsupport::SanitizerReport(leaking.output);
    EXPECT_NE(report.find("LeakSanitizer"), std::string::npos) << leaking.output;
    EXPECT_NE(leaking.output.find("UploadLosingACopy"), std::string::npos) << leaking.output;
}

#endif

}  // namespace
