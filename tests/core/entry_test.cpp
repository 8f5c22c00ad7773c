#include "core/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/instance.h"

namespace {

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    bool elevated;
    bool hidden, skip, camera, replace, uninstall, token_parsed;
    std::string token;
};

TEST(ParseCommandLine, FlagsAndLinks) {
    const ParseCase cases[] = {
        {"nothing", {}, false, false, false, false, false, false, false, ""},
        {"startup", {"-startupLaunch"}, false, true, false, false, false, false, false, ""},
        {"flags are exact and case-sensitive", {"-StartupLaunch", "-elevatedX", "startupLaunch"}, false,
         false, false, false, false, false, false, ""},
        {"elevated skips the check", {"-elevated"}, false, false, true, false, false, false, false, ""},
        {"camera restart, not elevated", {"-restartCamera"}, false, false, true, true, false, false, false, ""},
        {"camera restart, elevated", {"-restartCamera"}, true, false, true, true, false, true, false, ""},
        {"token runs to the end, ampersands kept", {"voet://login?t=abc&x=1"}, false,
         false, false, false, true, false, true, "abc&x=1"},
        {"link without t= is still a link", {"voet://open"}, false, false, false, false, true, false, false, ""},
        {"first t= wins inside the link", {"voet://x?ext=1&t=z"}, false, false, false, false, true, false, true,
         "1&t=z"},
        {"voet:// anywhere in the argument", {"--url=voet://a?t=q"}, false, false, false, false, true, false, true,
         "q"},
        {"last token wins", {"voet://a?t=one", "voet://b?t=two"}, false, false, false, false, true, false, true,
         "two"},
        {"a later link without t= keeps the token", {"voet://a?t=one", "voet://b"}, false,
         false, false, false, true, false, true, "one"},
        {"empty token", {"voet://a?t="}, false, false, false, false, true, false, true, ""},
        {"flags mix", {"-startupLaunch", "-elevated", "other"}, false, true, true, false, false, false, false, ""},
        {"a start after an update takes over", {"-afterUpdate"}, false, false, false, false, true, false, false, ""},
        {"the update's flag is exact", {"-afterUpdateX", "afterUpdate"}, false, false, false, false, false, false,
         false, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine line = ParseCommandLine(c.args, c.elevated);
        EXPECT_EQ(line.start_hidden, c.hidden);
        EXPECT_EQ(line.skip_instance_check, c.skip);
        EXPECT_EQ(line.camera_restart, c.camera);
        EXPECT_EQ(line.replace_running, c.replace);
        EXPECT_EQ(line.uninstall_camera_request, c.uninstall);
        EXPECT_EQ(line.token_parsed, c.token_parsed);
        EXPECT_EQ(line.token, c.token);
    }
}

TEST(SingleInstanceCheck, TableOfOutcomes) {
    struct Case {
        bool existed, replace, answers;
        InstanceOutcome outcome;
        const char* sent;  // nullptr: nothing sent
    };
    const Case cases[] = {
        {false, false, true, InstanceOutcome::Continue, nullptr},
        {false, true, true, InstanceOutcome::Continue, nullptr},
        {true, false, true, InstanceOutcome::Quit, platform::kInstanceShow},
        {true, false, false, InstanceOutcome::QuitWithMessage, platform::kInstanceShow},
        {true, true, false, InstanceOutcome::Quit, platform::kInstanceExit},
        {true, true, true, InstanceOutcome::Continue, platform::kInstanceExit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "existed " << c.existed << " replace " << c.replace << " answers "
                                        << c.answers);
        std::vector<std::string> sent;
        const InstanceOutcome outcome = SingleInstanceCheck(c.existed, c.replace, [&](const char* command) {
            sent.push_back(command);
            return c.answers;
        });
        EXPECT_EQ(outcome, c.outcome);
        if (c.sent) {
            EXPECT_EQ(sent, std::vector<std::string>{c.sent});
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

// What DecideStartupShortcut is given; helper_refuses is the helper's answer, when asked.
struct Facts {
    bool debugger, entries_refused;
    platform::UserAutostart user;
    bool all_users, packaged, helper_refuses, elevated;
};

// Expects the decision on facts, and whether it asked for the helper's answer.
void ExpectDecision(const Facts& f, bool remove, ShortcutAction action, bool asked) {
    bool was_asked = false;
    const ShortcutDecision d = DecideStartupShortcut(
        f.debugger, f.entries_refused, f.user, f.all_users, f.packaged,
        [&] { return was_asked = true, f.helper_refuses; }, f.elevated);
    EXPECT_EQ(d.remove_user_entry, remove);
    EXPECT_EQ(d.action, action);
    EXPECT_EQ(was_asked, asked);
}

// An entry of the user's making counts and stays; one of ours follows the copy in use: a user's
// copy replaces an entry of a removed copy and keeps one of another copy that is there; an
// installed copy removes the user's entry of any other copy, so that the all-users one decides.
// The program's own check is asked only when the decision depends on it.
TEST(DecideStartupShortcut, FollowsTheCopyInUseAndLeavesTheUsersEntryAlone) {
    using U = platform::UserAutostart;
    using A = ShortcutAction;
    struct Case {
        bool debugger;
        U user;
        bool all_users, refused, elevated;
        bool remove;
        A action;
        bool asked;
    };
    const Case cases[] = {
        {true, U::kNone, false, false, false, false, A::Nothing, false},
        {true, U::kRemovedCopy, false, false, false, false, A::Nothing, false},
        // No entry of the user's: the all-users one counts.
        {false, U::kNone, true, false, false, false, A::Nothing, false},
        {false, U::kNone, true, true, true, false, A::Nothing, false},
        {false, U::kNone, false, true, false, false, A::CreateForUser, true},
        {false, U::kNone, false, true, true, false, A::Nothing, true},
        {false, U::kNone, false, false, true, false, A::Create, true},
        {false, U::kNone, false, false, false, false, A::CreateThroughHelper, true},
        // The user's own making (a Hidden=true one too) counts, whatever the copy.
        {false, U::kUsers, false, false, false, false, A::Nothing, false},
        {false, U::kUsers, false, true, false, false, A::Nothing, false},
        {false, U::kThisCopy, false, false, false, false, A::Nothing, false},
        {false, U::kThisCopyOld, true, true, false, false, A::CreateForUser, false},
        {false, U::kThisCopyOld, false, false, true, false, A::Nothing, false},
        // A user's copy: another copy's entry stays, a removed copy's is replaced.
        {false, U::kOtherCopy, false, true, false, false, A::Nothing, true},
        {false, U::kRemovedCopy, true, true, false, false, A::CreateForUser, true},
        {false, U::kRemovedCopy, false, true, true, false, A::Nothing, true},
        // An installed copy: the user's entry of another copy goes; the all-users one then counts,
        // or is asked for.
        {false, U::kOtherCopy, true, false, false, true, A::Nothing, true},
        {false, U::kRemovedCopy, true, false, false, true, A::Nothing, true},
        {false, U::kOtherCopy, false, false, false, true, A::CreateThroughHelper, true},
        {false, U::kRemovedCopy, false, false, true, true, A::Create, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.debugger << " user " << static_cast<int>(c.user) << " all " << c.all_users
                                        << " refused " << c.refused << " root " << c.elevated);
        ExpectDecision({c.debugger, false, c.user, c.all_users, false, c.refused, c.elevated}, c.remove,
                       c.action, c.asked);
    }
}

// A copy that the package installed, whose entry for all users its administrator removed: that
// entry stays removed, as if it were there. Nobody is asked for it and the user's own entry of
// another copy still goes; an entry of the user's making, the debugger and a copy that no entry
// may name decide as ever.
TEST(DecideStartupShortcut, ThePackagesEntryRemovedByItsAdministratorStaysRemoved) {
    using U = platform::UserAutostart;
    using A = ShortcutAction;
    const struct {
        const char* why;
        bool debugger, entries_refused;
        U user;
        bool all_users, elevated;
        bool remove;
        A action;
        bool asked;
    } cases[] = {
        {"no entry at all", false, false, U::kNone, false, false, false, A::Nothing, false},
        {"no entry at all, as root", false, false, U::kNone, false, true, false, A::Nothing, false},
        {"the entry there too", false, false, U::kNone, true, false, false, A::Nothing, false},
        {"the user's entry of another copy", false, false, U::kOtherCopy, false, false, true, A::Nothing,
         true},
        {"the user's entry of a removed copy", false, false, U::kRemovedCopy, false, true, true, A::Nothing,
         true},
        {"the user's own making", false, false, U::kUsers, false, false, false, A::Nothing, false},
        {"ours for this copy, as an older version wrote it", false, false, U::kThisCopyOld, false, false,
         false, A::CreateForUser, false},
        {"under a debugger", true, false, U::kOtherCopy, false, false, false, A::Nothing, false},
        {"a copy that no entry may name", false, true, U::kRemovedCopy, false, false, false, A::Nothing,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ExpectDecision({c.debugger, c.entries_refused, c.user, c.all_users, true, false, c.elevated},
                       c.remove, c.action, c.asked);
    }
}

// A copy that no entry may name (one that another user could change) gets none, whatever would
// otherwise be written, and leaves every entry as it stands.
TEST(DecideStartupShortcut, ACopyNoEntryMayNameGetsNone) {
    using U = platform::UserAutostart;
    for (const U user : {U::kNone, U::kThisCopyOld, U::kOtherCopy, U::kRemovedCopy}) {
        for (const bool helper_refuses : {false, true}) {
            for (const bool elevated : {false, true}) {
                SCOPED_TRACE(testing::Message() << "user " << static_cast<int>(user) << " helper refuses "
                                                << helper_refuses << " root " << elevated);
                const ShortcutDecision d = DecideStartupShortcut(
                    false, true, user, false, false, [&] { return helper_refuses; }, elevated);
                EXPECT_FALSE(d.remove_user_entry);
                EXPECT_EQ(d.action, ShortcutAction::Nothing);
            }
        }
    }
}

}  // namespace
