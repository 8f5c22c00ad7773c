// The lighthouse configuration jobs against the lighthouse_console stand-in and the
// simulated headset behind the real device thread: the dialogues in order and byte for byte,
// the files they leave, the edits, progress and busy bytes, the failures with their texts,
// the refresh code in the headset's memory configuration, the shared slot and the exit.
#include "platform/paths.h"
#include "platform/process.h"
#include "steamvr/lighthouse_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/log.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "device/memory_config.h"
#include "tests/support/fake_lighthouse_console.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kLighthouseConfig;
using testsupport::kLighthouseSerial;
using testsupport::ReadText;
using testsupport::SimIdentity;
using testsupport::WaitFor;
using testsupport::WriteText;

// The backup file's name, one per lighthouse serial; tests read it by this relative name because
// the fixture runs inside the work folder.
const std::string kBackup = std::string("lighthouse_config_backup_") + kLighthouseSerial + ".json";

// Replaces only the first occurrence. When the text is absent it records a test failure, so a
// fixture that no longer matches is noticed instead of passing through unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// What a job must feed the tool: select the serial, one command, exit, each line ending in CRLF.
std::string Dialogue(const std::string& command) {
    return std::string("serial ") + kLighthouseSerial + "\r\n" + command + "\r\nexit\r\n";
}
// The three dialogues of a full IPD job, in order: backup download, working copy download, working
// copy upload.
const std::string kBackupDialogue = Dialogue("downloadconfig " + kBackup);
const std::string kDownloadDialogue = Dialogue("downloadconfig lighthouse_config_new.json");
const std::string kUploadDialogue = Dialogue("uploadconfig lighthouse_config_new.json");

// Chooses which starter Start calls.
enum class Job { Ipd, Refresh, Flash };

// One shown message box, with the progress counter's value at that moment, or -1 when the job has
// no counter (flash).
struct Message {
    std::string text;
    std::int32_t progress;  // the job's progress while its box shows
};

// Fixture wiring LighthouseJobs to a simulated headset behind the real device thread and a fake
// console tool. It also changes the working directory to a fresh folder for each test.
class LighthouseJobsTest : public ::testing::Test {
  protected:
    // Services with millisecond waits so retries and settles stay short; the message box records
    // each text with the progress counter Start picked.
    void SetUp() override {
        std::filesystem::create_directories(work);
        LogFile.Open((work / "utility.log").string());
        SetLanguage(1);
        LighthouseJobServices s;
        s.device = &device;
        s.ui = &ui;
        s.slot = &slot;
        // Runs on the job thread; the mutex guards messages against the test thread reading them.
        s.message_box = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            std::atomic<std::int32_t>* progress = box_progress;
            messages.push_back({text, progress ? progress->load() : -1});
        };
        // A long bound so healthy dialogues never time out; failure tests shorten it.
        s.dialogue_timeout = 20s;
        s.file_retry_wait = 5ms;
        s.upload_settle_wait = 5ms;
        s.flash_settle_wait = 5ms;
        jobs = std::make_unique<LighthouseJobs>(std::move(s));

        // Points the state at the fake tool and its folder and marks the folder valid, so starters
        // pass their folder check.
        state.lighthouse_console_path = fake.tool().string();
        state.steamvr_path = fake.folder().string();
        state.steamvr_folder_valid = true;
        state.ipd_mm = 64;
        // A known serial, so starters pass their serial check; one test clears it to see the
        // refusal.
        device.lighthouseSerial.Set(kLighthouseSerial);
    }

    // Stops and joins the jobs before ending the device thread, so no job still uses the device.
    // Then the fake must report no protocol violations and every busy byte must be clear.
    void TearDown() override {
        jobs->Stop();
        jobs->Join();
        ui.running = false;
        device.JoinDeviceThread();
        EXPECT_EQ(fake.Violations(), "");
        EXPECT_FALSE(ui.ipd_job_busy || ui.refresh_job_busy || ui.flash_job_busy);
        LogFile.Close();
    }

    // The device thread with the serial known, for the jobs that write into the headset.
    void StartHeadset() {
        // Plugs the simulator as a normal headset, starts the device thread and waits until it
        // runs and has read the headset's serial.
        sim.Plug(SimIdentity::Normal);
        ui.running = true;
        device.StartDeviceThread();
        // ASSERT ends the test at once if the device thread never starts.
        ASSERT_TRUE(WaitFor([&] { return device.threadStarted == 1; }));
        ASSERT_TRUE(testsupport::WaitForSerial(device, "VO2E00001234"));
        device.lighthouseSerial.Set(kLighthouseSerial);
    }

    // Chooses the counter before starting, so a box shown at once still reads the right one; flash
    // has no counter.
    void Start(Job job) {
        box_progress = job == Job::Ipd ? &ui.ipd_job_progress : job == Job::Refresh ? &ui.refresh_job_progress : nullptr;
        if (job == Job::Ipd) jobs->StartIpdConfigJob(state);
        if (job == Job::Refresh) jobs->StartRefreshRateConfigJob(state);
        if (job == Job::Flash) jobs->StartConfigFlashJob(state);
    }
    // Join returns once the job thread has ended, so every check after RunJob sees the finished
    // job.
    void RunJob(Job job) {
        Start(job);
        jobs->Join();
    }
    // Copies under the lock, so callers can iterate without racing the job thread.
    std::vector<Message> Messages() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const auto& m : Messages()) texts.push_back(m.text);
        return texts;
    }
    // Text id plus a suffix such as " (0x2)", built to match a shown message exactly.
    static std::string Text(TextId id, const char* suffix = "") { return GetText(id) + suffix; }

    testsupport::TempDir dir;
    std::filesystem::path work = dir.path() / "utility";
    // The comma expression creates the work folder before ScopedChdir enters it. dir and work are
    // declared above, so they are already initialised.
    testsupport::ScopedChdir in_work{(std::filesystem::create_directories(dir.path() / "utility"), work)};
    // The fake tool lives under a folder path containing a space.
    testsupport::FakeLighthouseConsole fake{dir.path() / "Steam Library" / "SteamVR"};
    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    UiShared ui;
    // Built from sim, ui and sysfs, which must stay declared above it so they are initialised
    // first.
    HeadsetDevice device{testsupport::SimDeviceConfig(sim, ui, sysfs)};
    UI_Run_State state;
    // The thread slot the jobs use; starters that refuse leave it unjoinable.
    std::thread slot;
    std::unique_ptr<LighthouseJobs> jobs;
    std::mutex mutex;
    std::vector<Message> messages;
    // Atomic because Start writes it on the test thread while the message box reads it on the job
    // thread.
    std::atomic<std::atomic<std::int32_t>*> box_progress{nullptr};
};

// First IPD job: three dialogues, only the first default_mm changed to 64, progress at 75 during
// the upload settle and at 100 afterwards.
TEST_F(LighthouseJobsTest, IpdJobBacksUpOnceEditsTheFirstDefaultMmAndUploads) {
    // With a 300 ms settle the job stays at 75 long enough for the poll to see it.
    jobs->services().upload_settle_wait = 300ms;  // long enough to see progress 75
    Start(Job::Ipd);
    EXPECT_TRUE(ui.ipd_job_busy);
    ASSERT_TRUE(WaitFor([&] { return ui.ipd_job_progress == 75 && fake.Uploads().size() == 1; }));
    EXPECT_TRUE(ui.ipd_job_busy);
    jobs->Join();
    EXPECT_EQ(ui.ipd_job_progress, 100);
    EXPECT_FALSE(ui.ipd_job_busy);
    EXPECT_EQ(Texts(), std::vector<std::string>{});

    // Backup first, then the download and the upload of the working copy.
    ASSERT_EQ(fake.Runs(), 3);
    EXPECT_EQ(fake.Stdin(1), kBackupDialogue);
    EXPECT_EQ(fake.Stdin(2), kDownloadDialogue);
    EXPECT_EQ(fake.Stdin(3), kUploadDialogue);
    // Removing the edited key from the output and the original key from the input must leave equal
    // texts, so nothing else in the file changed.
    const std::string edited = Replaced(kLighthouseConfig, "\"default_mm\": 63.5,", "\"default_mm\": 64,");
    EXPECT_EQ(Replaced(edited, "\"default_mm\": 64,", ""), Replaced(kLighthouseConfig, "\"default_mm\": 63.5,", ""))
        << "only the first default_mm changes";
    EXPECT_EQ(ReadText(kBackup), kLighthouseConfig);
    EXPECT_EQ(ReadText("lighthouse_config_new.json"), edited);
    EXPECT_EQ(fake.Uploads(), std::vector<std::string>{edited});
    EXPECT_EQ(fake.Served(), edited);

    // The next job finds the backup: two runs, and the backup keeps the first configuration.
    state.ipd_mm = 60;
    RunJob(Job::Ipd);
    EXPECT_EQ(fake.Runs(), 5);
    EXPECT_EQ(fake.Stdin(4), kDownloadDialogue);
    EXPECT_EQ(ReadText(kBackup), kLighthouseConfig);
    EXPECT_EQ(fake.Served(), Replaced(kLighthouseConfig, "\"default_mm\": 63.5,", "\"default_mm\": 60,"));
    EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// "flood" prints a lot but finishes, so the job succeeds. "flood-forever" never ends, so the 500
// ms bound must end the job with text 26 and no second upload.
TEST_F(LighthouseJobsTest, AChattyToolDoesNotHoldUpTheJobAndAnEndlessOneFailsWithinTheBound) {
    fake.SetModes({"flood"});
    RunJob(Job::Ipd);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    EXPECT_EQ(fake.Uploads().size(), 1u);

    fake.SetModes({"flood-forever"});
    jobs->services().dialogue_timeout = 500ms;
    const auto started = std::chrono::steady_clock::now();
    RunJob(Job::Ipd);
    // Staying under 5 s shows the output was drained and the bound was kept.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(Texts(), std::vector<std::string>{Text(26, " (0x2)")});
    EXPECT_EQ(fake.Uploads().size(), 1u);
    // Logged with how it ended and the start of what the tool said, not all of it.
    const std::string log = ReadText(work / "utility.log");
    // The log line holds the end reason and the start of the tool's output with newlines escaped.
    // It stays shorter than kDialogueOutputKept plus 300 characters.
    const std::size_t at = log.find("lighthouse_console did not finish");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("(did not end in time): Lighthouse Console (test stand-in)\\nlh> "), std::string::npos)
        << line.substr(0, 300);
    EXPECT_NE(line.find("yyyy"), std::string::npos);
    EXPECT_LT(line.size(), platform::kDialogueOutputKept + 300);
}

// An installed copy keeps its backups and working copy in the user's data folder, whose path
// may hold what the tool's input cannot carry.
TEST_F(LighthouseJobsTest, JobsRunInADataFolderWhosePathHoldsQuotesBackslashesOrSpaces) {
    // Saves the program's file homes and restores them when the test ends, even after a failed
    // ASSERT.
    struct RestoredHomes {
        const platform::FileHomes saved = platform::ProgramFileHomes();
        ~RestoredHomes() { platform::SetProgramFileHomes(saved); }
    } restored;
    // Folder names with quotes, backslashes, doubled and trailing spaces, a lone quote and a
    // trailing backslash.
    const char* const folders[] = {"a \"quoted\" home", "back\\slash", "two  spaces ", "\"", "end\\"};
    int runs = 0;
    for (const char* name : folders) {
        SCOPED_TRACE(name);
        const std::filesystem::path data = dir.path() / "home" / name / ".local" / "share" / "orlune";
        std::filesystem::create_directories(data);
        platform::FileHomes homes;
        homes.config = homes.state = homes.cache = homes.data = data;
        platform::SetProgramFileHomes(homes);
        // runs grows by 3 per folder, so the IPD goes 60, 61, 62, 63, 64. Each folder starts
        // without a backup and so sees all three dialogues.
        state.ipd_mm = 60 + runs / 3;
        RunJob(Job::Ipd);
        EXPECT_EQ(Texts(), std::vector<std::string>{});
        ASSERT_EQ(fake.Runs(), runs + 3);
        EXPECT_EQ(fake.Stdin(runs + 1), kBackupDialogue);
        EXPECT_EQ(fake.Stdin(runs + 2), kDownloadDialogue);
        EXPECT_EQ(fake.Stdin(runs + 3), kUploadDialogue);
        // The fake's run log records its working directory; the tool must run inside the data
        // folder, which the path in its input never names.
        EXPECT_NE(fake.RunLog(runs + 1).find("\ncwd: " + data.string() + "\n"), std::string::npos);
        const std::string edited =
            Replaced(kLighthouseConfig, "\"default_mm\": 63.5,", "\"default_mm\": " + std::to_string(state.ipd_mm) + ",");
        EXPECT_EQ(ReadText(data / kBackup), kLighthouseConfig);
        EXPECT_EQ(ReadText(data / "lighthouse_config_new.json"), edited);
        EXPECT_EQ(fake.Served(), edited);
        // Resets the configuration in the fake, so the next folder's backup again equals the
        // standard text.
        fake.SetServed(kLighthouseConfig);
        runs += 3;
    }
    EXPECT_FALSE(std::filesystem::exists(work / kBackup)) << "nothing lands in the working directory";
}

// An empty backup, a cut one and one from a controller are each replaced by a fresh download equal
// to what the fake held before the job.
TEST_F(LighthouseJobsTest, ABrokenBackupIsRemadeFromTheHeadset) {
    const std::string foreign = Replaced(kLighthouseConfig, "\"device_class\": \"hmd\"", "\"device_class\": \"controller\"");
    for (const std::string& broken : {std::string(), std::string("{\"device_class\": \"hmd\""), foreign}) {
        SCOPED_TRACE(broken);
        WriteText(kBackup, broken);
        const int runs = fake.Runs();
        const std::string in_headset = fake.Served();
        RunJob(Job::Ipd);
        EXPECT_EQ(fake.Runs(), runs + 3);
        EXPECT_EQ(fake.Stdin(runs + 1), kBackupDialogue);
        EXPECT_EQ(ReadText(kBackup), in_headset);
        EXPECT_EQ(Texts(), std::vector<std::string>{});
    }
}

// When the backup download does not parse, the job shows text 9 with 0x1 at progress 0, deletes
// the file and stops after one run. The next job makes a backup again and runs three times, 1 + 3
// = 4.
TEST_F(LighthouseJobsTest, ABackupDownloadThatDoesNotParseIsDeletedAndTriedAgainNextTime) {
    fake.SetModes({"broken-json 1"});
    RunJob(Job::Refresh);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].text, Text(9, " (0x1)"));
    EXPECT_EQ(Messages()[0].progress, 0);
    EXPECT_FALSE(std::filesystem::exists(kBackup));
    EXPECT_EQ(fake.Runs(), 1);
    EXPECT_EQ(ui.refresh_job_progress, 100);

    RunJob(Job::Refresh);
    EXPECT_EQ(fake.Runs(), 4);
    EXPECT_EQ(ReadText(kBackup), kLighthouseConfig);
}

// One failure case: modes for the fake, an optional served configuration, the expected text,
// suffix and progress when the box showed, whether a good backup exists beforehand, and the
// refresh rate.
struct FailureRow {
    const char* name;
    Job job;
    std::vector<std::string> modes;
    std::string served;  // empty: the standard configuration
    TextId text;
    const char* suffix;
    std::int32_t progress_at_box;
    bool backup_present = true;
    std::int32_t refresh_rate = 1;
};

// Lets gtest print a row by its name.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class LighthouseJobFailures : public LighthouseJobsTest, public ::testing::WithParamInterface<FailureRow> {};

// Every failure shows exactly one box, ends its progress at 100, uploads nothing, leaves no
// pending refresh code and keeps a good backup as it was.
TEST_P(LighthouseJobFailures, ShowTheirTextEndAt100AndUploadNothing) {
    const FailureRow& row = GetParam();
    fake.SetModes(row.modes);
    if (!row.served.empty()) fake.SetServed(row.served);
    if (row.backup_present) WriteText(kBackup, kLighthouseConfig);
    jobs->services().dialogue_timeout = 500ms;
    state.refresh_rate = row.refresh_rate;
    const auto started = std::chrono::steady_clock::now();
    RunJob(row.job);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(Messages().size(), 1u) << row.name;
    EXPECT_EQ(Messages()[0].text, Text(row.text, row.suffix));
    EXPECT_EQ(Messages()[0].progress, row.progress_at_box);
    EXPECT_EQ(row.job == Job::Ipd ? ui.ipd_job_progress.load() : ui.refresh_job_progress.load(), 100);
    EXPECT_EQ(fake.Uploads(), std::vector<std::string>{});
    EXPECT_EQ(ui.pending_refresh_code, 0);
    if (row.backup_present) {
        EXPECT_EQ(ReadText(kBackup), kLighthouseConfig);
    }
}

// Renames the first two default_mm keys, so the IPD edit finds no key to change.
const std::string kNoDefaultMm = Replaced(Replaced(kLighthouseConfig, "\"default_mm\": 63.5,", "\"offset_mm\": 63.5,"),
                                          "\"default_mm\": 63.5,", "\"offset_mm\": 63.5,");

// Progress at the box follows where the job stopped: 0 before the backup was made, 25 at the
// download, 50 after it.
INSTANTIATE_TEST_SUITE_P(
    Rows, LighthouseJobFailures,
    ::testing::Values(
        FailureRow{"backup dialogue fails", Job::Ipd, {"exit-early 1"}, "", 9, " (0x2)", 0, false},
        FailureRow{"silent tool", Job::Refresh, {"silent"}, "", 9, " (0x2)", 0, false},
        FailureRow{"download fails", Job::Ipd, {"exit-early 1"}, "", 26, " (0x2)", 25},
        FailureRow{"download leaves no file", Job::Refresh, {"no-file 1"}, "", 26, " (0x1)", 25},
        FailureRow{"another headset's configuration", Job::Ipd, {"foreign 1"}, "", 10, "", 25},
        FailureRow{"download not JSON", Job::Refresh, {"broken-json 1"}, "", 12, " (0x1)", 50},
        FailureRow{"no render height", Job::Refresh, {}, Replaced(kLighthouseConfig, "eye_target_height", "eye_height"),
                   10, "", 50},
        // The positional edit eats the comma after a three-digit size: caught before upload.
        FailureRow{"three-digit size", Job::Refresh, {},
                   Replaced(kLighthouseConfig, "\"eye_target_height_in_pixels\": 2544", "\"eye_target_height_in_pixels\": 960"),
                   12, " (0x2)", 50},
        FailureRow{"upload fails", Job::Refresh, {"exit-early 2"}, "", 24, "", 50}),
    [](const auto& info) {
        // gtest parameter names allow only letters, digits and '_', so every other character of
        // the row name becomes '_'.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// A download without default_mm stays as it came in the working copy. Text 23 shows at 50, and the
// only run is the download because the backup exists.
TEST_F(LighthouseJobsTest, IpdWithoutDefaultMmShowsText23AndLeavesTheDownloadAsItCame) {
    WriteText(kBackup, kLighthouseConfig);
    fake.SetServed(kNoDefaultMm);
    RunJob(Job::Ipd);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].text, Text(23));
    EXPECT_EQ(Messages()[0].progress, 50);
    EXPECT_EQ(ReadText("lighthouse_config_new.json"), kNoDefaultMm);
    EXPECT_EQ(fake.Uploads(), std::vector<std::string>{});
    EXPECT_EQ(fake.Runs(), 1);
}

// Rate 1 rewrites the render size to 1920, while 0 and 2 give 2544. The rate then becomes the
// refresh code, pending in ui and finally written into the simulated headset.
TEST_F(LighthouseJobsTest, RefreshJobWritesTheRenderSizeThenTheCodeIntoTheHeadset) {
    StartHeadset();
    WriteText(kBackup, kLighthouseConfig);
    const std::string at1920 = Replaced(Replaced(kLighthouseConfig, "\"eye_target_height_in_pixels\": 2544",
                                                 "\"eye_target_height_in_pixels\": 1920"),
                                        "\"eye_target_width_in_pixels\": 2544", "\"eye_target_width_in_pixels\": 1920");
    const struct {
        std::int32_t rate;
        std::string served, uploaded;
    } rows[] = {{1, kLighthouseConfig, at1920}, {0, at1920, kLighthouseConfig}, {2, at1920, kLighthouseConfig}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        fake.SetServed(row.served);
        state.refresh_rate = row.rate;
        // A stale code the job must replace with the rate.
        state.refresh_code = 7;
        RunJob(Job::Refresh);
        EXPECT_EQ(Texts(), std::vector<std::string>{});
        EXPECT_EQ(state.refresh_code, static_cast<std::uint32_t>(row.rate));
        const std::vector<std::string> uploads = fake.Uploads();
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads.back(), row.uploaded);
        EXPECT_EQ(ui.pending_refresh_code, row.rate);
        EXPECT_FALSE(ui.memory_config_busy);
        // The write's last reports leave the device thread's queue after the job has ended.
        EXPECT_TRUE(WaitFor([&] {
            // Finds the entry tagged 13 and waits until it holds one byte equal to the rate.
            const auto entries = sim.Data().config.entries();
            const auto refresh =
                std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.first == 13; });
            return refresh != entries.end() &&
                   refresh->second == std::vector<std::uint8_t>{static_cast<std::uint8_t>(row.rate)};
        }));
    }
    // With the backup already there, each job makes two runs, download and upload: 3 × 2 = 6.
    EXPECT_EQ(fake.Runs(), 6);
}

// The refresh code goes into the headset only through a verified read: an area without the
// headset's own text (another device's, or a read gone wrong) is not written back.
TEST_F(LighthouseJobsTest, RefreshCodeIsNotWrittenOverAnAreaThatDoesNotVerify) {
    // Removes the headset's text entry from the simulated memory area before plugging it in, so
    // the read before the write fails to verify.
    auto entries = sim.Data().config.entries();
    std::erase_if(entries, [](const auto& e) { return e.first == kConfigTagHeadsetText; });
    sim.Update([&](auto& d) { d.config.SetImage(testsupport::SimConfigArea::Build(entries)); });
    StartHeadset();
    WriteText(kBackup, kLighthouseConfig);
    fake.SetServed(kLighthouseConfig);
    state.refresh_rate = 1;
    RunJob(Job::Refresh);
    // The code stays pending in ui, the log says the verify failed, and the area's commit count
    // stays 0.
    EXPECT_EQ(ui.pending_refresh_code, 1);
    EXPECT_NE(ReadText(work / "utility.log").find("Failed to verify memory configuration before write"),
              std::string::npos);
    EXPECT_EQ(sim.Data().config.commits(), 0) << "the refresh code was written without a verified read";
}

// The picked path has a space and parentheses, and the upload names it in double quotes. With no
// backup yet, the backup dialogue runs first.
TEST_F(LighthouseJobsTest, FlashUploadsThePickedFileByItsQuotedName) {
    const std::filesystem::path picked = dir.path() / "my backups" / "lighthouse (old).json";
    std::filesystem::create_directories(picked.parent_path());
    const std::string old = Replaced(kLighthouseConfig, "63.5", "61");
    WriteText(picked, old);
    state.lighthouse_config_file = picked.string();
    RunJob(Job::Flash);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    ASSERT_EQ(fake.Runs(), 2);
    EXPECT_EQ(fake.Stdin(1), kBackupDialogue);
    EXPECT_EQ(fake.Stdin(2), Dialogue("uploadconfig \"" + picked.string() + "\""));
    EXPECT_EQ(fake.Served(), old);
    EXPECT_EQ(ReadText(kBackup), kLighthouseConfig);
    // A successful flash asks for a restart.
    EXPECT_TRUE(ui.steamvr_restart_needed);
}

// Each refused file yields one text and no tool run. A wrong identity or a name with a line break
// or quote gives 28, cut JSON gives 29, and a missing file or a folder gives 30.
TEST_F(LighthouseJobsTest, FlashRefusesFilesThatAreNotThisHeadsetsConfiguration) {
    WriteText(kBackup, kLighthouseConfig);
    std::filesystem::create_directories(dir.path() / "folder.json");
    const struct {
        const char* name;
        std::string file;
        std::string content;  // written when not empty
        std::string message;
    } rows[] = {
        {"not an Orlune configuration", "other.json", Replaced(kLighthouseConfig, "\"hmd\"", "\"tracker\""), Text(28)},
        {"not JSON", "cut.json", kLighthouseConfig.substr(0, kLighthouseConfig.rfind('}')), Text(29)},
        {"missing", "missing.json", "", Text(30)},
        {"a folder", "folder.json", "", Text(30)},
        {"a line break in the name", "two\nlines.json", kLighthouseConfig, Text(28)},
        {"a quote in the name", "quo\"te.json", kLighthouseConfig, Text(28)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path file = dir.path() / row.file;
        if (!row.content.empty()) WriteText(file, row.content);
        state.lighthouse_config_file = file.string();
        // Safe to clear without the lock only because the previous job has been joined.
        messages.clear();
        RunJob(Job::Flash);
        EXPECT_EQ(Texts(), std::vector<std::string>{row.message});
        EXPECT_FALSE(ui.steamvr_restart_needed);
    }
    EXPECT_EQ(fake.Runs(), 0);
    EXPECT_EQ(fake.Uploads(), std::vector<std::string>{});
}

// A garbage backup is replaced by a fresh download first. A backup download that does not parse is
// removed, yet the flash still uploads.
TEST_F(LighthouseJobsTest, FlashReplacesABrokenBackupAndGoesOnWithoutOne) {
    const std::filesystem::path picked = dir.path() / "picked.json";
    WriteText(picked, kLighthouseConfig);
    state.lighthouse_config_file = picked.string();
    WriteText(kBackup, "garbage");
    RunJob(Job::Flash);
    EXPECT_EQ(ReadText(kBackup), kLighthouseConfig);

    // A backup download that does not parse is not kept; the upload happens all the same.
    std::filesystem::remove(kBackup);
    fake.SetModes({"broken-json 3"});
    ui.steamvr_restart_needed = false;
    RunJob(Job::Flash);
    EXPECT_FALSE(std::filesystem::exists(kBackup));
    EXPECT_EQ(fake.Uploads().size(), 2u);
    EXPECT_TRUE(ui.steamvr_restart_needed);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// A backup that is there but cannot be read (here a folder; as the user, also root's 0600 file
// that a run with sudo left) may be the only copy of the headset's first configuration: no job
// removes it or has the tool write over it. A job that needs the backup ends with text 9; the
// flash, which goes on without one, goes on.
TEST_F(LighthouseJobsTest, ABackupThatCannotBeReadIsNeverReplaced) {
    // Makes the backup a folder with a file inside, so it exists but cannot be read as a file.
    WriteText(kBackup + "/kept", "x");
    RunJob(Job::Ipd);
    // The IPD job stops before any run; the flash skips the backup and makes only the upload run.
    EXPECT_EQ(Texts(), std::vector<std::string>{Text(9, " (0x1)")});
    EXPECT_EQ(fake.Runs(), 0);

    const std::filesystem::path picked = dir.path() / "picked.json";
    WriteText(picked, kLighthouseConfig);
    state.lighthouse_config_file = picked.string();
    messages.clear();
    RunJob(Job::Flash);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    ASSERT_EQ(fake.Runs(), 1);
    EXPECT_EQ(fake.Stdin(1), Dialogue("uploadconfig \"" + picked.string() + "\""));
    EXPECT_TRUE(ui.steamvr_restart_needed);

    // The folder's content survives both jobs, and the log says the backup was left as it is.
    EXPECT_EQ(ReadText(kBackup + "/kept"), "x");
    const std::string log = ReadText(work / "utility.log");
    EXPECT_NE(log.find(kBackup + " (not a regular file); it is left as it is"), std::string::npos) << log;
}

// A missing serial refuses all three jobs with text 22, and a bad folder refuses the flash with
// 27. No thread is made and the tool never runs.
TEST_F(LighthouseJobsTest, StartersCheckTheSerialAndTheFolderFirst) {
    device.lighthouseSerial.Set("");
    RunJob(Job::Ipd);
    RunJob(Job::Refresh);
    RunJob(Job::Flash);
    state.steamvr_folder_valid = false;
    device.lighthouseSerial.Set(kLighthouseSerial);
    RunJob(Job::Flash);
    EXPECT_EQ(Texts(), (std::vector<std::string>{Text(22), Text(22), Text(22), Text(27)}));
    EXPECT_FALSE(slot.joinable());
    EXPECT_EQ(fake.Runs(), 0);
}

TEST_F(LighthouseJobsTest, ANewStartJoinsTheOldJobBeforeItMarksItselfBusy) {
    // The first job fails at the end of its bound; its end must not clear the second's busy byte.
    fake.SetModes({"silent", "no-file"});
    jobs->services().dialogue_timeout = 400ms;
    Start(Job::Ipd);
    Start(Job::Ipd);
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_TRUE(ui.ipd_job_busy);
    EXPECT_EQ(ui.ipd_job_progress, 0);
    jobs->Join();
    EXPECT_EQ(Texts(), (std::vector<std::string>{Text(9, " (0x2)"), Text(9, " (0x2)")}));
    EXPECT_FALSE(ui.ipd_job_busy);
}

TEST_F(LighthouseJobsTest, ExitDuringAJobEndsItPromptlyWithoutAMessage) {
    // A tool that never answers, under the product's two-minute bound.
    fake.SetModes({"silent"});
    jobs->services().dialogue_timeout = 120s;
    Start(Job::Refresh);
    ASSERT_TRUE(WaitFor([&] { return fake.Runs() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    // Stop must cut the silent dialogue short of its 120 s bound; Join returns within 2 s without
    // a box.
    jobs->Stop();
    jobs->Join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    EXPECT_FALSE(ui.refresh_job_busy);
    // Nothing starts once the program is leaving.
    Start(Job::Ipd);
    EXPECT_FALSE(slot.joinable());
}

// A picked file that cannot be read yet (a folder stands in its place, as while another
// program still makes it) is tried again through the whole retry window: ten waits after the
// first try. Only a lower bound: a loaded machine makes the window longer, never shorter.
TEST_F(LighthouseJobsTest, AnUnreadablePickedFileIsTriedThroughTheWholeRetryWindow) {
    WriteText(kBackup, kLighthouseConfig);
    constexpr auto kWait = 40ms;
    jobs->services().file_retry_wait = kWait;
    std::filesystem::create_directories(dir.path() / "busy.json");
    state.lighthouse_config_file = (dir.path() / "busy.json").string();
    const auto started = std::chrono::steady_clock::now();
    RunJob(Job::Flash);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10 * (kWait - 1ms));
    EXPECT_EQ(Texts(), std::vector<std::string>{Text(30)});
    EXPECT_EQ(fake.Runs(), 0);
}

// A configuration counts as this headset's only with the hmd device class and both display fields
// matching; changing any one of them makes it foreign.
TEST(LighthouseIdentity, EachOfTheThreeMarksIsNeeded) {
    const struct {
        const char* name;
        std::string text;
        bool ours;
    } rows[] = {
        {"this headset model's configuration", kLighthouseConfig, true},
        {"a controller's",
         Replaced(kLighthouseConfig, "\"device_class\": \"hmd\"", "\"device_class\": \"controller\""), false},
        {"another display's product id",
         Replaced(kLighthouseConfig, "\"direct_mode_edid_pid\": \"1234\"",
                  "\"direct_mode_edid_pid\": \"4321\""),
         false},
        {"another display's maker",
         Replaced(kLighthouseConfig, "\"direct_mode_edid_vid\": \"VTL\"",
                  "\"direct_mode_edid_vid\": \"ABC\""),
         false},
    };
    for (const auto& row : rows) EXPECT_EQ(HasLighthouseIdentity(row.text), row.ours) << row.name;
}

// After the first default_mm key and any whitespace, the leading number run is replaced by the
// IPD. "-1.25e3" with 58 becomes "58e3", and a string value keeps its text after the inserted
// number.
TEST(LighthouseEdits, IpdReplacesTheNumberRunOnly) {
    const struct {
        std::string in;
        std::int32_t ipd;
        std::string out;
    } rows[] = {
        {"{\"default_mm\": 63.5, \"x\": 1}", 64, "{\"default_mm\": 64, \"x\": 1}"},
        {"{\"default_mm\":\n\t-1.25e3}", 58, "{\"default_mm\":\n\t58e3}"},
        {"{\"default_mm\": \"a\"}", 70, "{\"default_mm\": 70\"a\"}"},
        {"{\"default_mm\": 1, \"default_mm\": 2}", 66, "{\"default_mm\": 66, \"default_mm\": 2}"},
    };
    for (const auto& row : rows) EXPECT_EQ(EditIpd(row.in, row.ipd), row.out);
    // No default_mm key, or a key at the very end with no value, gives nullopt.
    EXPECT_EQ(EditIpd("{\"ipd\": 63}", 64), std::nullopt);
    EXPECT_EQ(EditIpd("{\"default_mm\"", 64), std::nullopt);
}

// Rate 0 writes 2544 into both keys, rate 3 leaves the text unchanged, and a cut number gives
// nullopt.
TEST(LighthouseEdits, RenderSizeIsWrittenInPlace) {
    const std::string in = "{\"eye_target_height_in_pixels\": 1920, \"eye_target_width_in_pixels\": 1920}";
    EXPECT_EQ(EditRenderSize(in, 0), "{\"eye_target_height_in_pixels\": 2544, \"eye_target_width_in_pixels\": 2544}");
    EXPECT_EQ(EditRenderSize(in, 3), in);
    EXPECT_EQ(EditRenderSize("{\"eye_target_height_in_pixels\": 1", 1), std::nullopt);
    // A key at the very end: the text grows, nothing is read past its end.
    EXPECT_EQ(EditRenderSize("{\"eye_target_width_in_pixels\": 2544, \"eye_target_height_in_pixels\"", 1),
              "{\"eye_target_width_in_pixels\": 1920, \"eye_target_height_in_pixels\": 1920");
}

}  // namespace
