#pragma once
// Shared pieces of the eye-tracking tests: a temporary working directory per test (the
// runtime log, models and frustum files are relative to it) and the log's texts.
#include <sstream>
#include <string>
#include <vector>

#include "eyetracking/runtime_log.h"
#include "tests/support/temp_dir.h"

namespace ettest {

// The texts of the runtime log's lines (after "MM-DD HH:MM:SS | ").
inline std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    std::istringstream in(testsupport::ReadText(eyetracking::kRuntimeLogFile));
    for (std::string line; std::getline(in, line);) {
        const auto bar = line.find(" | ");
        texts.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
    }
    return texts;
}

inline int CountPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    for (const auto& t : texts)
        if (t.rfind(prefix, 0) == 0) ++n;
    return n;
}

inline bool HasLine(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

// A fresh working directory for the test's lifetime.
class WorkDir {
public:
    WorkDir() : chdir_(dir_.path()) {}
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
};

}  // namespace ettest

#include "eyetracking/model_cipher.h"

namespace ettest {

// A ".model" file as the model store keeps it: enciphered with the program's key.
inline void WriteModelFile(const std::filesystem::path& path, const std::string& model_bytes) {
    testsupport::WriteText(path, eyetracking::CipherModelBytes(model_bytes));
}

}  // namespace ettest
