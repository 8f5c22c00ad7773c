#pragma once
// The fake enrollment tool (fake_enroll_tool.cpp) placed as an executable under a chosen path,
// with what the test reads back from it and the request that ends it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace testsupport {

class FakeEnrollTool {
  public:
    // Copies the tool to path and makes its FIFO beside it.
    explicit FakeEnrollTool(const std::filesystem::path& path) : folder_(path.parent_path()) {
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(ORLUNE_FAKE_ENROLL_TOOL, path,
                                   std::filesystem::copy_options::overwrite_existing);
        ::mkfifo((folder_ / "fake_enroll.quit").c_str(), 0600);
    }
    ~FakeEnrollTool() { Quit(); }

    // True once the tool runs, holds the lock and has recorded its arguments.
    bool WaitStarted() {
        return WaitFor([&] { return std::filesystem::exists(folder_ / "fake_enroll.argv"); });
    }
    bool Started() const { return std::filesystem::exists(folder_ / "fake_enroll.argv"); }
    // The arguments after the program's path, as the tool received them.
    std::vector<std::string> Args() const { return Fields(1); }
    int Pid() const {
        const std::vector<std::string> f = Fields(0);
        return f.empty() ? 0 : std::stoi(f[0]);
    }
    // Asks the tool to end (nothing happens when it has already).
    void Quit() {
        const int fd = ::open((folder_ / "fake_enroll.quit").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t n = ::write(fd, "q", 1);
        ::close(fd);
    }

  private:
    std::vector<std::string> Fields(std::size_t from) const {
        const std::string text = ReadText(folder_ / "fake_enroll.argv");
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        if (from > out.size()) return {};
        return std::vector<std::string>(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    }

    std::filesystem::path folder_;
};

}  // namespace testsupport
