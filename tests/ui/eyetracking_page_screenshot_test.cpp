// The eye-tracking page with the user's models listed, drawn by the real renderer with the
// program's fonts and icons, in English and Japanese (once with the model list open), kept in
// the build folder for a person to look at; and the token's clipboard read through GLFW on a
// private X display.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "eyetracking/config.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "tests/support/gl_driver.h"
#include "tests/support/model_service.h"
#include "tests/support/real_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"
#include "ui/eyetracking_page.h"
#include "ui/model_list.h"
#include "ui/texture_cache.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

TEST(EyetrackingPageScreenshot, ModelsListedInEnglishAndJapanese) {
    // Each test run gets its own X display, so the window, its GL context and the clipboard are
    // private to this test.
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    testsupport::KeepGlDriverLoaded(xvfb.display());
    // GLFW is initialised once here and terminated only at the end, after the inner block has
    // destroyed the window.
    ASSERT_TRUE(glfwInit());
    testsupport::TempDir dir;
    // Every relative path below resolves inside the temporary folder: the log, the copied icons,
    // the stored model and the texture names.
    testsupport::ScopedChdir in_dir{dir.path()};
    LogFile.Open(dir.file("utility.log"));
    fs::create_directories(dir.path() / "images");
    for (const char* icon : {"edit.png", "delete.png"})
        fs::copy_file(fs::path(ORLUNE_ASSET_DIR) / "images" / icon, dir.path() / "images" / icon,
                      fs::copy_options::overwrite_existing);
    // Gives the store one local model file, so the list holds a stored entry as well as the two
    // cloud keys.
    testsupport::WriteText("eyetracking/Models/local.model", "l");

    testsupport::FakeModelService service;
    service.Set("/get_user_id", {200, "user-4821"});
    service.Set("/get_user_files",
                {200, "[\"s3://b/u/2025-01-15_10-30-00/eye.model\", \"s3://b/u/2025-03-01_09-00-00/eye (42%).model\"]"});
    eyetracking::ModelServiceClient client{service.url()};
    eyetracking::ModelStore store{ui_run_state, client, dir.path() / "data"};
    eyetracking_page_services.client = &client;
    // The page reaches the client and store through these global pointers; they are reset to
    // defaults before the locals go out of scope.
    eyetracking_page_services.store = &store;

    UI_Run_State& state = ui_run_state;
    // ui_run_state is a process-wide global, so the real settings path is restored afterwards.
    const std::string saved_file = state.settings_file;
    state.settings_file = dir.file("orlune_settings.json");
    // Filter 2 lists cloud and stored models together.
    state.model_list_filter = 2;
    state.et_selected_model = "s3://b/u/2025-01-15_10-30-00/eye.model";
    // The label is keyed by the key's display name (folder and base name without the extension),
    // which is what the combo then shows instead of the raw key.
    state.et_labeled_models["2025-01-15_10-30-00/eye"] = "Evening (glasses)";
    state.et_enabled = true;
    state.et_publish_memmap = true;
    state.enabled_alignment_helper = true;
    eyetracking::runtime_control.running = eyetracking::runtime_control.model_loaded =
        eyetracking::runtime_control.camera_initialized = 1;
    // Setting a 40-character token starts the client's user-id and file-list fetches against the
    // fake service.
    client.SetTestingToken(std::string(40, 'k'));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !client.files().empty() && !client.user_id().empty(); }));
    // Either fetch can set the status, so the done status is awaited separately from the id and
    // the list.
    ASSERT_TRUE(testsupport::WaitFor([&] { return client.status == eyetracking::ModelServiceDone; }));
    // Builds the combo's entries from the fetched cloud keys plus the store's local files.
    rebuild_model_list(state, store, client.files());
    {
        UI page;
        // The page's size becomes the window's size, and the page's locale assets are loaded, so
        // both languages can render their glyphs.
        testsupport::RealWindow window(page.width, page.height, page.locale_assets, ORLUNE_ASSET_DIR);
        ASSERT_TRUE(window.ok());
        page.font_normal = window.fonts.normal;
        page.font_large = window.fonts.large;
        ASSERT_NE(page.font_large, nullptr);
        for (const char* icon : {"images/edit.png", "images/delete.png"}) {
            // load_texture resolves against the current directory, which is why the icons were
            // copied into the temporary folder.
            ASSERT_TRUE(load_texture(icon));
            EXPECT_NE(find_texture(icon).texture, 0u) << icon;
        }

        for (const int language : {1, 2}) {
            SetLanguage(language);
            page.localize_tables();
            // The language, the localized tables and the state's locale are switched together, so
            // texts and layout agree for each shot.
            state.active_locale = language;
            const struct Shot {
                const char* name;
                bool list_open;
                std::int32_t status;
            } shots[] = {{"", false, eyetracking::ModelServiceDone},
                         {"_models", true, eyetracking::ModelServiceDone},
                         {"_no_token", false, eyetracking::ModelServiceIdle},
                         {"_offline", false, eyetracking::ModelServiceTransportError}};
            for (const Shot& shot : shots) {
                const bool list_open = shot.list_open;
                // The status is forced directly so each shot shows one status block (done, idle
                // with no token, transport error) without further fetches.
                client.status = shot.status;
                SCOPED_TRACE(testing::Message() << "language " << language << " shot " << shot.name);
                ImVec2 content_max{};
                // Four frames let the popup opened on the first frame appear, and let layout
                // settle, before the extent and the image are taken.
                for (int frame = 0; frame < 4; ++frame)
                    window.Frame([&] {
                        // The combo's popup ID is derived from the combo's own ID, matching how
                        // ImGui names a combo's popup, so this opens the model list as if clicked.
                        if (list_open && frame == 0)
                            ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("##ModelSelectCombo")));
                        page.eyetracking_page(state);
                        // CursorMaxPos is the furthest point content reached in the page's window;
                        // the value from the last frame is what the checks below use.
                        content_max = ImGui::GetCurrentWindow()->DC.CursorMaxPos;
                    });
                // The whole page fits the window: nothing is cut off at the bottom or the right.
                EXPECT_LE(content_max.y, static_cast<float>(page.height));
                EXPECT_LE(content_max.x, static_cast<float>(page.width));
                // For example, language 2 with shot "_models" gives
                // eyetracking_page_models_ja.png.
                const std::string name = std::string("eyetracking_page") + shot.name +
                                         (language == 1 ? "_en" : "_ja") + ".png";
                const fs::path shot = fs::path(ORLUNE_ARTIFACT_DIR) / name;
                EXPECT_TRUE(window.Save(shot));
                std::cout << "screenshot: " << shot.string() << std::endl;
                // One more frame closes every open popup, so the next shot starts with the list
                // closed.
                window.Frame([] {
                    if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
                });
                // Any popup request raised by drawing alone would mean the page acted without
                // input.
                EXPECT_TRUE(state.popup_request.empty()) << "drawing alone asked for nothing";
            }
        }

        // The paste button's reader: GLFW's clipboard, nothing without an owner.
        EXPECT_EQ(EyetrackingPageServices().read_clipboard(window.window()), "");
        // The reader returns all 300 characters; cutting to a token's length happens in the paste
        // handling, not here.
        const std::string copied(300, 't');
        glfwSetClipboardString(window.window(), copied.c_str());
        EXPECT_EQ(EyetrackingPageServices().read_clipboard(window.window()), copied);
    }
    // The client and store are shut down before the globals they use are reset.
    client.Shutdown();
    store.Shutdown();
    // Drops the pointers to this test's client and store so no later test reaches them.
    eyetracking_page_services = EyetrackingPageServices();
    eyetracking::runtime_control.running = eyetracking::runtime_control.model_loaded =
        eyetracking::runtime_control.camera_initialized = 0;
    state.settings_file = saved_file;
    SetLanguage(1);
    LogFile.Close();
    // Called after the window's block has closed, so no GLFW window outlives the library.
    glfwTerminate();
}

}  // namespace
