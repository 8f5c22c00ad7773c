// Toasts through the real desktop thread and libnotify, to a fake notification server on a
// private session bus.
#include "ui/toasts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "ui/ui.h"

namespace {

using namespace std::chrono_literals;

class Toasts : public testing::Test {
protected:
    void SetUp() override {
        // Skips the whole test when NoToastsHere gives a non-empty reason.
        if (std::string why = testsupport::NoToastsHere(); !why.empty()) GTEST_SKIP() << why;
        session = std::make_unique<testsupport::DesktopSession>(dir.path(), false);
        ASSERT_TRUE(session->has_bus());
        // The private bus is exported and both display variables are removed, so notifications can
        // only go over this session bus.
        env.Set("DBUS_SESSION_BUS_ADDRESS", session->bus_address());
        env.Set("DISPLAY", std::nullopt);
        env.Set("WAYLAND_DISPLAY", std::nullopt);
        // The desktop entry that the toast setup writes goes under this directory, as the first
        // test checks.
        env.Set("XDG_DATA_HOME", (dir.path() / "data").string());
        // The server must own its bus name before the desktop thread starts, so the first toast
        // reaches it.
        server = std::make_unique<testsupport::FakeNotificationServer>(session->bus_address());
        ASSERT_TRUE(server->owns_name());
        platform::StartDesktop();
        setup_toasts();
    }
    void TearDown() override {
        // Teardown runs in reverse order of SetUp: desktop thread first, then toast state, then
        // server and bus.
        platform::StopDesktop();
        reset_toasts();
        server.reset();
        session.reset();
    }

    // Runs the UI thread's queue until done is set or time runs out.
    static bool PumpUntil(const std::atomic<bool>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Click actions are queued on ui.commands and run only when this thread drains the
            // queue. That is why the click runs on the test thread.
            ui.commands.RunPending();
            std::this_thread::sleep_for(10ms);
        }
        return done;
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    std::unique_ptr<testsupport::DesktopSession> session;
    std::unique_ptr<testsupport::FakeNotificationServer> server;
};

TEST_F(Toasts, ShowsTitleAndTextAndRunsTheClickOnTheUiThread) {
    std::atomic<bool> clicked{false};
    std::atomic<int> clicks{0};
    std::thread::id click_thread;
    // The first argument is the body and the second the title, which arrives as the summary.
    show_toast("Second line", "\xF0\x9F\x8E\x89 First line", [&] {
        click_thread = std::this_thread::get_id();
        ++clicks;
        clicked = true;
    });
    auto call = server->WaitForCall(0, 10s);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->app_name, kToastAppName);
    EXPECT_EQ(call->summary, "\xF0\x9F\x8E\x89 First line");
    EXPECT_EQ(call->body, "Second line");
    EXPECT_EQ(call->desktop_entry, kToastEntryId);
    EXPECT_EQ(call->timeout, 25000);
    ASSERT_GE(call->actions.size(), 2u);
    EXPECT_EQ(call->actions[0], "default");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/applications" / (std::string(kToastEntryId) + ".desktop")));

    // Another application's notification is not ours.
    server->EmitActionInvoked(call->id + 100, "default");
    // The matching id must run the click once, after the queue is pumped.
    server->EmitActionInvoked(call->id, "default");
    ASSERT_TRUE(PumpUntil(clicked, 10s));
    EXPECT_EQ(click_thread, std::this_thread::get_id());
    // Close reason 2 after the click. The wait and the extra drain show that closing queues no
    // second run of the action.
    server->EmitClosed(call->id, 2);
    std::this_thread::sleep_for(200ms);
    ui.commands.RunPending();
    EXPECT_EQ(clicks, 1);
}

TEST_F(Toasts, ClosingRunsNothingAndShutdownClosesLiveToasts) {
    std::atomic<bool> clicked{false};
    show_toast("a", "b", [&] { clicked = true; });
    show_toast("c", "d", [&] { clicked = true; });
    auto first = server->WaitForCall(0, 10s);
    auto second = server->WaitForCall(1, 10s);
    ASSERT_TRUE(first && second);
    // Closing one toast must never run its action, so PumpUntil gives up after 300 ms.
    server->EmitClosed(first->id, 2);
    EXPECT_FALSE(PumpUntil(clicked, 300ms));
    platform::StopDesktop();
    // The live toast is closed at the end (the first one too when its closing had not yet
    // come back from the server).
    const std::vector<std::uint32_t> closed = server->closed_by_client();
    EXPECT_NE(std::find(closed.begin(), closed.end(), second->id), closed.end());
}

TEST_F(Toasts, OtherThreadsShowNothingAndReleaseTheAction) {
    auto token = std::make_shared<int>(0);
    // Shown from a thread other than the one that ran setup. Nothing is sent, and the action, with
    // its copy of token, is destroyed, leaving one owner.
    std::thread([&] { show_toast("text", "title", [token] {}); }).join();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(server->WaitForCall(0, 300ms));
}

TEST(ToastsWithoutBus, SetupIsSilentAndNothingIsShown) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // The bus address names a socket that doesn't exist, so every connection fails.
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    env.Set("DISPLAY", std::nullopt);
    env.Set("XDG_DATA_HOME", (dir.path() / "data").string());
    platform::StartDesktop();
    setup_toasts();
    auto token = std::make_shared<int>(0);
    show_toast("text", "title", [token] {});
    // The failed send releases the click action.
    for (int i = 0; i < 200 && token.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    // After the failed send, only the test's own pointer may remain.
    EXPECT_EQ(token.use_count(), 1);
    platform::StopDesktop();
    reset_toasts();
}

}  // namespace
