#pragma once
// The fake pactl (tests/support/fake_pactl) in a folder of its own put first on PATH for the
// life of the object, with the source list it answers and the calls it recorded.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class FakePactl {
  public:
    FakePactl() {
        std::filesystem::create_directories(bin());
        std::filesystem::copy_file(ORLUNE_FAKE_PACTL, bin() / "pactl");
        const char* path = std::getenv("PATH");
        env_.Set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // The answer to "list sources"; without one the fake finds no sound server.
    void SetSources(const std::string& json) { WriteText(bin() / "sources.json", json); }
    void SetSourcesFromFile(const std::filesystem::path& file) { SetSources(ReadText(file)); }
    void NoServer() { std::filesystem::remove(bin() / "sources.json"); }
    void FailSetVolume() { WriteText(bin() / "set.fails", ""); }
    // "list sources" fails with this reason.
    void FailList(const std::string& reason) { WriteText(bin() / "list.fails", reason); }
    // No pactl anywhere on PATH.
    void Uninstall() { env_.Set("PATH", (dir_.path() / "empty").string()); }

    // One line per call: "LC_ALL=<value> [arg] [arg]...".
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        std::istringstream in(ReadText(bin() / "calls.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

  private:
    std::filesystem::path bin() const { return dir_.path() / "bin"; }

    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace testsupport
