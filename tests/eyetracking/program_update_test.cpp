// A running copy whose program folder a package upgrade replaced: eye tracking started then
// loads nothing from that folder (the new version's libraries) and says that the utility needs
// a restart, in the language in use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "core/run_state.h"
#include "core/texts.h"
#include "eyetracking/camera.h"
#include "eyetracking/opencv_windows.h"
#include "eyetracking/runtime.h"
#include "platform/dynamic_library.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/fake_capture.h"
#include "tests/support/onnx_model_writer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace eyetracking;

// The lines of this process's memory map that name a file below folder.
std::vector<std::string> MappedFrom(const fs::path& folder) {
    std::vector<std::string> lines;
    std::istringstream maps(testsupport::ReadText("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);)
        if (line.find(folder.string() + "/") != std::string::npos) lines.push_back(line);
    return lines;
}

// dpkg's way: the new file unpacked beside the old one, then renamed over it.
void RenameOver(const fs::path& file, const fs::path& new_contents) {
    const fs::path unpacked = file.string() + ".dpkg-new";
    fs::copy_file(new_contents, unpacked);
    fs::rename(unpacked, file);
}

struct Case {
    const char* name;
    bool upgraded;  // the program file and the capture plug-in renamed over while the copy runs
    std::int32_t language;
};

TEST(ProgramUpdate, AnUpgradedFolderLoadsNothingAndEyeTrackingSaysItNeedsARestart) {
    const Case cases[] = {
        {"left as it is", false, 1},
        {"the program file and a plug-in renamed over, as dpkg does", true, 1},
        {"the same, in Japanese", true, 2},
    };
    testsupport::ScopedEnv env;
    env.Set("FAKE_ORT_MODE", "noapi");  // the stand-in engine loads, then offers no API
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLanguage(c.language);
        ettest::WorkDir work;
        // The program's folder as the package lays it out, with a stand-in for the program file
        // that the guard follows the way it follows the running image: through a descriptor
        // that keeps the file this copy started from.
        const fs::path app = work.path() / "app";
        const fs::path program = app / "OrluneHID";
        const fs::path capture = app / "dependencies/opencv/libOrluneCapture.so";
        const fs::path windows = app / "dependencies/opencv/libOrluneWindows.so";
        const fs::path ort = app / "dependencies/onnxruntime/libonnxruntime.so.1";
        fs::create_directories(capture.parent_path());
        fs::create_directories(ort.parent_path());
        testsupport::WriteText(program, "the version that runs");
        fs::copy_file(ORLUNE_CAPTURE_LIBRARY, capture);
        fs::copy_file(DefaultWindowLibrary(), windows);
        fs::copy_file(ORLUNE_FAKE_ORT, ort);
        const int image = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(image, 0);
        platform::GuardProgramFolder(program, "/proc/self/fd/" + std::to_string(image));

        if (c.upgraded) {
            testsupport::WriteText(work.path() / "new-program", "the new version");
            RenameOver(program, work.path() / "new-program");
            RenameOver(capture, ORLUNE_CAPTURE_LIBRARY);
        }

        // Eye tracking starts: the camera is there, a model is chosen.
        UI_Run_State state;
        state.et_require_steamvr_presence = false;
        state.et_enabled = true;
        state.model_path = "models/probe.model";
        ettest::WriteModelFile(state.model_path, onnxtest::ProbeModel());
        testsupport::AddVideoDevice(work.path() / "sys", 63, "Ocivex Eye Camera");  // no /dev/video63
        RuntimeEnvironment environment;
        environment.state = &state;
        environment.make_capture = [capture] { return MakeOpenCvCapture(capture); };
        environment.sysfs_root = work.path() / "sys";
        environment.ort_libraries = {ort, kOrtLibraryName};
        environment.memmap_name = "OrluneTestUpdate." + std::to_string(::getpid());
        environment.timings.camera = {std::chrono::milliseconds(1), std::chrono::milliseconds(10)};
        EyeTrackingRuntimeControl control;
        UpdateConfig(state);
        ASSERT_TRUE(StartRuntime(control, [&](EyeTrackingRuntimeControl* ctl) { RunLoop(ctl, environment); }));
        std::string error;
        const OpenCvWindowCalls* viewer = LoadOpenCvWindowCalls(windows, error);

        if (c.upgraded) {
            const std::string text = (c.language == 2 ? JapanesePhrases() : EnglishPhrases())[static_cast<std::size_t>(
                Phrase::UpdateNeedsRestart)];
            EXPECT_TRUE(testsupport::WaitFor([&] { return LastError(control) == text; })) << LastError(control);
            EXPECT_EQ(viewer, nullptr);
            EXPECT_NE(error.find("updated"), std::string::npos) << error;
            EXPECT_TRUE(platform::ProgramFolderRefusedALoad());
            const std::vector<std::string> texts = ettest::LogTexts();
            EXPECT_GE(ettest::CountPrefix(texts, "LoadOrt failed: the program was updated"), 1) << "said, and why";
            EXPECT_EQ(ettest::CountPrefix(texts, "The utility was updated while it ran"), 1);
            EXPECT_GE(ettest::CountPrefix(texts, "CameraManager: Capture library could not be loaded: the program was "
                                                 "updated"),
                      1);
        } else {
            // The same start maps the folder's libraries: what the upgraded rows do not see is not there.
            EXPECT_TRUE(testsupport::WaitFor([&] {
                const std::vector<std::string> mapped = MappedFrom(app);
                const auto has = [&](const fs::path& file) {
                    for (const std::string& line : mapped)
                        if (line.find(file.string()) != std::string::npos) return true;
                    return false;
                };
                return has(capture) && has(ort) && has(windows);
            }));
            EXPECT_NE(viewer, nullptr) << error;
            EXPECT_EQ(LastError(control), "");
            EXPECT_FALSE(platform::ProgramFolderRefusedALoad());
        }
        StopAndJoinRuntime(control);
        if (c.upgraded) {
            const std::vector<std::string> mapped = MappedFrom(app);
            EXPECT_TRUE(mapped.empty()) << mapped.front();
        }
        platform::GuardProgramFolder({});
        ::close(image);
    }
    SetLanguage(1);
}

// What the guard counts as the program's folder: the folder of the program file and all below
// it, reached as written or through a link; a bare name is the loader's own search.
TEST(ProgramUpdate, TheFolderIsClosedAsWrittenAndWhereLinksLead) {
    ettest::WorkDir work;
    const fs::path app = work.path() / "app";
    const fs::path program = app / "OrluneHID";
    fs::create_directories(app / "dependencies/opencv");
    fs::create_directories(work.path() / "elsewhere");
    testsupport::WriteText(program, "the version that runs");
    fs::copy_file(ORLUNE_FAKE_ORT, app / "dependencies/opencv/libplugin.so");
    fs::copy_file(ORLUNE_FAKE_ORT, work.path() / "elsewhere/libother.so");
    fs::copy_file(ORLUNE_FAKE_ORT, work.path() / "app-sibling.so");
    fs::create_symlink(app / "dependencies/opencv/libplugin.so", work.path() / "elsewhere/link-into-app.so");
    fs::create_directory_symlink(app, work.path() / "app-link");
    const int image = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    platform::GuardProgramFolder(program, "/proc/self/fd/" + std::to_string(image));
    testsupport::WriteText(work.path() / "new-program", "the new version");
    RenameOver(program, work.path() / "new-program");

    struct Row {
        const char* name;
        fs::path library;
        bool refused;
    } rows[] = {
        {"in a folder below the program's", app / "dependencies/opencv/libplugin.so", true},
        {"written with a detour", app / "dependencies/../dependencies/opencv/libplugin.so", true},
        {"relative to the working folder", "app/dependencies/opencv/libplugin.so", true},
        {"a link elsewhere that leads into it", work.path() / "elsewhere/link-into-app.so", true},
        {"through a link to the folder", work.path() / "app-link/dependencies/opencv/libplugin.so", true},
        {"a missing file in it", app / "libmissing.so", true},
        {"outside it", work.path() / "elsewhere/libother.so", false},
        {"beside it, sharing the start of its name", work.path() / "app-sibling.so", false},
        {"a bare name", "libz.so.1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::DynamicLibrary library;
        std::string error;
        EXPECT_EQ(library.Open(row.library, &error), !row.refused) << error;
        EXPECT_EQ(library.refused_for_update(), row.refused);
    }
    EXPECT_TRUE(platform::ProgramFolderRefusedALoad());

    // A guard set anew starts afresh; without one, the folder is open.
    platform::GuardProgramFolder({});
    EXPECT_FALSE(platform::ProgramFolderRefusedALoad());
    platform::DynamicLibrary library;
    EXPECT_TRUE(library.Open(app / "dependencies/opencv/libplugin.so"));
    ::close(image);
}

}  // namespace
