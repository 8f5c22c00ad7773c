// The UI's model list and the model-service callbacks: the filter, the training state with a
// clock of the test's, what a failed fetch does to the selection, the user id's save, the
// download of the selected cloud model, and the same through the program's own frame services.
#include "ui/model_list.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/entry.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "tests/support/model_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/ui.h"

namespace {

using eyetracking::ModelServiceClient;
using eyetracking::ModelStore;
using testsupport::ServiceReply;
using testsupport::WaitFor;
using testsupport::WriteText;

const std::string kCloud = "s3://b/u/2025-01-15_10-30-00/eye.model";
const std::string kCloudLocal = "eyetracking/Models/2025-01-15_10-30-00_eye.model";
const std::string kTraining = "s3://b/u/2025-03-01_09-00-00/eye (42%).model";

class ModelListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFile.Open(dir.file("utility.log"));
        state.settings_file = dir.file("orlune_settings.json");
        WriteText(old_folder / "old.model", "o");
        WriteText("eyetracking/Models/local.model", "l");
        WriteText("eyetracking/Models/a(b).model", "parentheses without a percentage");
        InstallModelCallbacks(state, client, store, [this] { return clock.load(); });
    }
    void TearDown() override {
        client.Shutdown();
        store.Shutdown();
        LogFile.Close();
    }

    std::vector<ModelEntry> List() {
        std::lock_guard lock(state.guard);
        return state.model_list;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& e : List()) names.push_back(e.name);
        return names;
    }
    bool Saved() const { return std::filesystem::exists(state.settings_file); }
    std::string LogText() { return testsupport::ReadText(dir.path() / "utility.log"); }

    testsupport::TempDir dir;
    testsupport::ScopedChdir cwd{dir.path()};
    const std::filesystem::path old_folder = dir.path() / "data/godot/app_userdata/Orlune Eyetracking/models";
    testsupport::FakeModelService service;
    UI_Run_State state;
    ModelServiceClient client{service.url()};
    ModelStore store{state, client, dir.path() / "data"};
    std::atomic<std::uint64_t> clock{1'000'000};
};

TEST_F(ModelListTest, FilterChoosesCloudDownloadedOrAll) {
    const struct {
        std::int32_t filter;
        std::vector<std::string> names;
    } cases[] = {
        {0, {kCloud}},
        {1, {"old.model", "a(b).model", "local.model"}},
        {2, {kCloud, "old.model", "a(b).model", "local.model"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        state.model_list_filter = c.filter;
        rebuild_model_list(state, store, {kCloud});
        std::vector<std::string> names = Names();
        // The models folder's files come in directory order.
        if (names.size() >= 2 && c.filter != 0) std::sort(names.end() - 2, names.end());
        std::vector<std::string> expected = c.names;
        if (expected.size() >= 2 && c.filter != 0) std::sort(expected.end() - 2, expected.end());
        EXPECT_EQ(names, expected);
    }
    EXPECT_EQ(copy_model_list(store).size(), 4u);
    EXPECT_FALSE(state.model_training);
    EXPECT_FALSE(state.training_seen);
}

TEST_F(ModelListTest, TrainingStartsWithTheListAndEndsWhenAListHasNone) {
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\", \"" + kTraining + "\"]"});
    std::atomic<int> reports{0};
    auto status = client.StatusCallback;
    client.StatusCallback = [&](std::int32_t s) {
        status(s);
        ++reports;
    };
    state.et_user_token = "t";  // known already: the user id saves nothing
    client.SetTestingToken("t");
    ASSERT_TRUE(WaitFor([&] { return reports == 2; }));
    EXPECT_TRUE(state.model_training);
    EXPECT_TRUE(state.training_seen);
    EXPECT_EQ(state.training_start, 1'000'000u);
    EXPECT_FALSE(Saved());

    // A failed poll knows nothing of the training: it goes on, and so does the polling.
    service.Set("/get_user_files", {500, "busy"});
    clock = 1'000'015;
    client.FetchUserFiles();
    EXPECT_EQ(state.model_list_filter, 1);
    EXPECT_TRUE(state.model_training);
    EXPECT_FALSE(Saved());

    // The model is ready: the training state ends and is saved.
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\", \"s3://b/u/2025-03-01_09-00-00/eye.model\"]"});
    client.FetchUserFiles();
    EXPECT_FALSE(state.model_training);
    EXPECT_FALSE(state.training_seen);
    EXPECT_TRUE(Saved());
    EXPECT_EQ(state.training_start, 1'000'000u);
}

TEST_F(ModelListTest, FailedFetchesKeepOnlyAStoredSelection) {
    WriteText(kCloudLocal, "stored");
    const struct {
        std::int32_t status;
        std::string selected;
        bool kept;
    } cases[] = {
        {eyetracking::ModelServiceDone, "s3://b/u/2025-09-09_09-09-09/never.model", true},
        {eyetracking::ModelServiceFailed, kCloud, true},
        {eyetracking::ModelServiceExpired, kCloud, true},
        {eyetracking::ModelServiceFailed, "s3://b/u/2025-09-09_09-09-09/never.model", false},
        {eyetracking::ModelServiceFailed, "local.model", true},
        // Without the service a cloud selection goes, even when stored.
        {eyetracking::ModelServiceTransportError, kCloud, false},
        {eyetracking::ModelServiceTransportError, "local.model", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.selected);
        state.model_list_filter = 2;
        state.et_selected_model = c.selected;
        client.StatusCallback(c.status);
        EXPECT_EQ(state.et_selected_model, c.kept ? c.selected : "");
        EXPECT_EQ(state.model_list_filter, c.status == eyetracking::ModelServiceDone ? 2 : 1);
    }
    EXPECT_FALSE(Saved());
}

TEST_F(ModelListTest, UserIdSavesTheTokenOnlyWhenItChanged) {
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[]"});
    state.et_user_token = "same";
    std::atomic<int> reports{0};
    auto status = client.StatusCallback;
    client.StatusCallback = [&](std::int32_t s) {
        status(s);
        ++reports;
    };
    client.SetTestingToken("same");
    ASSERT_TRUE(WaitFor([&] { return reports == 2; }));
    EXPECT_FALSE(Saved());
    EXPECT_NE(LogText().find("User ID changed to: u"), std::string::npos);

    client.UserIdCallback("");
    EXPECT_FALSE(Saved());
    client.SetTestingToken("'other'");
    ASSERT_TRUE(WaitFor([&] { return reports == 4; }));
    EXPECT_EQ(state.et_user_token, "other");
    EXPECT_TRUE(Saved());
}

TEST_F(ModelListTest, TheSelectedCloudModelIsDownloadedAndBecomesTheModel) {
    const std::string body("\x01\x00\xFE model bytes", 15);
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\"]"});
    service.Set("/get_model", {200, body, "application/octet-stream"});
    state.et_selected_model = kCloud;
    state.model_list_filter = 2;
    client.SetTestingToken("t");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(state.guard);
        return state.model_path == kCloudLocal;
    }));
    EXPECT_EQ(testsupport::ReadText(kCloudLocal), body);
    // The list was rebuilt after the download: the new file is listed as well.
    ASSERT_TRUE(WaitFor([&] {
        const auto names = Names();
        return std::find(names.begin(), names.end(), "2025-01-15_10-30-00_eye.model") != names.end();
    }));
    // A selection of something stored sets the path without a rebuild.
    store.ModelSelectedCallback("eyetracking/Models/local.model", false);
    EXPECT_EQ(state.model_path, "eyetracking/Models/local.model");
}

TEST_F(ModelListTest, RebuildsOnOtherThreadsNeverMeetTheUisCopyHalfDone) {
    state.model_list_filter = 2;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) rebuild_model_list(state, store, {kCloud, kTraining});
        });
    for (int i = 0; i < 200; ++i) {
        const auto list = List();
        EXPECT_TRUE(list.empty() || list.size() == 5u) << list.size();
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(state.rebuilding_model_list);
}

// The program's own wiring: the frame loop's model and fan-test services are the real ones.
TEST(ModelFrameServices, ReachTheRealClientStoreAndFanTest) {
    testsupport::TempDir dir;
    testsupport::ScopedChdir cwd(dir.path());
    LogFile.Open(dir.file("utility.log"));
    testsupport::FakeModelService service;
    const std::string body = "the model";
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\"]"});
    service.Set("/get_model", {200, body});
    eyetracking::model_service_client.base_url = service.url();
    ui_run_state.settings_file = dir.file("orlune_settings.json");
    ui_run_state.et_selected_model = kCloud;
    WriteText("eyetracking/Models/local.model", "l");

    eyetracking::model_service_client.SetTestingToken("");
    ui_run_state.model_path.clear();

    FrameServices s = ui.frame_services();
    s.install_model_callbacks();
    s.rebuild_model_list();
    EXPECT_TRUE(s.select_stored_model("local.model"));
    EXPECT_FALSE(s.select_stored_model(kCloud));
    // The local selection lands first, so a slow machine never has it overtake the download.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(ui_run_state.guard);
        return ui_run_state.model_path.find("local.model") != std::string::npos;
    }));
    s.set_testing_token("t");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(ui_run_state.guard);
        return ui_run_state.model_path == kCloudLocal;
    }));
    EXPECT_EQ(testsupport::ReadText(kCloudLocal), body);
    EXPECT_TRUE(s.model_files_fetched());
    // The user id and the file list are fetched side by side: either may answer first.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(ui_run_state.guard);
        return ui_run_state.et_user_token == "t";
    }));
    s.start_fetch_user_files();
    ASSERT_TRUE(WaitFor([&] { return service.Arrived("/get_user_files") == 2; }));

    // No headset: the fan test ends at once and records nothing.
    s.start_fan_generation_test();
    ASSERT_TRUE(FanTestThread.joinable());
    FanTestThread.join();
    EXPECT_FALSE(ui_shared.fan_test_running);
    EXPECT_NE(testsupport::ReadText(dir.path() / "utility.log").find("Aborting fan test"), std::string::npos);

    // As main does at exit: transfers cancelled and every worker joined before the globals go.
    eyetracking::model_service_client.Shutdown();
    eyetracking::model_store.Shutdown();
    LogFile.Close();
}

}  // namespace
