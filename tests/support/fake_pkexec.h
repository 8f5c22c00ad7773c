#pragma once
// A pkexec of the test's own, in a folder to put first in PATH: it records its arguments and
// the ids of its processes, then answers as told. kNeverAnswers is a user who leaves the
// authentication dialog open: it waits on a child of its own, so that ending pkexec must end
// its whole process group.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class FakePkexec {
  public:
    static constexpr const char* kNeverAnswers = "sleep 600 &\necho $! >> \"$PIDS\"\nwait";

    // The folder is made open to everyone, for a program run as another user.
    explicit FakePkexec(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::all);
    }

    // then: shell text run after the records are written ("exit 126", kNeverAnswers, ...).
    void Answer(const std::string& then) const {
        std::filesystem::remove(Record());
        std::filesystem::remove(PidFile());
        WriteText(Program(), "#!/bin/sh\nPIDS='" + PidFile().string() + "'\necho $$ >> \"$PIDS\"\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                 Record().string() + ".tmp'\nmv '" + Record().string() + ".tmp' '" + Record().string() +
                                 "'\n" + then + "\n");
        std::filesystem::permissions(Program(), std::filesystem::perms::all);
    }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path Program() const { return folder_ / "pkexec"; }
    // Its arguments, one a line; written once it runs.
    std::filesystem::path Record() const { return folder_ / "pkexec-args"; }
    bool Started() const { return std::filesystem::exists(Record()); }
    // Started, and (kNeverAnswers) waiting on its child.
    bool Waiting() const { return Started() && Pids().size() >= 2; }

    // pkexec's own id, then those of the children it started.
    std::vector<int> Pids() const {
        std::vector<int> ids;
        std::istringstream in(ReadText(PidFile()));
        for (int id; in >> id;) ids.push_back(id);
        return ids;
    }
    // Every process it recorded has ended (a zombie left to init has ended too).
    bool AllEnded() const {
        for (const int id : Pids()) {
            if (::kill(id, 0) != 0) continue;
            std::istringstream stat(ReadText("/proc/" + std::to_string(id) + "/stat"));
            std::string pid, name, state;
            stat >> pid >> name >> state;
            if (state != "Z" && !state.empty()) return false;
        }
        return true;
    }

  private:
    std::filesystem::path PidFile() const { return folder_ / "pkexec-pids"; }

    std::filesystem::path folder_;
};

}  // namespace testsupport
