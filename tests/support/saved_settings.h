#pragma once
// The settings file read back as the program would read it at its next start.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/run_state.h"
#include "core/settings_file.h"

namespace testsupport {

// A fresh state loaded from file; a test failure (and the defaults) when it cannot be read.
inline std::unique_ptr<UI_Run_State> SavedSettings(const std::string& file) {
    auto saved = std::make_unique<UI_Run_State>();
    saved->settings_file = file;
    EXPECT_TRUE(LoadSettings(*saved)) << file;
    return saved;
}

}  // namespace testsupport
