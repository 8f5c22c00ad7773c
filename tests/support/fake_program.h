#pragma once
// A copy of the fake_proc helper under a chosen name in its own folder, started with that
// folder as working directory and its arguments in "fake_proc.args" there.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace testsupport {

// Copies the helper as folder/name (a copy, so the process table shows that name) and
// writes its arguments beside it. The copy is made under another name and renamed over the
// old one: a process started from the old copy may still be running it (the kernel refuses
// writes to a file being executed), and keeps its own file that way.
inline std::filesystem::path PlaceFakeProgram(const std::filesystem::path& folder, const std::string& name,
                                              const std::vector<std::string>& args = {}) {
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    const auto fresh = folder / (name + ".new");
    std::filesystem::copy_file(ORLUNE_FAKE_PROC, fresh, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(fresh, path);
    std::string text;
    for (const auto& a : args) text += a + "\n";
    WriteText(folder / "fake_proc.args", text);
    return path;
}

class FakeProgram {
  public:
    FakeProgram(const std::filesystem::path& folder, const std::string& name,
                const std::vector<std::string>& args = {})
        : path_(PlaceFakeProgram(folder, name, args)) {}
    bool Start() { return child_.Start(path_.string(), path_.parent_path().string()); }
    int pid() const { return child_.pid(); }
    bool Running() { return child_.Running(); }
    // Ends the program and waits until it is gone from the process table's running ones.
    bool Kill() {
        child_.Terminate();
        return child_.WaitForExit(kWaitLimit);
    }
    platform::ChildProcess& child() { return child_; }

  private:
    std::filesystem::path path_;
    platform::ChildProcess child_;
};

}  // namespace testsupport
