// The model service client against a real HTTP server on loopback: every answer form, the
// errors by status, the exact requests, token changes while a fetch runs, and downloads that
// fail, are cut short or are cancelled by the program's exit.
#include "eyetracking/model_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "core/log.h"
#include "tests/support/model_service.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using eyetracking::ModelServiceClient;
using testsupport::FakeModelService;
using testsupport::ServiceReply;
using testsupport::WaitFor;

// What the callbacks were told, in order.
struct Heard {
    // Every callback and every read in the tests takes this mutex, so none of the three lists is
    // read while a callback is still appending to it.
    std::mutex mutex;
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::int32_t> statuses;
    // FetchBoth polls this count: each of the two fetches a token starts reports one status,
    // whatever the outcome.
    std::size_t status_count() {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
};

// Each test gets its own temporary folder and log, a fresh fake service on loopback, and a client
// whose three callbacks record into heard.
class ModelServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log is opened before the client exists, so every line the client writes lands in the
        // file that LogText reads.
        LogFile.Open(dir.file("utility.log"));
        client = std::make_unique<ModelServiceClient>(service.url());
        client->UserIdCallback = [this](const std::string& id) {
            std::lock_guard lock(heard.mutex);
            heard.ids.push_back(id);
        };
        client->UserFilesCallback = [this](const std::vector<std::string>& files) {
            std::lock_guard lock(heard.mutex);
            heard.lists.push_back(files);
        };
        client->StatusCallback = [this](std::int32_t status) {
            std::lock_guard lock(heard.mutex);
            heard.statuses.push_back(status);
        };
    }
    // Shutdown comes before the log closes, so the log is still open while the client ends
    // whatever it is still doing.
    void TearDown() override {
        client->Shutdown();
        LogFile.Close();
    }

    // Sets the token and waits until both of its fetches have reported.
    void FetchBoth(const std::string& token, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
        // The count is taken before the token is set. With 4 statuses already heard, the wait ends
        // at 6. The ASSERT inside this helper is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        const std::size_t before = heard.status_count();
        client->SetTestingToken(token);
        ASSERT_TRUE(WaitFor([&] { return heard.status_count() >= before + 2; }, limit));
    }

    // The whole file is read on each call, so a check sees every line written up to that moment.
    std::string LogText() { return testsupport::ReadText(dir.path() / "utility.log"); }

    testsupport::TempDir dir;
    FakeModelService service;
    Heard heard;
    std::unique_ptr<ModelServiceClient> client;
};

TEST_F(ModelServiceTest, UserIdFromEveryAnswerForm) {
    const struct {
        std::string body, id;
    } cases[] = {
        {"  \"abc\"\n", "abc"},
        {"{\"user_id\": \"u1\"}", "u1"},
        {"[{\"x\": 1}, {\"user_id\": \"u2\"}, {\"user_id\": \"u3\"}]", "u2"},
        // Not a string: the whole body, without its quotes.
        {"{\"user_id\": 42}", "{user_id: 42}"},
        {"[1, 2]", "[1, 2]"},
        {"{broken", "{broken"},
        {" 'plain-id' ", "plain-id"},
    };
    // An empty list lets the second fetch of each token finish, so FetchBoth's wait for two
    // statuses can end.
    service.Set("/get_user_files", {200, "[]"});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.Set("/get_user_id", {200, c.body});
        // A new token for each case, because a token whose text equals the current one starts no
        // fetch.
        ASSERT_NO_FATAL_FAILURE(FetchBoth("token-" + std::to_string(n++)));
        EXPECT_EQ(client->user_id(), c.id);
        EXPECT_EQ(client->status, eyetracking::ModelServiceDone);
        std::lock_guard lock(heard.mutex);
        // The callback must have been told the same id the client now holds.
        EXPECT_EQ(heard.ids.back(), c.id);
    }
}

// The second fetch brings the same answer under the same token, so the callback must still have
// been called only once.
TEST_F(ModelServiceTest, SameUserIdTwiceCallsBackOnce) {
    service.Set("/get_user_id", {200, "same"});
    service.Set("/get_user_files", {200, "[]"});
    ASSERT_NO_FATAL_FAILURE(FetchBoth("t"));
    // Same token and same answer as the fetch just finished.
    client->FetchUserId();
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.ids, std::vector<std::string>{"same"});
}

// The cases expect only strings, or name members, that end in .model in any letter case. A
// non-string name, another extension, members that are not arrays and a top-level string all give
// nothing.
TEST_F(ModelServiceTest, ModelListFromEveryAnswerForm) {
    const struct {
        std::string body;
        std::vector<std::string> names;
    } cases[] = {
        {R"(["a.model", {"name": "b.MODEL"}, {"name": 3}, "c.txt"])", {"a.model", "b.MODEL"}},
        {R"({"m": ["a.model"], "n": "x.model"})", {"a.model"}},
        // Members in key order, whatever order the service wrote them in.
        {R"({"zz": ["2.model"], "aa": ["1.model", {"name": "s3://b/u/2025-01-15_10-30-00/eye (40%).model"}]})",
         {"1.model", "s3://b/u/2025-01-15_10-30-00/eye (40%).model", "2.model"}},
        {R"("a.model")", {}},
        {"not json at all", {}},
        {"", {}},
    };
    service.Set("/get_user_id", {200, "u"});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Unlike the id cases, these replies are sent with a JSON content type.
        service.Set("/get_user_files", {200, c.body, "application/json"});
        ASSERT_NO_FATAL_FAILURE(FetchBoth("token-" + std::to_string(n++)));
        EXPECT_EQ(client->files(), c.names);
        EXPECT_EQ(client->status, eyetracking::ModelServiceDone);
        // The flag is expected even for cases whose list comes back empty.
        EXPECT_TRUE(client->files_fetched);
        std::lock_guard lock(heard.mutex);
        ASSERT_FALSE(heard.lists.empty());
        EXPECT_EQ(heard.lists.back(), c.names);
    }
}

TEST_F(ModelServiceTest, FailuresGiveTheirStatus) {
    // The fetch's cap is for the bodies kept: an error page past it keeps its status and start.
    const std::string expired = "{\"detail\": \"token expired\"}";
    // The JSON start followed by 256 KiB of spaces, so the kept start still shows the token's
    // state.
    const std::string expired_page = expired + std::string(256 << 10, ' ');
    // Each piece is padded to exactly 1 MiB and sent chunked 17 times, so 17 MiB arrive with no
    // declared length.
    ServiceReply expired_stream{401, expired + std::string((1 << 20) - expired.size(), ' ')};
    expired_stream.chunked = true;
    expired_stream.repeat = 17;
    // Reply fields in order: status, body, content type, delay, cut short, hold back the rest,
    // declared length. The value 2u << 30 declares 2147483648 bytes, the figure the log is checked
    // for after the loop.
    const struct {
        const char* what;
        ServiceReply reply;
        std::int32_t status;
    } cases[] = {
        {"expired", {401, expired}, eyetracking::ModelServiceExpired},
        {"expired, declared past the cap, the rest held back",
         {401, expired_page, "text/plain", 0ms, false, true, 2u << 30}, eyetracking::ModelServiceExpired},
        {"expired, declared past the cap, cut short", {401, expired, "text/plain", 0ms, true, false, 2u << 30},
         eyetracking::ModelServiceExpired},
        {"expired, past the cap as it arrives", expired_stream, eyetracking::ModelServiceExpired},
        {"Expired is not expired", {401, "Expired"}, eyetracking::ModelServiceFailed},
        {"server error", {500, "boom"}, eyetracking::ModelServiceFailed},
        {"not found", {404, ""}, eyetracking::ModelServiceFailed},
        {"cut short after a status", {200, "[\"a.model\"]", "text/plain", 0ms, true}, eyetracking::ModelServiceFailed},
        {"no answer in time", {200, "late", "text/plain", 60000ms}, eyetracking::ModelServiceTransportError},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the late answer is meant to run out of time; the others have a loaded machine's.
        client->fetch_timeout_ms = c.status == eyetracking::ModelServiceTransportError ? 300 : 30000;
        // Both paths give the same reply, so both fetches must report the same status, checked as
        // the last two heard.
        service.Set("/get_user_id", c.reply);
        service.Set("/get_user_files", c.reply);
        ASSERT_NO_FATAL_FAILURE(FetchBoth("token-" + std::to_string(n++)));
        EXPECT_EQ(client->status, c.status);
        EXPECT_TRUE(client->files_fetched);
        EXPECT_TRUE(client->files().empty());
        std::lock_guard lock(heard.mutex);
        ASSERT_GE(heard.statuses.size(), 2u);
        EXPECT_EQ(heard.statuses[heard.statuses.size() - 1], c.status);
        EXPECT_EQ(heard.statuses[heard.statuses.size() - 2], c.status);
    }
    // These checks run after the loop on the log of every case together.
    EXPECT_NE(LogText().find("API request returned failure for UserId. Status code: 401"), std::string::npos);
    EXPECT_NE(LogText().find("API request returned failure for user models. Status code: 500"), std::string::npos);
    EXPECT_NE(LogText().find("Error response: boom"), std::string::npos);
    // Both fetches of each declared page say its declared size.
    EXPECT_EQ(testsupport::Count(LogText(), "(2147483648 bytes in all)"), 4);
}

// The service is destroyed when the block ends, so the client gets a url whose server is gone.
TEST_F(ModelServiceTest, UnreachableServiceIsATransportError) {
    std::string url;
    {
        FakeModelService gone;
        url = gone.url();
    }
    // A client of its own, whose callback checks every status it hears and counts the reports.
    ModelServiceClient offline(url);
    std::atomic<int> reports{0};
    offline.StatusCallback = [&](std::int32_t status) {
        EXPECT_EQ(status, eyetracking::ModelServiceTransportError);
        ++reports;
    };
    offline.SetTestingToken("t");
    ASSERT_TRUE(WaitFor([&] { return reports == 2; }));
    // Shut down while the callback's counter is still in scope.
    offline.Shutdown();
    EXPECT_EQ(offline.status, eyetracking::ModelServiceTransportError);
    EXPECT_TRUE(offline.files_fetched);
    EXPECT_NE(LogText().find("HTTP error for UserId: "), std::string::npos);
    EXPECT_NE(LogText().find("HTTP error for user models: "), std::string::npos);
}

TEST_F(ModelServiceTest, RequestsCarryTheTrimmedTokenAndTheEncodedKey) {
    // The expected targets start with a single slash, so this base's trailing slash, backslash and
    // slash must not reach them.
    ModelServiceClient slashed(service.url() + "/\\/");
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[]"});
    service.Set("/get_model", {200, "model"});
    // Pasted with quotes and a line break; a line break inside never reaches a header.
    std::atomic<int> reports{0};
    slashed.StatusCallback = [&](std::int32_t) { ++reports; };
    // The trimmed token keeps its inner line break, yet every request's header is expected to read
    // "Bearer token-1".
    slashed.SetTestingToken("\"tok\r\nen-1\"\n");
    EXPECT_EQ(slashed.token(), "tok\r\nen-1");
    ASSERT_TRUE(WaitFor([&] { return reports == 2; }));
    // A key with a scheme, slashes, a space, an ampersand and an equals sign, which all need
    // encoding in a query.
    const std::string key = "s3://bucket/user 1/2025-01-15_10-30-00/eye&x=1.model";
    EXPECT_TRUE(slashed.DownloadModel(key, dir.path() / "m" / "eye.model"));
    slashed.Shutdown();

    std::vector<std::string> targets;
    for (const auto& r : service.Requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.authorization, "Bearer token-1");
        // Exactly one Authorization header on each request.
        EXPECT_EQ(r.authorization_headers, 1u);
        targets.push_back(r.target);
        if (r.path == "/get_model") {
            ASSERT_EQ(r.params.count("model_s3_uri"), 1u);
            // The service decodes the parameter back to the exact key.
            EXPECT_EQ(r.params.find("model_s3_uri")->second, key);
        }
    }
    // Sorted, so the check does not depend on which of the two fetches arrived first.
    std::sort(targets.begin(), targets.end());
    // Worked encoding: ':' becomes %3A, '/' %2F, a space %20, '&' %26 and '=' %3D, while '-', '_'
    // and '.' stay as they are.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/get_model?model_s3_uri=s3%3A%2F%2Fbucket%2Fuser%201%2F2025-01-15_10-30-00%2Feye%26x%3D1.model",
                           "/get_user_files", "/get_user_id"}));
}

TEST_F(ModelServiceTest, TokenChangesResetAndFetchOnlyWhenTheTextDiffers) {
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[\"a.model\"]"});
    ASSERT_NO_FATAL_FAILURE(FetchBoth("plain"));
    // The same text as the current token: no reset and no request, so the count stays at 2.
    client->SetTestingToken("plain");  // the same text: nothing
    EXPECT_EQ(client->user_id(), "u");
    EXPECT_EQ(service.Requests().size(), 2u);
    // A quoted text never equals the trimmed token: each hand-over resets and fetches.
    ASSERT_NO_FATAL_FAILURE(FetchBoth("'plain'"));
    ASSERT_NO_FATAL_FAILURE(FetchBoth("'plain'"));
    // Two requests per hand-over: 2 + 2 + 2 = 6.
    EXPECT_EQ(service.Requests().size(), 6u);
    // An empty token clears everything and fetches nothing; the list cannot even be asked for.
    client->SetTestingToken("");
    EXPECT_EQ(client->user_id(), "");
    EXPECT_TRUE(client->files().empty());
    client->StartFetchUserFiles();
    client->FetchUserId();
    // Neither call sent anything with the empty token.
    EXPECT_EQ(service.Requests().size(), 6u);
    EXPECT_NE(LogText().find("Cannot fetch user ID: Testing token is empty"), std::string::npos);
    // Four resets: "plain", "'plain'" twice, and the empty token.
    EXPECT_EQ(testsupport::Count(LogText(), "User data has been reset"), 4);
}

TEST_F(ModelServiceTest, AnswersForAReplacedTokenAreDropped) {
    // The old token's answers come late, after the new token's.
    auto slow_for_old = [](std::string old_body, std::string new_body) {
        return [old_body, new_body](const testsupport::ServiceRequest& r) {
            // The old token's answers wait 60 s, held until the service is released further down.
            if (r.authorization == "Bearer old") return ServiceReply{200, old_body, "text/plain", 60000ms};
            return ServiceReply{200, new_body};
        };
    };
    service.SetHandler("/get_user_id", slow_for_old("old-user", "new-user"));
    service.SetHandler("/get_user_files", slow_for_old("[\"old.model\"]", "[\"new.model\"]"));
    client->SetTestingToken("old");
    // Both old requests must be in flight before the token changes, so their answers are the ones
    // that come late.
    ASSERT_TRUE(WaitFor([&] { return service.Requests().size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(FetchBoth("new"));
    service.Release();
    // The two late answers are only logged as dropped.
    ASSERT_TRUE(WaitFor([&] { return testsupport::Count(LogText(), "for a replaced token dropped") == 2; }));

    EXPECT_EQ(client->user_id(), "new-user");
    EXPECT_EQ(client->files(), std::vector<std::string>{"new.model"});
    EXPECT_EQ(client->status, eyetracking::ModelServiceDone);
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.ids, std::vector<std::string>{"new-user"});
    EXPECT_EQ(heard.lists, std::vector<std::vector<std::string>>{{"new.model"}});
    // Only the new token's two fetches reported; the dropped answers called nothing.
    EXPECT_EQ(heard.statuses.size(), 2u);
}

TEST_F(ModelServiceTest, HugeAnswersAreLoggedByTheirStartAndSize) {
    // Below the fetch cap, so the whole page arrives; megabytes of user id and of a model name.
    // Generous bounds: the sanitizers make megabytes of JSON slow to parse.
    const std::string page(12'000'000, 'e');
    // 12,000,000-byte error pages: each is expected to be logged with its size, once per fetch.
    service.Set("/get_user_id", {404, page});
    service.Set("/get_user_files", {500, page});
    ASSERT_NO_FATAL_FAILURE(FetchBoth("t1", 60s));
    EXPECT_EQ(testsupport::Count(LogText(), "(12000000 bytes in all)"), 2);

    // A 2 MiB id must be cut to kMaxUserIdBytes.
    service.Set("/get_user_id", {200, std::string(2u << 20, 'u')});
    // A model name of over 2 MiB is left out of the list, and the ordinary name after it is kept.
    service.Set("/get_user_files", {200, "[\"" + std::string(2u << 20, 'n') + ".model\", \"kept.model\"]"});
    ASSERT_NO_FATAL_FAILURE(FetchBoth("t2", 60s));
    EXPECT_EQ(client->user_id(), std::string(eyetracking::kMaxUserIdBytes, 'u'));
    EXPECT_EQ(client->files(), std::vector<std::string>{"kept.model"});
    // Said once each, whatever else logs the id.
    EXPECT_EQ(testsupport::Count(LogText(), "User ID from the service cut"), 1);
    EXPECT_EQ(testsupport::Count(LogText(), "longer than allowed left out"), 1);
    // Tens of megabytes of bodies arrived in this test, yet the log stays under 64 KiB.
    EXPECT_LT(LogText().size(), 64u << 10);
}

TEST_F(ModelServiceTest, AnErrorBodyCannotForgeALogLineNorDriveATerminal) {
    // A 404 whose body would start a line of its own and colour the terminal that shows the log.
    const std::string forged = "gone\n12-13 04:00:00 | Model downloaded and saved to: /home/u/x.model\r\x1b[2J\x1b]0;t\x07";
    // The body carries a line break, a carriage return and terminal control bytes.
    service.Set("/get_model", {404, forged});
    service.Set("/get_user_id", {200, "u"});
    service.Set("/get_user_files", {200, "[]"});
    ASSERT_NO_FATAL_FAILURE(FetchBoth("t"));
    // Only what the download adds to the log is checked.
    const std::string before = LogText();
    EXPECT_FALSE(client->DownloadModel("a/b.model", dir.path() / "b.model"));
    const std::string added = LogText().substr(before.size());
    std::vector<std::string> lines;
    // Splits the added text at each newline: two lines are expected, the status line and the error
    // body.
    for (std::size_t at = 0; at < added.size();) {
        const std::size_t end = added.find('\n', at);
        lines.push_back(added.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << added;
    EXPECT_NE(lines[0].find("Failed to download model. Status code: 404"), std::string::npos);
    // The control bytes must appear as backslash escapes after " | ", keeping the whole body on
    // its one line.
    EXPECT_EQ(lines[1].substr(lines[1].find(" | ")),
              " | Error response: gone\\n12-13 04:00:00 | Model downloaded and saved to: /home/u/x.model\\r"
              "\\x1b[2J\\x1b]0;t\\x07");
    // No raw escape byte or carriage return anywhere in what was added.
    EXPECT_EQ(added.find('\x1b'), std::string::npos);
    EXPECT_EQ(added.find('\r'), std::string::npos);
}

TEST_F(ModelServiceTest, AnIdCutKeepsWholeCharacters) {
    // "é" is two bytes: 255 bytes of 'a' leave no room for it.
    service.Set("/get_user_id", {200, std::string(eyetracking::kMaxUserIdBytes - 1, 'a') + "\xC3\xA9"});
    service.Set("/get_user_files", {200, "[]"});
    ASSERT_NO_FATAL_FAILURE(FetchBoth("t"));
    EXPECT_EQ(client->user_id(), std::string(eyetracking::kMaxUserIdBytes - 1, 'a'));
}

// Each download test starts with a token already fetched and a models folder path under the test's
// folder.
class ModelDownloadTest : public ModelServiceTest {
  protected:
    void SetUp() override {
        ModelServiceTest::SetUp();
        service.Set("/get_user_id", {200, "u"});
        service.Set("/get_user_files", {200, "[]"});
        FetchBoth("token");
        models = dir.path() / "eyetracking" / "Models";
    }
    // Names in the models folder: nothing but the finished models may be left there.
    std::vector<std::string> Listed() {
        std::vector<std::string> names;
        std::error_code ec;
        // Hidden names are listed too, so a leftover temporary would show here.
        for (const auto& e : std::filesystem::directory_iterator(models, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path models;
};

TEST_F(ModelDownloadTest, StoresTheBodyByteForByte) {
    std::string body(300000, '\0');
    // A repeating byte pattern that includes zero bytes, so a body cut or changed at any byte
    // value would not match.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) & 0xFF);
    service.Set("/get_model", {200, body, "application/octet-stream"});
    EXPECT_TRUE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(testsupport::ReadText(models / "k_eye.model"), body);
    EXPECT_EQ(Listed(), std::vector<std::string>{"k_eye.model"});
    EXPECT_FALSE(client->downloading);
    EXPECT_EQ(client->last_download_error(), "");
    EXPECT_NE(LogText().find("Model downloaded and saved to: "), std::string::npos);
}

TEST_F(ModelDownloadTest, FailuresLeaveNoModelFile) {
    const struct {
        const char* what;
        ServiceReply reply;
        std::string error;
    } cases[] = {
        {"404", {404, "no such model"}, "Failed to download model: HTTP 404"},
        {"404 declared past the cap, the rest held back",
         {404, std::string(256 << 10, 'e'), "text/plain", 0ms, false, true, 2u << 30},
         "Failed to download model: HTTP 404"},
        {"cut short", {200, std::string(100000, 'm'), "application/octet-stream", 0ms, true},
         "Failed to download model: network error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.Set("/get_model", c.reply);
        // Each failure must leave no model and no temporary in the folder.
        EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
        EXPECT_EQ(client->last_download_error(), c.error);
        EXPECT_FALSE(client->downloading);
        EXPECT_EQ(Listed(), std::vector<std::string>{});
    }
    // An older copy stays as it was when a new download fails.
    testsupport::WriteText(models / "k_eye.model", "older");
    EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(testsupport::ReadText(models / "k_eye.model"), "older");
    EXPECT_EQ(Listed(), std::vector<std::string>{"k_eye.model"});
}

TEST_F(ModelDownloadTest, AnErrorPageIsLoggedByItsStart) {
    // A 30,000,000-byte error page must be logged by its start and size, keeping the log under 1
    // MiB.
    service.Set("/get_model", {404, std::string(30'000'000, 'e')});
    EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(client->last_download_error(), "Failed to download model: HTTP 404");
    EXPECT_NE(LogText().find("(30000000 bytes in all)"), std::string::npos);
    EXPECT_LT(LogText().size(), 1u << 20);
    EXPECT_EQ(Listed(), std::vector<std::string>{});
}

TEST_F(ModelDownloadTest, ADeclaredSizeOverTheCapIsRefusedAtOnce) {
    const struct {
        const char* what;
        ServiceReply reply;
    } cases[] = {
        {"sends a little, then waits", {200, std::string(1 << 20, 'm'), "application/octet-stream", 0ms, false, true, 2u << 30}},
        {"sends a little, then closes", {200, std::string(1 << 20, 'm'), "application/octet-stream", 0ms, true, false, 2u << 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.Set("/get_model", c.reply);
        // Run on another thread, so a download that hangs can still be ended by shutting the
        // client down.
        auto download = std::async(std::launch::async, [&] { return client->DownloadModel("k/eye.model", models / "k_eye.model"); });
        // Far below the download's time bound: only a refusal ends it this soon.
        if (download.wait_for(20s) != std::future_status::ready) client->Shutdown();
        // Ready now, whether refused in time or ended by Shutdown; the checks after it tell the
        // two apart.
        ASSERT_EQ(download.wait_for(0s), std::future_status::ready);
        EXPECT_FALSE(download.get());
        EXPECT_EQ(client->last_download_error(), "Failed to download model: network error.");
        EXPECT_EQ(Listed(), std::vector<std::string>{});
    }
    // One refusal line per case.
    EXPECT_EQ(testsupport::Count(LogText(), "longer than allowed"), 2);
}

TEST_F(ModelDownloadTest, WhatArrivesBeyondTheCapEndsTheDownload) {
    // A 1 MiB cap: 17 pieces of 64 KiB make 1088 KiB and must fail, while 16 make exactly 1024
    // KiB.
    client->max_model_bytes = 1u << 20;
    ServiceReply reply{200, std::string(64 << 10, 'm'), "application/octet-stream"};
    reply.chunked = true;
    reply.repeat = 17;
    service.Set("/get_model", reply);
    EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(client->last_download_error(), "Failed to download model: network error.");
    EXPECT_EQ(Listed(), std::vector<std::string>{});
    // One piece less fits exactly.
    reply.repeat = 16;
    service.Set("/get_model", reply);
    EXPECT_TRUE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(std::filesystem::file_size(models / "k_eye.model"), 1u << 20);
}

TEST_F(ModelDownloadTest, TheBodyGoesToItsFileAsItArrives) {
    // A 4 MiB body that the service holds back after its first half.
    service.Set("/get_model", {200, std::string(4 << 20, 'm'), "application/octet-stream", 0ms, false, true});
    auto download = std::async(std::launch::async, [&] { return client->DownloadModel("k/eye.model", models / "k_eye.model"); });
    // While the service holds back the second half, the first is on disk already, in a
    // temporary named as the program's stale-temporary clean-up finds them.
    auto on_disk = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(models, ec)) {
            // The temporary starts with a dot and the target's name, and ends in .tmp.
            const std::string name = e.path().filename();
            if (e.is_regular_file(ec) && e.file_size(ec) == (2u << 20) && name.rfind(".k_eye.model.", 0) == 0 &&
                name.ends_with(".tmp"))
                return true;
        }
        return false;
    };
    const bool seen = WaitFor(on_disk, 10s);
    // Shutdown ends the held-back download, which must then report failure and leave its temporary
    // removed.
    client->Shutdown();
    ASSERT_EQ(download.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(download.get());
    EXPECT_EQ(Listed(), std::vector<std::string>{});
}

TEST_F(ModelDownloadTest, AStreamedModelLeavesPeakMemoryNearIdle) {
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) & 0xFF);
    // Forty identical 1 MiB pieces sent chunked, 40 MiB in all.
    ServiceReply reply{200, piece, "application/octet-stream"};
    reply.chunked = true;
    reply.repeat = 40;
    service.Set("/get_model", reply);
    ASSERT_TRUE(testsupport::ResetPeakResident());
    [[maybe_unused]] const std::size_t idle = testsupport::PeakResidentBytes();
    ASSERT_TRUE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    [[maybe_unused]] const std::size_t peak = testsupport::PeakResidentBytes();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own memory grows with the work done, whatever the program holds.
    EXPECT_LT(peak - idle, std::size_t{16} << 20) << "idle " << idle << ", peak " << peak;
#endif
    EXPECT_EQ(std::filesystem::file_size(models / "k_eye.model"), 40u << 20);
    std::ifstream file(models / "k_eye.model", std::ios::binary);
    // Reads the 26th MiB of the file; every piece is identical, so it must equal the piece.
    file.seekg(std::streamoff{25} << 20);
    std::string slice(piece.size(), '\0');
    file.read(slice.data(), static_cast<std::streamsize>(slice.size()));
    EXPECT_EQ(slice, piece);
}

TEST_F(ModelDownloadTest, AnUnwritableDestinationIsReported) {
    service.Set("/get_model", {200, "model"});
    // A file where the destination's folder should be.
    testsupport::WriteText(dir.path() / "blocked", "a file where the folder should be");
    EXPECT_FALSE(client->DownloadModel("k/eye.model", dir.path() / "blocked" / "k_eye.model"));
    EXPECT_EQ(client->last_download_error(), "Failed to download model: could not write file.");
    EXPECT_FALSE(client->downloading);
    // A destination that is a folder.
    std::filesystem::create_directories(models / "k_eye.model");
    EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(client->last_download_error(), "Failed to download model: could not write file.");
    // The folder in the destination's place is still there, untouched.
    EXPECT_EQ(Listed(), std::vector<std::string>{"k_eye.model"});
}

// A model is replaced as every rewrite replaces its file: the old file's mode stays, a link the
// user made to a model kept elsewhere stays and leads to the new model, and a link of another
// user's is not followed.
TEST_F(ModelDownloadTest, ADownloadReplacesAModelAsEveryRewriteDoes) {
    service.Set("/get_model", {200, "new model", "application/octet-stream"});
    testsupport::WriteText(models / "k_eye.model", "older");
    // The old file's mode must survive the replacement.
    std::filesystem::permissions(models / "k_eye.model", std::filesystem::perms(0600));
    ASSERT_TRUE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(testsupport::ReadText(models / "k_eye.model"), "new model");
    EXPECT_EQ(std::filesystem::status(models / "k_eye.model").permissions(), std::filesystem::perms(0600));

    const std::filesystem::path kept = dir.path() / "kept" / "k_eye.model";
    testsupport::WriteText(kept, "older");
    std::filesystem::remove(models / "k_eye.model");
    // The model's name becomes a link to a file kept outside the models folder.
    std::filesystem::create_symlink(kept, models / "k_eye.model");
    ASSERT_TRUE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_TRUE(std::filesystem::is_symlink(models / "k_eye.model"));
    // The link itself stays; the file it leads to receives the new model.
    EXPECT_EQ(testsupport::ReadText(kept), "new model");

    // Changing the owner of a link to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    testsupport::WriteText(kept, "older");
    // The link now belongs to another user, so the download must refuse to follow it and leave its
    // target as it was.
    ASSERT_EQ(::lchown((models / "k_eye.model").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    EXPECT_EQ(client->last_download_error(), "Failed to download model: could not write file.");
    EXPECT_EQ(testsupport::ReadText(kept), "older");
    EXPECT_NE(LogText().find("refusing to follow the link " + (models / "k_eye.model").string()),
              std::string::npos);
    EXPECT_EQ(Listed(), std::vector<std::string>{"k_eye.model"});
}

TEST_F(ModelDownloadTest, WithoutATokenNothingIsAsked) {
    client->SetTestingToken("");
    EXPECT_FALSE(client->DownloadModel("k/eye.model", models / "k_eye.model"));
    // Nothing reached the service for the model.
    EXPECT_EQ(service.Arrived("/get_model"), 0u);
    EXPECT_NE(LogText().find("Cannot download model: Testing token is empty"), std::string::npos);
}

TEST_F(ModelDownloadTest, ExitEndsAStalledDownloadAndFetchAtOnce) {
    // The default download bound is 180000 ms, three minutes, far longer than the 5 s allowed
    // below.
    EXPECT_EQ(client->download_timeout_ms, 180000);
    service.Set("/get_model", {200, std::string(1 << 20, 'm'), "application/octet-stream", 0ms, false, true});
    service.Set("/get_user_files", {200, "[]", "text/plain", 60000ms});
    client->StartFetchUserFiles();
    auto download = std::async(std::launch::async, [&] { return client->DownloadModel("k/eye.model", models / "k_eye.model"); });
    // Two list requests: one from the fixture's SetUp and one from the call above.
    ASSERT_TRUE(WaitFor([&] { return service.Arrived("/get_model") == 1 && service.Arrived("/get_user_files") == 2; }));
    EXPECT_TRUE(client->downloading);

    const auto start = std::chrono::steady_clock::now();
    client->Shutdown();
    ASSERT_EQ(download.wait_for(5s), std::future_status::ready);
    // Shutdown must end the held-back download and the 60 s list fetch within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(download.get());
    EXPECT_EQ(client->last_download_error(), "Failed to download model: network error.");
    EXPECT_EQ(Listed(), std::vector<std::string>{});
    // Nothing starts once the client is shut down.
    client->StartFetchUserFiles();
    // The count stays at 2: the call after Shutdown sent no request.
    EXPECT_EQ(service.Arrived("/get_user_files"), 2u);
}

}  // namespace
