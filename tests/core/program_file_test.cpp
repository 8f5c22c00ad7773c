// Whether the file a process runs from was replaced: a copy of a small program runs from a
// scratch folder while the test changes what its path names.
#include "platform/program_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// One way the program's path can change while the copy runs, and whether ProgramFileReplaced
// should then answer true; change gets sleep's path so it can write a fresh copy.
struct Case {
    const char* name;
    // What happens to the program's path (and its folder) while the copy runs.
    std::function<void(const fs::path& program, const fs::path& original)> change;
    bool replaced;
};

// Each case runs a copy of sleep as app/OrluneHID in a scratch folder of its own, so changes such
// as renaming the folder never reach the next case, and compares the path with the running copy's
// /proc image.
TEST(ProgramFileReplaced, OnlyAnotherFileAtThePathCounts) {
    std::string sleep;
    ASSERT_TRUE(platform::FindInPath("sleep", &sleep));
    // The new copy is written under a ".new" name and renamed over the path, so the path names a
    // different file while the copy still runs the old one.
    const auto copy_beside_and_rename = [](const fs::path& program, const fs::path& original) {
        fs::copy_file(original, program.string() + ".new");
        fs::rename(program.string() + ".new", program);
    };
    // Only a different regular file at the path expects true; nothing at the path, a folder there
    // or the same file moved back all expect false.
    const Case cases[] = {
        {"left as it is", [](const fs::path&, const fs::path&) {}, false},
        {"a new file renamed over it, as a package upgrade does", copy_beside_and_rename, true},
        {"removed", [](const fs::path& program, const fs::path&) { fs::remove(program); }, false},
        {"removed, then a new file written at its name",
         [](const fs::path& program, const fs::path& original) {
             fs::remove(program);
             fs::copy_file(original, program);
         },
         true},
        {"moved away and back",
         [](const fs::path& program, const fs::path&) {
             // The same file comes back to the path, so nothing counts as replaced.
             fs::rename(program, program.string() + ".moved");
             fs::rename(program.string() + ".moved", program);
         },
         false},
        {"a folder put at its name",
         [](const fs::path& program, const fs::path&) {
             fs::remove(program);
             fs::create_directory(program);
         },
         false},
        {"its folder renamed away",
         [](const fs::path& program, const fs::path&) {
             fs::rename(program.parent_path(), program.parent_path().string() + "-old");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path program = dir.path() / "app" / "OrluneHID";
        fs::create_directory(program.parent_path());
        fs::copy_file(sleep, program);
        testsupport::ChildProcess copy;
        // The argument 600 keeps sleep running for the whole case.
        ASSERT_TRUE(copy.Start({program.string(), "600"}, testsupport::CurrentEnvironment(), dir.path(),
                               dir.path() / "copy.out"));
        const fs::path image = "/proc/" + std::to_string(copy.pid()) + "/exe";
        // Before any change the image link must name the program's path, or the checks below would
        // compare unrelated files.
        ASSERT_EQ(fs::read_symlink(image), program);
        EXPECT_FALSE(platform::ProgramFileReplaced(program, image)) << "before the change";
        c.change(program, sleep);
        EXPECT_EQ(platform::ProgramFileReplaced(program, image), c.replaced);
    }
}

// With no image given, this process's own executable path and an empty path both answer false.
TEST(ProgramFileReplaced, ThisProcessRunsFromItsOwnFile) {
    EXPECT_FALSE(platform::ProgramFileReplaced(platform::ExecutablePath()));
    EXPECT_FALSE(platform::ProgramFileReplaced({}));
}

}  // namespace
