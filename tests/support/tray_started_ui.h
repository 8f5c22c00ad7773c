#pragma once
// The program's own UI object started into the tray, as `main` starts it, on a private display
// with the program's images and fonts; ended as `main` ends it.
#include <filesystem>

#include "core/texts.h"
#include "tests/support/screenshot_session.h"
#include "ui/texture_cache.h"
#include "ui/ui.h"

namespace testsupport {

class TrayStartedUi {
  public:
    TrayStartedUi() {
        if (!session.ok()) return;
        for (const char* folder : {"images", "fonts"})
            std::filesystem::create_directory_symlink(std::filesystem::path(ORLUNE_ASSET_DIR) / folder, folder);
        SetLanguage(1);
        ui_shared.running = true;
        texture_cache.clear();  // names from other tests' contexts, which are gone
        ui.init(true);
    }
    ~TrayStartedUi() {
        release_textures();
        ui.shutdown_backends();
        ui.destroy_context();
        ui.destroy_window();
        WindowHiddenToTray = false;
        ui_shared.running = false;
    }
    TrayStartedUi(const TrayStartedUi&) = delete;
    TrayStartedUi& operator=(const TrayStartedUi&) = delete;

    bool ok() const { return session.ok() && ui.shell_ready(); }

    ScreenshotSession session;
    UI ui;
};

}  // namespace testsupport
