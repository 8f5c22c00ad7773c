// The program and the eye-tracking model service: the saved model's download, and where the
// user's token may go (tests/support/program_fixture.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/instance.h"
#include "tests/support/in_child.h"
#include "tests/support/model_service.h"
#include "tests/support/namespaced_child.h"
#include "tests/support/program_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadText;
using testsupport::ProgramAsUser;

// A user with a saved token and a cloud model chosen: the program asks the service at
// ORLUNE_MODEL_SERVICE_URL and stores the model in eyetracking/Models as it was sent (beside the
// user's own copy).
class ProgramWithModelService : public ProgramAsUser {
protected:
    static constexpr const char* kKey = "s3://models/user-7/2025-01-15_10-30-00/eye.model";

    // The saved token and model in settings, which the run named reads; as root, root's home is
    // roots_home, bound over it.
    void StartWithSavedModel(const std::string& name, bool as_root = false) {
        service.Set("/get_user_id", {200, "{\"user_id\": \"user-7\"}"});
        service.Set("/get_user_files", {200, std::string("[\"") + kKey + "\"]"});
        env["ORLUNE_MODEL_SERVICE_URL"] = service.url();
        const std::filesystem::path settings =
            as_root ? roots_home / ".config/OrluneHID/orlune_settings.json" : app / "orlune_settings.json";
        testsupport::WriteText(
            settings, std::string("{\"active_locale\": 1, \"eyetracking\": {\"et_user_token\": \"tok-7\", "
                                  "\"et_selected_model\": \"") +
                          kKey + "\"}}");
        if (as_root) {
            child = Start({}, name, true,
                          InPrivateFolders({"/tmp", "/run"}, {{roots_home, testsupport::RootsHome()}}));
            namespaced_pid = child->pid();
        } else {
            ASSERT_EQ(::chown(settings.c_str(), kNobody, kNobody), 0);
            child = Start({}, name, true,
                          {"setpriv", "nsenter", "--net=" + Network().path(), "setpriv", "--reuid=65534",
                           "--regid=65534", "--clear-groups"});
        }
        ASSERT_TRUE(WaitUntilServing(*child)) << ReadText(root.path() / (name + ".out"));
        EXPECT_TRUE(Network().Holds(child->pid())) << "the run is in the test's network of loopback alone";
    }

    // The service listens in the network that every run of these tests joins, which holds
    // loopback alone: a run reaches it there and nothing beyond the machine, so that a root run
    // that took the address from its environment would be heard, and its requests to the
    // default service go nowhere. (Without root there is no such network, and the tests skip.)
    std::unique_ptr<testsupport::FakeModelService> ServiceInItsNetwork() {
        std::unique_ptr<testsupport::FakeModelService> made;
        network = std::make_unique<testsupport::LoopbackNetwork>(
            [&] { made = std::make_unique<testsupport::FakeModelService>(); });
        return made ? std::move(made) : std::make_unique<testsupport::FakeModelService>();
    }
    std::unique_ptr<testsupport::FakeModelService> service_made = ServiceInItsNetwork();
    testsupport::FakeModelService& service = *service_made;
    std::unique_ptr<ChildProcess> child;
    const std::filesystem::path roots_home = root.path() / "roots-home";
    std::filesystem::path Model() const { return app / "eyetracking/Models/2025-01-15_10-30-00_eye.model"; }
};

// Run as root with the user's environment, the saved token goes to no address that a variable
// names: the service there hears nothing of the run, whose own requests end (at the default
// service, which nothing reaches from the run's network) before it is asked to end.
TEST_F(ProgramWithModelService, AsRootTheTokenGoesToNoAddressTheEnvironmentNames) {
    std::filesystem::create_directories(roots_home / ".config/OrluneHID");
    std::filesystem::permissions(roots_home, std::filesystem::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(StartWithSavedModel("root", true));
    const std::filesystem::path log = roots_home / ".local/state/OrluneHID/utility.log";
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            const std::string text = ReadText(log);
            return text.find("HTTP error for UserId") != std::string::npos ||
                   text.find("API request returned failure for UserId") != std::string::npos;
        },
        kStartTime))
        << ReadText(log);
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*child, "root");
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(ProgramWithModelService, DownloadsTheSavedCloudModelByteForByte) {
    std::string body(200000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    service.Set("/get_model", {200, body, "application/octet-stream"});
    ASSERT_NO_FATAL_FAILURE(StartWithSavedModel("model"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(Model()); }, 60s))
        << ReadText(app / "utility.log");
    EXPECT_EQ(ReadText(Model()), body);
    for (const auto& r : service.Requests()) EXPECT_EQ(r.authorization, "Bearer tok-7");
    ASSERT_EQ(service.Arrived("/get_model"), 1u);
    // Logged just after the file is renamed into place.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return ReadText(app / "utility.log").find("Model downloaded and saved to: eyetracking/Models/") !=
               std::string::npos;
    }));
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*child, "model");
}

TEST_F(ProgramWithModelService, ExitDuringADownloadEndsAtOnceWithoutAModelFile) {
    service.Set("/get_model", {200, std::string(1 << 20, 'm'), "application/octet-stream",
                               std::chrono::milliseconds(0), false, true});
    ASSERT_NO_FATAL_FAILURE(StartWithSavedModel("stalled"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return service.Arrived("/get_model") == 1; }, 60s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Send(platform::kInstanceExit, 10s));
    ExpectCleanExit(*child, "stalled");
    // Far from the download's 180 s time-out (sanitizer builds take their time to wind down).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_FALSE(std::filesystem::exists(Model()));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(app / "eyetracking/Models", ec)) << "no partial file is left";
}

}  // namespace
