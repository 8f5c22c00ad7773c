// The model store: display names, local names of cloud keys (never outside the models folder),
// the list from the three places, and selections of each kind against a loopback service.
#include "eyetracking/model_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/log.h"
#include "eyetracking/model_service.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tests/support/model_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using eyetracking::LocalModelName;
using eyetracking::ModelDisplayName;
using eyetracking::ModelServiceClient;
using eyetracking::ModelStore;
using testsupport::WaitFor;
using testsupport::WriteText;

// Each key is checked in both modes: passing true gives the bare shown name, and passing false
// swaps in a label from et_labeled_models when the shown name is a key there. The cases show that
// a stamped folder keeps its stamp and the next segment, that ".model" is stripped in any letter
// case, and that an empty key stays empty.
TEST(ModelDisplayNameTest, NamesKeysAndFiles) {
    UI_Run_State state;
    // The label is keyed by the shown name, not by the cloud key, so only the first case turns
    // into "My eyes".
    state.et_labeled_models["2025-01-15_10-30-00/eye"] = "My eyes";
    const struct {
        std::string key, shown, labelled;
    } cases[] = {
        {"s3://models/user-1/2025-01-15_10-30-00/eye.model", "2025-01-15_10-30-00/eye", "My eyes"},
        {"2025-01-15_10-30-00_eye.model", "2025-01-15_10-30-00_eye", "2025-01-15_10-30-00_eye"},
        {"EYE.MODEL", "EYE", "EYE"},
        {"a/b/2025-01-15_10-30-00", "2025-01-15_10-30-00", "2025-01-15_10-30-00"},
        // 19 characters without "_" are no time stamp; the segment after the stamp only.
        {"a/2025-01-15-10-30-00/eye.model", "eye", "eye"},
        {"u/2025-01-15_10-30-00/eye (40%).Model/extra", "2025-01-15_10-30-00/eye (40%)",
         "2025-01-15_10-30-00/eye (40%)"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the key to any failure message, so a failing row can be found among
        // the cases.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ModelDisplayName(c.key, true, state), c.shown);
        EXPECT_EQ(ModelDisplayName(c.key, false, state), c.labelled);
    }
}

TEST(LocalModelNameTest, StaysAPlainNameOfTheModelsFolder) {
    // Names are capped at 255 less the bytes a download's temporary adds. With kLongestKept - 8,
    // "x_" + that many letters + ".model" comes to 2 + kLongestKept - 8 + 6 = kLongestKept,
    // exactly the cap. One letter more is refused. The 242-letter row gives a 250-byte name, which
    // only fails once the temporary's extra is counted.
    constexpr std::size_t kLongestKept = 255 - platform::kSaveToNameExtra;
    // The rows show the rules. Only the last two non-empty segments are kept, joined by "_", with
    // "/" and "\" both as separators. So "../../../etc/passwd" becomes "etc_passwd" and "../../x"
    // becomes the plain name ".._x". A last segment that is empty, "." or "..", that holds a NUL
    // or that is too long yields "".
    const struct {
        std::string key, local;
    } cases[] = {
        {"x/y/eye.model", "y_eye.model"},
        {"eye.model", "eye.model"},
        {"x\\y\\eye.model", "y_eye.model"},
        {"s3://bucket/u/2025-01-15_10-30-00/eye.model", "2025-01-15_10-30-00_eye.model"},
        {"../../../etc/passwd", "etc_passwd"},
        {"../../x", ".._x"},
        {"a//b.model", "a_b.model"},
        // Refused: nothing names a file, or the name could not be one.
        {"", ""},
        {"a/", ""},
        {"..", ""},
        {"x/..", ""},
        {"x/.", ""},
        {std::string("x/eye\0.model", 12), ""},
        {"x/" + std::string(300, 'a') + ".model", ""},
        // The temporary a download is written to holds the name and more: it must fit too.
        {"x/" + std::string(242, 'a') + ".model", ""},
        {"x/" + std::string(kLongestKept - 8, 'a') + ".model", "x_" + std::string(kLongestKept - 8, 'a') + ".model"},
        {"x/" + std::string(kLongestKept - 7, 'a') + ".model", ""},
    };
    const std::filesystem::path folder = "eyetracking/Models";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The refusal starts as None, so the next check shows that LocalModelName sets it on every
        // refusal and on no success.
        eyetracking::ModelKeyRefusal refused = eyetracking::ModelKeyRefusal::None;
        const std::string local = LocalModelName(c.key, &refused);
        EXPECT_EQ(local, c.local);
        EXPECT_EQ(refused == eyetracking::ModelKeyRefusal::None, !local.empty());
        if (!local.empty()) {
            // If joining and normalising leaves the parent unchanged, the name has no separator
            // and no climb, so it stays inside the models folder.
            EXPECT_EQ((folder / local).lexically_normal().parent_path(), folder);
        }
    }
}

// Members are built in declaration order. The temporary directory exists first, cwd then moves
// into it so relative "eyetracking/Models" paths land there. The fake service exists before the
// client takes its URL, and state and client exist before the store that is given them.
class ModelStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log goes into the temporary directory so that tests can search its text with
        // LogText.
        LogFile.Open(dir.file("utility.log"));
        client.UserIdCallback = nullptr;
        // The callback runs on the selection thread, so each record is appended under the mutex
        // that Selected also takes.
        store.ModelSelectedCallback = [this](const std::string& path, bool downloaded) {
            std::lock_guard lock(mutex);
            selected.emplace_back(path, downloaded);
        };
    }
    void TearDown() override {
        // The store, which was built on the client, is shut down before the client and before the
        // log closes.
        store.Shutdown();
        client.Shutdown();
        LogFile.Close();
    }

    // A copy is returned under the lock, so callers never read the vector while the callback
    // appends to it.
    std::vector<std::pair<std::string, bool>> Selected() {
        std::lock_guard lock(mutex);
        return selected;
    }
    // Selects and waits for the selection thread's callback.
    std::pair<std::string, bool> Select(const ModelEntry& entry) {
        // The count before the call tells a new callback from earlier ones. The wait gives up
        // after 10 seconds, and the empty pair makes the caller's comparison fail instead of
        // reading an empty vector.
        const std::size_t before = Selected().size();
        store.SelectModelAsync(entry);
        EXPECT_TRUE(WaitFor([&] { return Selected().size() > before; }, std::chrono::milliseconds(10000)));
        return Selected().empty() ? std::pair<std::string, bool>{} : Selected().back();
    }
    std::string LogText() { return testsupport::ReadText(dir.path() / "utility.log"); }
    // The fake service answers the user-id and file-list requests that follow a token, and the two
    // status reports show that both answers arrived.
    void SetToken() {
        service.Set("/get_user_id", {200, "u"});
        service.Set("/get_user_files", {200, "[]"});
        std::atomic<int> reports{0};
        // The callback captures the local counter by reference, so it is cleared before returning;
        // a later report must not touch the gone counter.
        client.StatusCallback = [&](std::int32_t) { ++reports; };
        client.SetTestingToken("t");
        ASSERT_TRUE(WaitFor([&] { return reports == 2; }));
        client.StatusCallback = nullptr;
    }

    testsupport::TempDir dir;
    testsupport::ScopedChdir cwd{dir.path()};
    // roaming is the data folder the store is given, and old_folder is the older models folder
    // beneath it.
    const std::filesystem::path roaming = dir.path() / "data";
    const std::filesystem::path old_folder = roaming / "godot/app_userdata/Orlune Eyetracking/models";
    testsupport::FakeModelService service;
    UI_Run_State state;
    ModelServiceClient client{service.url()};
    ModelStore store{state, client, roaming};
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> selected;
};

// Only files ending in lower-case ".model" directly inside a folder are listed, so the .txt file,
// EYE.MODEL and sub/deep.model are left out. Removed names match shown names.
// "2025-01-15_10-30-00/eye" drops the first cloud key but not the local file, whose shown name
// uses "_". "gone" drops "gone.MODEL".
TEST_F(ModelStoreTest, ListsCloudThenOldThenModelsFolderWithoutRemovedOnes) {
    WriteText(old_folder / "old.model", "o");
    WriteText(old_folder / "notes.txt", "n");
    WriteText("eyetracking/Models/2025-01-15_10-30-00_eye.model", "m");
    WriteText("eyetracking/Models/EYE.MODEL", "upper case is not a model file here");
    WriteText("eyetracking/Models/sub/deep.model", "files of subfolders cannot be selected");
    state.et_removed_models = {"2025-01-15_10-30-00/eye", "gone"};
    // Cloud entries come first, in key order as given, then the old folder, then the models
    // folder. Each cloud entry names the models folder as its folder.
    store.Refresh({"s3://b/u/2025-01-15_10-30-00/eye.model", "s3://b/u/2025-02-01_08-00-00/eye.model", "gone.MODEL"});
    EXPECT_EQ(store.Copy(), (std::vector<ModelEntry>{
                                {"s3://b/u/2025-02-01_08-00-00/eye.model", "eyetracking/Models", ModelKindCloud},
                                {"old.model", old_folder.string(), ModelKindOldFolder},
                                {"2025-01-15_10-30-00_eye.model", "eyetracking/Models", ModelKindLocal},
                            }));
    // Without the folders only the cloud remains.
    std::filesystem::remove_all(roaming);
    // With both folders gone, Refresh lists only the cloud key rather than failing.
    std::filesystem::remove_all("eyetracking");
    store.Refresh({"a.model"});
    EXPECT_EQ(store.Copy(), (std::vector<ModelEntry>{{"a.model", "eyetracking/Models", ModelKindCloud}}));
}

TEST_F(ModelStoreTest, LocatesCloudModelsInBothFolders) {
    WriteText("eyetracking/Models/y_eye.model", "m");
    WriteText(old_folder / "y_old.model", "o");
    // The key goes through LocalModelName first: "x/y/eye.model" becomes "y_eye.model", and both
    // folders are checked for that name. Each path is given whether or not the file exists there.
    auto located = store.LocateCloudModel("x/y/eye.model");
    EXPECT_TRUE(located.in_models_folder);
    EXPECT_FALSE(located.in_old_folder);
    EXPECT_EQ(located.models_folder_path, "eyetracking/Models/y_eye.model");
    EXPECT_EQ(located.old_folder_path, (old_folder / "y_eye.model").string());
    located = store.LocateCloudModel("x\\y\\old.model");
    EXPECT_FALSE(located.in_models_folder);
    EXPECT_TRUE(located.in_old_folder);
    // Without a data folder there is no old folder to look in.
    ModelStore no_data(state, client, std::filesystem::path());
    located = no_data.LocateCloudModel("x/y/old.model");
    EXPECT_FALSE(located.in_old_folder);
    EXPECT_EQ(located.old_folder_path, "");
}

// Selections of files already on disk report folder/name with downloaded false. A stored cloud
// model is found through its local name in either folder. No request ever reaches /get_model here.
TEST_F(ModelStoreTest, SelectionsOfEachKind) {
    WriteText(old_folder / "old.model", "o");
    WriteText("eyetracking/Models/local.model", "l");
    WriteText("eyetracking/Models/y_stored.model", "s");
    WriteText(old_folder / "y_elsewhere.model", "e");

    EXPECT_EQ(Select({"old.model", old_folder.string(), ModelKindOldFolder}),
              std::make_pair((old_folder / "old.model").string(), false));
    EXPECT_EQ(Select({"local.model", "eyetracking/Models", ModelKindLocal}),
              std::make_pair(std::string("eyetracking/Models/local.model"), false));
    // A deleted file is still handed over, with the reason in the log.
    EXPECT_EQ(Select({"deleted.model", "eyetracking/Models", ModelKindLocal}),
              std::make_pair(std::string("eyetracking/Models/deleted.model"), false));
    // The missing file is still handed to the callback; only the log records that it was not
    // found.
    EXPECT_NE(LogText().find("Failed to find local model: eyetracking/Models/deleted.model"), std::string::npos);
    // Cloud models already stored are not downloaded again.
    EXPECT_EQ(Select({"x/y/stored.model", "eyetracking/Models", ModelKindCloud}),
              std::make_pair(std::string("eyetracking/Models/y_stored.model"), false));
    EXPECT_EQ(Select({"x/y/elsewhere.model", "eyetracking/Models", ModelKindCloud}),
              std::make_pair((old_folder / "y_elsewhere.model").string(), false));
    EXPECT_EQ(service.Arrived("/get_model"), 0u);
    // The log names the cloud key, not the local file it was found as.
    EXPECT_NE(LogText().find("Model selected: x/y/stored.model"), std::string::npos);
}

TEST_F(ModelStoreTest, CloudSelectionDownloadsAndReportsTheAttempt) {
    ASSERT_NO_FATAL_FAILURE(SetToken());
    // The explicit length of 7 keeps the leading NUL and the 0xFF byte, so the file check below
    // proves the body is written byte for byte.
    service.Set("/get_model", {200, std::string("\x00\xFFmodel", 7), "application/octet-stream"});
    EXPECT_EQ(Select({"s3://b/u/2025-01-15_10-30-00/eye.model", "eyetracking/Models", ModelKindCloud}),
              std::make_pair(std::string("eyetracking/Models/2025-01-15_10-30-00_eye.model"), true));
    EXPECT_EQ(testsupport::ReadText("eyetracking/Models/2025-01-15_10-30-00_eye.model"),
              std::string("\x00\xFFmodel", 7));
    // Every made folder must have exactly owner read, write and execute, and no bits for group or
    // others.
    EXPECT_NE(LogText().find("Model not found locally, downloading..."), std::string::npos);
    // The models folder and the folder above it, made for the program's own files, are the user's alone.
    for (const char* made : {"eyetracking", "eyetracking/Models"})
        EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;

    // A failed download still reports the attempt, with the would-be path and the error.
    service.Set("/get_model", {500, "down"});
    // The failed selection still reports the would-be local path with downloaded true. The error
    // text is kept on the client, and no partial file is left in place.
    EXPECT_EQ(Select({"x/y/eye.model", "eyetracking/Models", ModelKindCloud}),
              std::make_pair(std::string("eyetracking/Models/y_eye.model"), true));
    EXPECT_EQ(client.last_download_error(), "Failed to download model: HTTP 500");
    EXPECT_FALSE(std::filesystem::exists("eyetracking/Models/y_eye.model"));
    // The next selection starts without the old error.
    Select({"local.model", "eyetracking/Models", ModelKindLocal});
    EXPECT_EQ(client.last_download_error(), "");
}

// A download killed before its rename left a temporary as large as a model; the next download
// clears those that no writer holds before it adds its own, and only those of models.
TEST_F(ModelStoreTest, ADownloadFirstRemovesTheTemporariesOfKilledDownloads) {
    ASSERT_NO_FATAL_FAILURE(SetToken());
    service.Set("/get_model", {200, "model"});
    // The child exits at once and is reaped, so its pid belongs to a process that has ended. The
    // temporary named with that pid looks left behind by a killed download.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = "eyetracking/Models/.y_old.model." + std::to_string(gone) + ".0.tmp";
    // This name is not of the ".<model name>.<pid>.<n>.tmp" form, so the cleanup must leave it
    // alone.
    const std::string users = "eyetracking/Models/.notes.2024.1.tmp";
    WriteText(stale, std::string(65536, 'm'));
    WriteText(users, "the user's");
    // Another selection's download still at work.
    platform::ReplacementFile running;
    // Its temporary is held open by this test's still running replacement, so it must survive the
    // cleanup.
    ASSERT_TRUE(running.Open("eyetracking/Models/y_new.model")) << running.error();
    EXPECT_EQ(Select({"x/y/eye.model", "eyetracking/Models", ModelKindCloud}),
              std::make_pair(std::string("eyetracking/Models/y_eye.model"), true));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(running.temporary()));
    EXPECT_TRUE(std::filesystem::exists(users));
    EXPECT_EQ(testsupport::ReadText("eyetracking/Models/y_eye.model"), "model");
}

TEST_F(ModelStoreTest, ModelsFolderThatCannotBeMadeEndsTheSelectionQuietly) {
    ASSERT_NO_FATAL_FAILURE(SetToken());
    service.Set("/get_model", {200, "model"});
    // A plain file named "eyetracking" stops the models folder being made. The selection is still
    // reported, with a write error on the client and a log line.
    WriteText("eyetracking", "a file where the folder should be");
    EXPECT_EQ(Select({"x/y/eye.model", "eyetracking/Models", ModelKindCloud}),
              std::make_pair(std::string("eyetracking/Models/y_eye.model"), true));
    EXPECT_EQ(client.last_download_error(), "Failed to download model: could not write file.");
    EXPECT_NE(LogText().find("Failed to create the models folder"), std::string::npos);
}

// Each refused key must log its reason once and set last_refusal. No download error is set, the
// callback is never called and no request is sent.
TEST_F(ModelStoreTest, HostileKeysNeverLeaveTheModelsFolder) {
    ASSERT_NO_FATAL_FAILURE(SetToken());
    service.Set("/get_model", {200, "payload"});
    std::filesystem::create_directories("eyetracking/Models");
    using eyetracking::ModelKeyRefusal;
    const struct {
        std::string key, reason;
        ModelKeyRefusal refusal;
    } refusals[] = {
        {"x/..", "the key names no file", ModelKeyRefusal::NamesNoFile},
        {"..", "the key names no file", ModelKeyRefusal::NamesNoFile},
        {"a/b/", "the key names no file", ModelKeyRefusal::NamesNoFile},
        {std::string("a/\0", 3), "the key holds a NUL character", ModelKeyRefusal::HoldsNul},
        {std::string("a/b\0.model", 10), "the key holds a NUL character", ModelKeyRefusal::HoldsNul},
        // A 250-byte name: refused before a byte of it is downloaded, not after.
        {"s3://b/u/2025-01-15_10-30-00/" + std::string(244, 'e') + ".model", "the file name would be too long",
         ModelKeyRefusal::TooLong},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.key);
        store.SelectModelAsync({r.key, "eyetracking/Models", ModelKindCloud});
        // The log line comes first, then the refusal that the page says in the user's language.
        WaitFor([&] {
            return testsupport::Count(LogText(), "Model key refused (" + r.reason + ")") == 1 &&
                   store.last_refusal() == r.refusal;
        });
        ASSERT_EQ(testsupport::Count(LogText(), "Model key refused (" + r.reason + ")"), 1);
        EXPECT_EQ(store.last_refusal(), r.refusal);
        EXPECT_EQ(client.last_download_error(), "") << "no download failed: none began";
        // Emptying and reopening the log makes each round's count of exactly one refer to that key
        // alone.
        WriteText("utility.log", "");
        LogFile.Open(dir.file("utility.log"));
    }
    EXPECT_EQ(service.Arrived("/get_model"), 0u);
    // A key that climbs is only a strange name inside the folder.
    EXPECT_EQ(Select({"../../x", "eyetracking/Models", ModelKindCloud}),
              std::make_pair(std::string("eyetracking/Models/.._x"), true));
    EXPECT_EQ(Selected().size(), 1u);
    EXPECT_EQ(service.Arrived("/get_model"), 1u);
    std::vector<std::string> everything;
    // Walking every regular file under the temporary directory shows that the only things written
    // are the download and the log, with nothing outside the models folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) everything.push_back(e.path().lexically_relative(dir.path()).string());
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"eyetracking/Models/.._x", "utility.log"}));
}

// Three threads rebuild the list without pause while this thread copies it. Each copy must be
// empty, from before the first rebuild ends, or hold all three entries: the cloud key, the
// old-folder file and the local file. It must never hold part of a rebuild.
TEST_F(ModelStoreTest, RebuildsAndCopiesNeverMeetHalfDone) {
    WriteText("eyetracking/Models/a.model", "a");
    WriteText(old_folder / "b.model", "b");
    std::atomic<bool> stop{false};
    std::vector<std::thread> rebuilders;
    for (int t = 0; t < 3; ++t)
        rebuilders.emplace_back([&] {
            while (!stop) store.Refresh({"c.model"});
        });
    for (int i = 0; i < 200; ++i) {
        const auto copy = store.Copy();
        EXPECT_TRUE(copy.empty() || copy.size() == 3u);
    }
    // The threads loop until stop is set, and they are joined before the fixture's members, which
    // they use, are destroyed.
    stop = true;
    for (auto& t : rebuilders) t.join();
}

}  // namespace
