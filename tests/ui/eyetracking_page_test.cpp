// The eye-tracking page and its models section in the frame loop as the program wires it
// (UI::frame_services), driven by clicks on their labels, with a real model service client and
// model store talking to a model service on loopback: the token typed or pasted, what the
// service's answers show, enrollment, the model filter and combo, the icons, the status row
// and the output switches.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "eyetracking/config.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/program_pages.h"
#include "tests/support/model_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/eyetracking_page.h"
#include "ui/model_list.h"
#include "ui/popups.h"
#include "ui/ui.h"
#include "ui/widgets.h"

namespace {

namespace fs = std::filesystem;
using eyetracking::ModelDisplayName;
using eyetracking::ModelServiceClient;
using eyetracking::ModelStore;
using testsupport::ServiceReply;
using testsupport::WaitFor;

// Cloud keys as the service lists them; kCloudLocal is where the store writes kCloud once
// downloaded.
const std::string kCloud = "s3://b/u/2025-01-15_10-30-00/eye.model";
const std::string kCloudLocal = "eyetracking/Models/2025-01-15_10-30-00_eye.model";
// The name marks a model still in training: choosing it opens an explanation instead of selecting
// it.
const std::string kTraining = "s3://b/u/2025-03-01_09-00-00/eye (42%).model";
// Counted in the list but left out of the combo, because its ending is not exactly ".model".
const std::string kUpperCase = "s3://b/u/2025-02-02_08-00-00/eye.MODEL";

// Runs the real page inside the program's pages with a fake service on loopback; every test starts
// from the same reset global state.
class EyetrackingPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd = fs::current_path();
        // The model folder, log and settings file are relative paths, so each test works inside
        // its own temporary folder.
        fs::current_path(dir.path());
        // Points the platform data folder into the temporary folder, so nothing outside it is read
        // or written.
        env.Set("XDG_DATA_HOME", dir.file("data"));
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        test_ui.localize_tables();
        // One second is shorter than the 3000 ms delays some tests set, so those replies turn into
        // transport errors.
        client.fetch_timeout_ms = 1000;
        // The callbacks take the fixture's clock, so tests decide the time the program sees.
        InstallModelCallbacks(ui_run_state, client, store, [this] { return clock; });
        // Counted once the program's callback is through, so that a test never races it.
        client.UserFilesCallback = [this, program = client.UserFilesCallback](const std::vector<std::string>& files) {
            program(files);
            ++lists_handled;
        };

        // ui_run_state outlives the test, so every field the page reads is set here rather than
        // left from an earlier test.
        UI_Run_State& s = ui_run_state;
        s.settings_file = dir.file("orlune_settings.json");
        s.active_locale = 1;
        s.page = 3;
        s.popup_request.clear();
        s.token_edited = false;
        s.et_publish_memmap = false;
        s.enabled_alignment_helper = false;
        s.viewer_enabled = false;
        s.et_enabled = false;
        s.et_selected_model.clear();
        s.model_list.clear();
        s.model_list_filter = 2;
        s.model_training = false;
        s.model_path.clear();
        s.et_user_token.clear();
        // Marks the startup checks as done at the current time, so the loop does not start them
        // during a test.
        s.steamvr_checks_done = true;
        s.last_steamvr_check = clock;
        ui_shared.running = true;
        WindowHiddenToTray = false;
        UiScale = 1.0f;
        // Links are recorded instead of opened, so a test can check the address a click asked for.
        test_ui.popup_services.open_url = [this](const std::string& url) { opened_urls.push_back(url); };
        eyetracking_page_services.client = &client;
        eyetracking_page_services.store = &store;
        // The paste button reads the fixture's string, not the real clipboard, so no display is
        // needed.
        eyetracking_page_services.read_clipboard = [this](GLFWwindow*) { return clipboard; };
    }

    void TearDown() override {
        // The worker threads stop first; only then are the globals they write reset.
        client.Shutdown();
        store.Shutdown();
        eyetracking_page_services = EyetrackingPageServices();
        eyetracking::runtime_control.running = eyetracking::runtime_control.model_loaded =
            eyetracking::runtime_control.camera_initialized = 0;
        ui_shared.running = false;
        ui_run_state.page = 0;
        ui_run_state.settings_file = UI_Run_State().settings_file;
        {
            // The list and labels are cleared under the state's lock, as a late callback could
            // still be touching them.
            std::lock_guard lock(ui_run_state.guard);
            ui_run_state.model_list.clear();
            ui_run_state.et_labeled_models.clear();
        }
        SetLanguage(1);
        LogFile.Close();
        fs::current_path(old_cwd);
    }

    void Pass() { pages.Pass(); }
    void Settle() { pages.Settle(); }
    // Clicks the item drawn with this label and reports whether it was found.
    bool Click(const std::string& label) { return pages.Click(label); }
    // Hovers an item for a few passes (tooltips wait for it).
    void Hover(const std::string& label) {
        const WidgetRecord* item = imgui.Find(label);
        ASSERT_NE(item, nullptr) << label;
        imgui.MoveMouse(testsupport::ImGuiHarness::Centre(*item));
        Settle();
    }
    // Reports whether the popup with that name is open.
    static bool Open(const char* name) { return testsupport::ProgramPages::Open(name); }
    static void CloseAllPopups() { testsupport::ProgramPages::CloseAllPopups(); }
    // Takes a text ID and looks for an item labelled with that text in the current language.
    bool Shown(int text) const { return imgui.Find(GetText(text)) != nullptr; }
    std::string ShownText(const std::string& label) const {
        const WidgetRecord* item = imgui.Find(label);
        // Missing items read as "<not drawn>", so a missing tooltip can be compared as a string.
        return item ? item->text : "<not drawn>";
    }
    std::string LogText() const { return testsupport::ReadText(dir.path() / "utility.log"); }
    // Reads the settings file back; a null result means nothing was written since it was last
    // removed.
    static std::unique_ptr<UI_Run_State> Saved() { return testsupport::ProgramPages::Saved(); }
    // Hands a token to the client and waits until its user-id fetch has reported.
    void TokenWithStatus(const std::string& token, std::int32_t status) {
        // The wait reports the status and the log on failure, since the status is set on the
        // client's thread.
        client.SetTestingToken(token);
        ASSERT_TRUE(WaitFor([&] { return client.status == status; })) << "status " << client.status << "\n"
                                                                         << LogText();
    }
    // A list drawn from the store as the callbacks would have it.
    void ListModels(std::vector<std::string> cloud) { rebuild_model_list(ui_run_state, store, std::move(cloud)); }
    void RuntimeActive() {
        // Sets all three runtime flags, which together are what the page treats as a running
        // runtime.
        eyetracking::runtime_control.running = eyetracking::runtime_control.model_loaded =
            eyetracking::runtime_control.camera_initialized = 1;
    }
    // A running runtime with a stored model chosen: the status row offers the helper.
    void RunningWithALocalModel() {
        testsupport::WriteText("eyetracking/Models/local.model", "l");
        ListModels({});
        RuntimeActive();
        std::lock_guard lock(ui_run_state.guard);
        // The selection is a stored file's name, so no download starts.
        ui_run_state.et_selected_model = "local.model";
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    fs::path old_cwd;
    testsupport::FakeModelService service;
    // Declared after service, because members are built in declaration order and the client needs
    // the service's URL; the store in turn needs the client and dir.
    ModelServiceClient client{service.url()};
    ModelStore store{ui_run_state, client, dir.path() / "data"};
    UI test_ui;
    // The page is drawn in a 600 by 900 window.
    testsupport::ProgramPages pages{test_ui, ImVec2(600, 900)};
    testsupport::ImGuiHarness& imgui = pages.imgui;
    // A reference into the pages' clock, so advancing it here moves the time the callbacks read.
    std::uint64_t& clock = pages.clock;
    std::vector<std::string> opened_urls;
    std::string clipboard;
    // Atomic because it is incremented on the client's thread and read by the test's thread.
    std::atomic<int> lists_handled{0};
};

TEST_F(EyetrackingPageTest, ATypedTokenIsCommittedOnceWhenTheFieldIsLeftAboveOrBelow) {
    service.Set("/get_user_id", {200, "user-7"});
    service.Set("/get_user_files", {200, "[]"});
    // Leaving by a click on the label drawn before the field, then on one drawn after it.
    std::string typed;  // the field keeps the committed token: typing adds to it
    // Both leaves are tried in one test, so the second commit must add exactly one more log line.
    for (const int leave_by : {211, 219}) {
        SCOPED_TRACE(leave_by);
        // After the first round the field already holds "tok211", so the second round expects
        // "tok211tok219".
        typed += "tok" + std::to_string(leave_by);
        Settle();
        ASSERT_TRUE(Click("##TestingToken"));
        imgui.Type("tok" + std::to_string(leave_by));
        Settle();
        // A second pass lets the typed text reach what is drawn before it is read.
        Settle();
        EXPECT_EQ(ShownText("##TestingToken"), typed);
        // While the field is active, the client still has the previous token (empty, then
        // "tok211").
        EXPECT_NE(client.token(), typed) << "nothing is committed while the field is being edited";
        EXPECT_TRUE(ui_run_state.token_edited);

        const int before = testsupport::Count(LogText(), "User token updated!");
        // Clicking elsewhere deactivates the field, which is when the page hands the text to the
        // client and logs once.
        ASSERT_TRUE(Click(GetText(leave_by)));
        Settle();
        EXPECT_EQ(client.token(), typed);
        EXPECT_FALSE(ui_run_state.token_edited);
        EXPECT_EQ(testsupport::Count(LogText(), "User token updated!"), before + 1);
        // The list's answer may come first: it sets the status as well.
        ASSERT_TRUE(WaitFor([&] { return client.user_id() == "user-7"; }));
        ASSERT_TRUE(WaitFor([&] { return client.status == eyetracking::ModelServiceDone; }));
        Settle();
        EXPECT_EQ(ShownText("##userid"), "user-7");
        EXPECT_TRUE(Shown(212));
        EXPECT_EQ(ShownText("##TestingToken"), typed) << "the field shows the client's token";
    }
    EXPECT_EQ(testsupport::Count(LogText(), "User token updated!"), 2);
}

// The clipboard is cut to 256 bytes, moved back to a character boundary, and trimmed of blanks and
// quotes; an empty result changes nothing.
TEST_F(EyetrackingPageTest, PasteHandsOverAtMostTheLongestTokenCutAtACharacter) {
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[]"});
    const std::string accented = std::string(255, 'b') + "\xC3\xA9" + "tail";  // é straddles byte 256
    const struct Case {
        const char* name;
        std::string clipboard;
        std::string token;  // "" : unchanged
    } cases[] = {
        {"300 characters", std::string(300, 'a'), std::string(256, 'a')},
        {"a character across the limit", accented, std::string(255, 'b')},
        {"quoted with blanks", " \"abc\"\n", "abc"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from "before", so "unchanged" can be checked.
        client.SetTestingToken("before");
        clipboard = c.clipboard;
        const int logged = testsupport::Count(LogText(), "User token pasted from clipboard.");
        Settle();
        ASSERT_TRUE(Click(GetText(213)));
        Settle();
        // An empty clipboard neither changes the token nor writes the paste log line.
        if (c.token.empty()) {
            EXPECT_EQ(client.token(), "before");
            EXPECT_EQ(testsupport::Count(LogText(), "User token pasted from clipboard."), logged);
        } else {
            EXPECT_EQ(client.token(), c.token);
            EXPECT_EQ(ShownText("##TestingToken"), c.token) << "the field holds the whole token and its end";
            EXPECT_EQ(testsupport::Count(LogText(), "User token pasted from clipboard."), logged + 1);
        }
        // Pasting commits at once, so the field is never left marked as edited.
        EXPECT_FALSE(ui_run_state.token_edited);
    }
}

// The status a reply leads to decides which texts, contact line, retry button and user id are
// shown, and enrollment is enabled only at status 5.
TEST_F(EyetrackingPageTest, EachServiceAnswerShowsItsStatusBlock) {
    const struct Case {
        const char* name;
        ServiceReply reply;
        std::int32_t status;
        std::vector<int> texts;  // shown
        bool contact, retry;
        std::string user_id;  // with status 5
    } cases[] = {
        {"user id", {200, "user-%s%n-9"}, 5, {212}, false, false, "user-%s%n-9"},
        {"no user id", {200, ""}, 5, {212}, false, false, "N/A"},
        {"refused", {500, "internal"}, 3, {215, 217, 218}, true, false, ""},
        {"expired", {401, "token expired"}, 4, {214, 217, 218}, true, false, ""},
        {"unreachable", {200, "late", "text/plain", std::chrono::milliseconds(3000)}, 2, {216, 72}, false, true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list's answer sets the status too: both paths answer alike.
        service.Set("/get_user_id", c.reply);
        service.Set("/get_user_files", c.reply);
        // A new token each time, so every case fetches again.
        TokenWithStatus("token-" + std::to_string(++n), c.status);
        if (c.user_id != "N/A") {
            ASSERT_TRUE(WaitFor([&] { return client.user_id() == c.user_id; }));
        }
        Settle();
        for (const int text : c.texts) EXPECT_TRUE(Shown(text)) << text;
        EXPECT_EQ(imgui.Find("##support") != nullptr, c.contact);
        EXPECT_EQ(imgui.Find(GetText(72)) != nullptr, c.retry);
        if (c.status == 5) {
            EXPECT_EQ(ShownText("##userid"), c.user_id);
        }
        const WidgetRecord* enroll = imgui.Find(GetText(329));
        ASSERT_NE(enroll, nullptr);
        // Status 5 is the only one in these cases that enables the enroll button.
        EXPECT_EQ(enroll->disabled, c.status != 5);
    }
}

TEST_F(EyetrackingPageTest, NoTokenYetAndFetchingShowTheirTexts) {
    Settle();
    // With no token set, the client has not fetched, so the status is still idle.
    EXPECT_EQ(client.status, eyetracking::ModelServiceIdle);
    EXPECT_TRUE(Shown(215));
    EXPECT_NE(imgui.Find("##support"), nullptr);

    // Both fetches wait until released: an answered one would end the fetching status.
    client.fetch_timeout_ms = 60000;
    service.Set("/get_user_id", {200, "slow", "text/plain", std::chrono::milliseconds(60000)});
    service.Set("/get_user_files", {200, "[]", "text/plain", std::chrono::milliseconds(60000)});
    client.SetTestingToken("waiting");
    // Half a second per dot: 0.75 s in shows one.
    imgui.delta_time = 0.25f;
    // Three passes of 0.25 s put ImGui's time at 0.75 s; with half a second per dot that gives one
    // dot.
    for (int i = 0; i < 3; ++i) Pass();
    ASSERT_EQ(client.status, eyetracking::ModelServiceFetching);
    const std::string fetching = ShownText("##fetching");
    EXPECT_EQ(fetching.rfind(GetText(204), 0), 0u) << fetching;
    // The text is rebuilt from the same helper and time, so a change in dot timing fails here.
    EXPECT_EQ(fetching, GetText(204) + progress_dots(ImGui::GetTime()));
    // Lets the held replies go, so the client's threads are not left waiting at teardown.
    service.Release();
}

TEST_F(EyetrackingPageTest, RetryFetchesAgainOnlyWithAToken) {
    // No token: nothing to fetch for.
    client.status = eyetracking::ModelServiceTransportError;
    Settle();
    ASSERT_TRUE(Click(GetText(72)));
    Pass();
    EXPECT_EQ(client.status, eyetracking::ModelServiceTransportError);
    // The fake service has seen no request at all.
    EXPECT_TRUE(service.Requests().empty());

    service.Set("/get_user_id", {200, "late", "text/plain", std::chrono::milliseconds(3000)});
    service.Set("/get_user_files", {200, "[]"});
    // The delayed reply times out after one second, leaving a token and a transport error to retry
    // from.
    TokenWithStatus("t", eyetracking::ModelServiceTransportError);
    // The count before the retry; afterwards it must be exactly one higher.
    const std::size_t asked = service.Arrived("/get_user_id");
    // Both of the retry's answers wait until the test has seen it fetching, however loaded the
    // machine: either one answered ends the fetching status.
    client.fetch_timeout_ms = 60000;
    service.Set("/get_user_id", {200, "user-1", "text/plain", std::chrono::milliseconds(60000)});
    service.Set("/get_user_files", {200, "[]", "text/plain", std::chrono::milliseconds(60000)});
    Settle();
    ASSERT_TRUE(Click(GetText(72)));
    Pass();
    // The fetching status is seen while both replies are held.
    EXPECT_NE(imgui.Find("##fetching"), nullptr) << "status " << client.status;
    EXPECT_NE(LogText().find("Fetching user information."), std::string::npos);
    service.Release();
    ASSERT_TRUE(WaitFor([&] { return client.user_id() == "user-1"; }));
    ASSERT_TRUE(WaitFor([&] { return client.status == eyetracking::ModelServiceDone; }));
    EXPECT_EQ(service.Arrived("/get_user_id"), asked + 1);
    Settle();
    EXPECT_EQ(ShownText("##userid"), "user-1");
}

TEST_F(EyetrackingPageTest, TheContactLineOpensTheMailLinkAndStartsItsOwnLineInJapanese) {
    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        test_ui.localize_tables();
        ui_run_state.active_locale = language;
        Settle();
        const WidgetRecord* lead = imgui.Find(GetText(217));
        const WidgetRecord* address = imgui.Find("##support");
        // In both languages the contact line has a lead text and the address item.
        ASSERT_TRUE(lead && address);
        EXPECT_EQ(address->text, "support@vantorell.com");
        if (language == 1) {
            // In English the address shares the lead's top edge and stands to its right.
            EXPECT_EQ(address->min.y, lead->min.y);
            EXPECT_GT(address->min.x, lead->min.x);
        } else {
            // In Japanese the address starts at or below the lead's bottom, on a line of its own.
            EXPECT_GE(address->min.y, lead->max.y);
        }
    }
    ASSERT_TRUE(Click("##support"));
    // The click asks for the support link from the app constants, recorded by the fake opener.
    EXPECT_EQ(opened_urls, std::vector<std::string>{AppConstants.SupportLink});
}

TEST_F(EyetrackingPageTest, EnrollmentIsOfferedWithAUserAndRedoneOnceAModelIsStored) {
    Settle();
    const WidgetRecord* perform = imgui.Find(GetText(329));
    ASSERT_NE(perform, nullptr);
    // With no user, enrollment is drawn but disabled, and hovering explains why.
    EXPECT_TRUE(perform->disabled);
    Hover(GetText(329));
    EXPECT_EQ(ShownText("##tooltip"), GetText(328));
    ASSERT_TRUE(Click(GetText(329)));
    Settle();
    // A click on the disabled button opens no confirmation.
    EXPECT_FALSE(Open(PopupName::EnrollConfirm));

    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[]"});
    TokenWithStatus("t", eyetracking::ModelServiceDone);
    // The client's own rebuild is through first: a rebuild under way skips the test's one.
    ASSERT_TRUE(WaitFor([&] { return lists_handled == 1; }));
    // The caption reads the store, not the filtered list: a stored file of any kind counts.
    testsupport::WriteText("eyetracking/Models/local.model", "l");
    {
        std::lock_guard lock(ui_run_state.guard);
        // Filter 0 lists only cloud models, so the local file is not in the list; the caption
        // still changes because it reads the store.
        ui_run_state.model_list_filter = 0;
    }
    ListModels({});
    Settle();
    // The first button gives way to the redo button once a model is stored.
    EXPECT_EQ(imgui.Find(GetText(329)), nullptr);
    const WidgetRecord* redo = imgui.Find(GetText(330));
    ASSERT_NE(redo, nullptr);
    EXPECT_FALSE(redo->disabled);
    ASSERT_TRUE(Click(GetText(330)));
    Settle();
    EXPECT_TRUE(Open(PopupName::EnrollConfirm));
}

TEST_F(EyetrackingPageTest, FilterButtonsRebuildFromTheClientsFiles) {
    service.Set("/get_user_id", {200, "u"});
    // One cloud model from the service and one local file, so each filter gives a different list.
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\"]"});
    testsupport::WriteText("eyetracking/Models/local.model", "l");
    TokenWithStatus("t", eyetracking::ModelServiceDone);
    ASSERT_TRUE(WaitFor([&] { return lists_handled == 1; }));
    const struct {
        int label;
        std::int32_t filter;
        std::vector<std::string> names;
    } cases[] = {
        {322, 1, {"local.model"}},
        {321, 0, {kCloud}},
        {323, 2, {kCloud, "local.model"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Settle();
        // The click rebuilds the list from the client's files at once, so it is checked without
        // another pass.
        ASSERT_TRUE(Click(GetText(c.label)));
        std::lock_guard lock(ui_run_state.guard);
        EXPECT_EQ(ui_run_state.model_list_filter, c.filter);
        std::vector<std::string> names;
        // Order follows the rebuild: the cloud entry before the local one.
        for (const ModelEntry& e : ui_run_state.model_list) names.push_back(e.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(EyetrackingPageTest, TheComboPreviewFollowsListDownloadAndFetch) {
    testsupport::WriteText("eyetracking/Models/local.model", "l");
    const struct Case {
        const char* name;
        bool listed;
        std::string selected;
        bool downloading;
        std::int32_t status, filter;
        std::string preview;  // before the dots
        int tooltip;          // 0: none on hover
        bool user = false;    // the service has named the user (from this row on)
    } cases[] = {
        {"nothing listed, no user", false, "", false, 0, 2, GetText(325), 327},
        {"listed, none selected", true, "", false, 0, 2, GetText(324), 0},
        {"selected", true, "local.model", false, 0, 2, "local", 0},
        {"downloading", true, "local.model", true, 0, 2, GetText(202), 0},
        {"fetching the cloud list", true, "local.model", false, 1, 0, GetText(203), 0},
        {"fetching, all models", true, "local.model", false, 1, 2, "local", 0},
        {"fetching the cloud list while downloading", true, "local.model", true, 1, 0, GetText(203), 0},
        {"nothing listed, a user", false, "", false, 5, 2, GetText(325), 326, true},
    };
    // Each row sets the selection, filter, list, download flag and status, then reads the combo's
    // preview and its hover tooltip.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last row needs a user; the fetch runs once, when it first reaches such a row.
        if (c.user && client.user_id().empty()) {
            service.Set("/get_user_id", {200, "u"});
            service.Set("/get_user_files", {200, "[]"});
            TokenWithStatus("t", eyetracking::ModelServiceDone);
            // Either fetch may report done first: the id and the list are each waited for.
            ASSERT_TRUE(WaitFor([&] { return lists_handled == 1 && client.user_id() == "u"; }));
        }
        {
            std::lock_guard lock(ui_run_state.guard);
            ui_run_state.model_list_filter = c.filter;
            ui_run_state.et_selected_model = c.selected;
        }
        ListModels({kCloud});
        // Clearing after the rebuild stands for a list with no entries at all.
        if (!c.listed) {
            std::lock_guard lock(ui_run_state.guard);
            ui_run_state.model_list.clear();
        }
        // These are set after the rebuild and just before drawing, so the row's values are what
        // the page reads.
        client.downloading = c.downloading;
        client.status = c.status;
        // Moving the mouse off the window drops the previous row's tooltip before this row's
        // preview is read.
        imgui.MoveMouse(ImVec2(-1, -1));
        Settle();
        const std::string preview = ShownText("##ModelSelectCombo");
        // Only the start is compared, as the fetching and downloading texts may end in progress
        // dots.
        EXPECT_EQ(preview.substr(0, c.preview.size()), c.preview);
        Hover("##ModelSelectCombo");
        // A tooltip appears only when nothing is listed; the text differs by whether a user is
        // known.
        EXPECT_EQ(ShownText("##tooltip"), c.tooltip ? GetText(c.tooltip) : std::string("<not drawn>"));
    }
    client.downloading = false;
}

TEST_F(EyetrackingPageTest, ChoosingAModelSavesItAndHasTheStoreSelectIt) {
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\", \"" + kTraining + "\", \"" + kUpperCase + "\"]"});
    service.Set("/get_model", {200, "model bytes"});
    TokenWithStatus("t", eyetracking::ModelServiceDone);
    ASSERT_TRUE(WaitFor([&] { return lists_handled == 1; }));
    ListModels(client.files());
    Settle();
    // The heading counts every entry; the combo lists only names ending exactly in ".model".
    ASSERT_TRUE(Click("##ModelSelectCombo"));
    Settle();
    // The training entry is drawn as "##model1", although clicking it never selects it.
    EXPECT_NE(imgui.Find("##model0"), nullptr);
    EXPECT_NE(imgui.Find("##model1"), nullptr);
    EXPECT_EQ(imgui.Find("##model2"), nullptr) << "upper-case ending";
    {
        std::lock_guard lock(ui_run_state.guard);
        EXPECT_EQ(ui_run_state.model_list.size(), 3u);
    }

    // The user id's answer saves the token; what follows must find the file unwritten.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ui_run_state.settings_file); }));
    // Removing the file makes later Saved() checks see only what the clicks below write.
    fs::remove(ui_run_state.settings_file);

    // A model still in training only explains itself.
    ASSERT_TRUE(Click("##model1"));
    Settle();
    EXPECT_TRUE(Open(PopupName::ModelTraining));
    // Nothing is selected and nothing is saved for the training entry.
    EXPECT_TRUE(ui_run_state.et_selected_model.empty());
    EXPECT_EQ(Saved(), nullptr);
    CloseAllPopups();

    // Twice: the entry already chosen is saved and selected again.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Settle();
        ASSERT_TRUE(Click("##ModelSelectCombo"));
        Settle();
        ASSERT_TRUE(Click("##model0"));
        EXPECT_EQ(ui_run_state.et_selected_model, kCloud);
        const auto saved = Saved();
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->et_selected_model, kCloud);
        // The log line count matches the round, so choosing the same entry again is logged again.
        ASSERT_TRUE(WaitFor([&] { return testsupport::Count(LogText(), "Model selected: " + kCloud) == round; }));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(ui_run_state.guard);
            // The store downloads the key and sets the local path it wrote, a flat file name built
            // from the key's folder and base name.
            return ui_run_state.model_path == kCloudLocal;
        }));
        fs::remove(ui_run_state.settings_file);
        std::lock_guard lock(ui_run_state.guard);
        // Cleared, so the second round's wait needs a fresh selection by the store.
        ui_run_state.model_path.clear();
    }
    // The download wrote the service's bytes.
    EXPECT_EQ(testsupport::ReadText(kCloudLocal), "model bytes");
    Settle();
    // Once selected, the combo shows the display name, not the raw key.
    EXPECT_EQ(ShownText("##ModelSelectCombo"), "2025-01-15_10-30-00/eye");
}

// A failed download asks for another try; a refused name says why in the user's language,
// and asks for none (the same name would be refused again).
TEST_F(EyetrackingPageTest, AFailedOrRefusedDownloadShowsWhyInRed) {
    // 244 'e' plus ".model" make a 250-byte file name, which the store refuses before asking the
    // service.
    const std::string long_key = "s3://b/u/2025-01-15_10-30-00/" + std::string(244, 'e') + ".model";
    const struct {
        const char* what;
        int language;
        std::string key;
        std::string error;
        std::size_t requests;  // of the model
        bool try_again;        // text 233 follows
    } cases[] = {
        {"not found", 1, kCloud, "Failed to download model: HTTP 404", 1, true},
        {"a 250-byte name", 1, long_key, "The model's name is too long for a file name, so it cannot be downloaded.", 0,
         false},
    };
    service.Set("/get_user_id", {200, "u"});
    // Every download request gets a 404.
    service.Set("/get_model", {404, "%s%n no such model"});
    RuntimeActive();
    {
        // A label keeps the long name's entry inside the window, where a click can reach it.
        std::lock_guard lock(ui_run_state.guard);
        // The label is keyed by the display name, as the page looks it up.
        ui_run_state.et_labeled_models[ModelDisplayName(long_key, true, ui_run_state)] = "long";
    }
    int n = 0, refusals = 0;
    // Each case sets a new token, so the client fetches again and the callback counter grows by
    // one per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.Set("/get_user_files", {200, "[\"" + c.key + "\"]"});
        TokenWithStatus("t" + std::to_string(n), eyetracking::ModelServiceDone);
        ASSERT_TRUE(WaitFor([&] { return lists_handled == n + 1; }));
        ++n;
        ListModels(client.files());
        const std::size_t before = service.Arrived("/get_model");
        // Clears the previous case's error, so the wait sees this case's outcome.
        client.ClearLastDownloadError();
        SetLanguage(c.language);
        Settle();
        ASSERT_TRUE(Click("##ModelSelectCombo"));
        Settle();
        ASSERT_TRUE(Click("##model0"));
        // Counts refusals so far, because the log keeps the earlier lines.
        if (!c.try_again) ++refusals;
        // The refusal is logged, then kept for the page.
        ASSERT_TRUE(WaitFor([&] {
            return c.try_again ? !client.last_download_error().empty()
                               : testsupport::Count(LogText(), "Model key refused") == refusals &&
                                     store.last_refusal() != eyetracking::ModelKeyRefusal::None;
        }));
        Settle();
        EXPECT_EQ(ShownText("##downloaderror"), "! " + c.error);
        // A 404 reaches the service once; a refused name never reaches it.
        EXPECT_EQ(service.Arrived("/get_model") - before, c.requests);
        EXPECT_EQ(Shown(233), c.try_again);
        EXPECT_FALSE(Shown(234)) << "the error takes the place of the tips";
    }
    // The refusal is said again in the language the user switches to.
    SetLanguage(2);
    Settle();
    EXPECT_EQ(ShownText("##downloaderror"), "! モデル名がファイル名として長すぎるため、ダウンロードできません。");
    EXPECT_FALSE(Shown(233));
    SetLanguage(1);
}

TEST_F(EyetrackingPageTest, WorkersSwitchEyeTrackingAndTrainingWhileThePageDraws) {
    // The loop's timers end a training, the page reads the switch; meanwhile the fetch and
    // enrollment threads change both under the state's lock. ThreadSanitizer judges.
    ui_run_state.model_is_et = true;
    // The test's clock belongs to the loop's thread: the workers' training starts at a fixed time.
    InstallModelCallbacks(ui_run_state, client, store, [] { return std::uint64_t{1000}; });
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            // The program's own callback is called off the loop's thread with a training key,
            // while et_enabled is flipped under the lock.
            client.UserFilesCallback({kTraining});
            {
                std::lock_guard lock(ui_run_state.guard);
                ui_run_state.et_enabled = !ui_run_state.et_enabled;
            }
            ++rounds;
        }
    });
    const bool overlapped = WaitFor(
        [&] {
            // Each pass moves the clock past the training limit, so the loop ends any training
            // started meanwhile.
            clock += static_cast<std::uint64_t>(AppConstants.TrainingLimitSeconds) + 1;
            Pass();
            return rounds >= 50;
        },
        std::chrono::seconds(30));
    stop = true;
    worker.join();
    ui_run_state.model_is_et = false;
    EXPECT_TRUE(overlapped);
}

TEST_F(EyetrackingPageTest, IconsNameTheSelectedModelForLabelAndRemove) {
    testsupport::WriteText("eyetracking/Models/local.model", "l");
    ListModels({});
    Settle();
    for (const char* icon : {"##modeledit", "##modelremove"}) {
        const WidgetRecord* item = imgui.Find(icon);
        ASSERT_NE(item, nullptr) << icon;
        // Without a selection both icons are disabled.
        EXPECT_TRUE(item->disabled) << "nothing selected";
    }
    {
        std::lock_guard lock(ui_run_state.guard);
        ui_run_state.et_selected_model = "local.model";
        // The label holds a conversion specifier, and is expected to be shown and copied exactly
        // as written.
        ui_run_state.et_labeled_models["local"] = "%s my model";
    }
    for (const auto& [icon, popup] : {std::pair{"##modeledit", PopupName::LabelModel},
                                      std::pair{"##modelremove", PopupName::RemoveModel}}) {
        SCOPED_TRACE(icon);
        CloseAllPopups();
        // Cleared, so each icon's click is seen filling it with the label.
        ui_run_state.model_name_input.clear();
        Settle();
        EXPECT_EQ(ShownText("##ModelSelectCombo"), "%s my model");
        ASSERT_TRUE(Click(icon));
        Settle();
        // Both icons put the selected model's label in the name input before their popups open.
        EXPECT_EQ(ui_run_state.model_name_input, "%s my model");
        EXPECT_TRUE(Open(popup));
    }
}

TEST_F(EyetrackingPageTest, StatusRowOffersTipsAndTheHelperOrWarnsOfAnOldModel) {
    // Files with versions in their names stand for older models; local.model has none.
    testsupport::WriteText("eyetracking/Models/2024-05-01_10-00-00_v0.2.model", "old");
    testsupport::WriteText("eyetracking/Models/2024-02-01_10-00-00_v0.1.model", "older");
    testsupport::WriteText("eyetracking/Models/local.model", "l");
    ListModels({});
    const struct {
        const char* name;
        bool active;
        std::string selected;
        bool warning, helper_switch;
    } cases[] = {
        {"runtime not running", false, "local.model", false, false},
        {"current model", true, "local.model", false, true},
        {"model v0.2 without blinking", true, "2024-05-01_10-00-00_v0.2.model", true, false},
        {"model v0.1 without blinking", true, "2024-02-01_10-00-00_v0.1.model", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.active) RuntimeActive();
        {
            std::lock_guard lock(ui_run_state.guard);
            ui_run_state.et_selected_model = c.selected;
        }
        Settle();
        // The tips text is shown only while the runtime is active.
        EXPECT_EQ(Shown(234), c.active);
        EXPECT_EQ(Shown(236), c.warning);
        // The helper switch is offered only with the current model; the old ones get the warning
        // instead.
        EXPECT_EQ(imgui.Find("##a") != nullptr, c.helper_switch);
    }
    // The tips text is clickable and opens its popup.
    ASSERT_TRUE(Click(GetText(235)));
    Settle();
    EXPECT_TRUE(Open(PopupName::AccuracyTips));
}

TEST_F(EyetrackingPageTest, CheckingTheHelperAsksTheRightPopupAndUncheckingSaves) {
    RunningWithALocalModel();
    // The popup that checking opens depends on whether memory-map output is on.
    for (const bool memmap : {false, true}) {
        SCOPED_TRACE(memmap);
        CloseAllPopups();
        ui_run_state.et_publish_memmap = memmap;
        Settle();
        EXPECT_FALSE(Shown(238)) << "no guide while the helper is off";
        // The check does not turn the helper on, so the log line records the value it keeps,
        // false.
        const int logged = testsupport::Count(LogText(), "Alignment helper toggled: false");
        ASSERT_TRUE(Click("##a"));
        Settle();
        EXPECT_TRUE(Open(memmap ? PopupName::EnableAlignmentHelper : PopupName::AlignmentHelperRequirements));
        EXPECT_FALSE(ui_run_state.enabled_alignment_helper);
        EXPECT_EQ(testsupport::Count(LogText(), "Alignment helper toggled: false"), logged + 1);
        // Checking opens a popup and writes no settings.
        EXPECT_EQ(Saved(), nullptr);
    }

    CloseAllPopups();
    // With the helper on, the guide link is drawn next to its label.
    ui_run_state.enabled_alignment_helper = true;
    Settle();
    ASSERT_TRUE(Click(GetText(238)));
    Settle();
    EXPECT_TRUE(Open(PopupName::AlignmentHelperGuide));
    CloseAllPopups();
    Settle();
    ASSERT_TRUE(Click("##a"));
    // Unchecking turns the helper off at once, and saves it.
    EXPECT_FALSE(ui_run_state.enabled_alignment_helper);
    const auto saved = Saved();
    ASSERT_NE(saved, nullptr);
    EXPECT_FALSE(saved->enabled_alignment_helper);
}

// Rows of several items stand on one line: the token field and its paste button, the helper's
// label and its guide link (both text).
TEST_F(EyetrackingPageTest, EachRowsItemsShareOneLine) {
    RunningWithALocalModel();
    ui_run_state.enabled_alignment_helper = true;
    Settle();
    const struct {
        std::string first, second;
    } rows[] = {
        {"##TestingToken", GetText(213)},
        {GetText(237), GetText(238)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first + " / " + row.second);
        const WidgetRecord* first = imgui.Find(row.first);
        const WidgetRecord* second = imgui.Find(row.second);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Same top edge, and the second item starts right of the first's end.
        EXPECT_FLOAT_EQ(second->min.y, first->min.y);
        EXPECT_GT(second->min.x, first->max.x);
    }
}

TEST_F(EyetrackingPageTest, TheEnableSwitchSavesAtOnce) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        // Removed before each click, so Saved() shows only what this click wrote.
        fs::remove(ui_run_state.settings_file);
        Settle();
        ASSERT_TRUE(Click("##0"));
        // The first click turns it on, the second off; each saves at once.
        EXPECT_EQ(ui_run_state.et_enabled, on);
        const auto saved = Saved();
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->et_enabled, on);
    }
}

TEST_F(EyetrackingPageTest, OutputSwitchesAndTheButtonsLeadWhereTheySay) {
    Settle();
    // The viewer goes through its warning and stays off.
    ASSERT_TRUE(Click("##view"));
    Settle();
    EXPECT_TRUE(Open(PopupName::EyeViewerWarning));
    // The viewer's switch opens its warning and leaves the viewer off.
    EXPECT_FALSE(ui_run_state.viewer_enabled);
    CloseAllPopups();

    // A stored output switch saves.
    const bool vrchat = ui_run_state.et_publish_vrchat;
    Settle();
    ASSERT_TRUE(Click("##osc"));
    EXPECT_EQ(ui_run_state.et_publish_vrchat, !vrchat);
    ASSERT_NE(Saved(), nullptr);
    // The VRChat output flag is flipped and written to the settings file.
    EXPECT_EQ(Saved()->et_publish_vrchat, !vrchat);

    Hover("(?)##cft");
    // The tooltip is the text as the page formats it for display.
    EXPECT_EQ(ShownText("##tooltip"), shown_text(GetText(292)));
    imgui.MoveMouse(ImVec2(-1, -1));

    Settle();
    ASSERT_TRUE(Click(GetText(46)));
    Settle();
    EXPECT_TRUE(Open(PopupName::EyetrackingAdvancedSettings));
    CloseAllPopups();

    Settle();
    ASSERT_TRUE(Click("##xr"));
    // The click moves the program to page 4.
    EXPECT_EQ(ui_run_state.page, 4u) << "the DFR row leads to its page";
    // Back on this page, so the last button can be found.
    ui_run_state.page = 3;
    Settle();
    ASSERT_TRUE(Click(shown_text(GetText(57))));
    // The last button moves the program to page 0.
    EXPECT_EQ(ui_run_state.page, 0u);
}

}  // namespace
