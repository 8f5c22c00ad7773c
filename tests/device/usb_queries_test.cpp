// Device queries against sysfs trees built in temp folders.
#include "device/usb_queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "core/texts.h"
#include "platform/privileged.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/wait.h"

namespace {

using testsupport::SysfsTree;

// The log of one test, read back.
struct LogCapture {
    // Opens the global LogFile in its own temp folder for as long as the object lives, and closes
    // it when the object is destroyed.
    testsupport::TempDir dir;
    LogCapture() { LogFile.Open(dir.file("utility.log")); }
    ~LogCapture() { LogFile.Close(); }
    std::string Text() const { return testsupport::ReadText(dir.file("utility.log")); }
    // Matches a logged message as a whole: the text after "| " must run right up to the end of the
    // line.
    bool Has(const std::string& line) const { return Text().find("| " + line + "\n") != std::string::npos; }
};

// Adds a device with product 0202 and its interface 0. The video node's name is product_name, and
// the interface string is interface_name, so the two can be made to disagree.
void AddCamera(SysfsTree& tree, const std::string& name, const std::string& product_name,
               const std::string& interface_name, const std::string& revision = "0105") {
    tree.Add(SysfsTree::Device{
        .name = name, .product = "0202", .revision = revision, .product_name = product_name});
    tree.Add(SysfsTree::Interface{
        .device = name, .number = 0, .interface_name = interface_name, .video_name = product_name});
}

// The rows show the rule. A path with more than `levels` '#'-separated parts loses that many parts
// from its end ("A#B#C#D", 2 gives "A#B"). With fewer parts it loses only its last one ("A#B#C", 5
// gives "A#B"; "A#B", 2 gives "A"). A path with no '#', or a level count of 0, comes back whole.
TEST(CutLocationPath, Levels) {
    const struct {
        const char* path;
        int levels;
        const char* cut;
    } rows[] = {
        {"A#B#C#D", 2, "A#B"}, {"A#B", 2, "A"},     {"AB", 1, "AB"},     {"", 2, ""},
        {"A#B#C", 0, "A#B#C"}, {"A#B#C", 5, "A#B"}, {"A#B#C", 1, "A#B"}, {"#A", 1, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CutLocationPath(row.path, row.levels), row.cut) << row.path << " " << row.levels;
}

// An empty name matches any device with the ids, and the first one, 1-4.3, is reported. A
// non-empty name must match exactly, so "Ocivex H" does not find "Ocivex HD". The driver comes
// back as it is: "usb" for the device AddCamera built, and "" for the one added with no driver.
TEST(FindUsbDevice, MatchesIdsAndTheExactFriendlyName) {
    SysfsTree tree;
    AddCamera(tree, "1-4.3", "Ocivex", "Ocivex");
    tree.Add(
        SysfsTree::Device{.name = "1-4.4", .product = "0202", .product_name = "Ocivex HD", .driver = ""});

    const struct {
        const char* product;
        const char* name;
        bool found;
        const char* driver;
    } rows[] = {
        {"PID_0202", "Ocivex", true, "usb"}, {"PID_0202", "Ocivex HD", true, ""},
        {"PID_0202", "Ocivex H", false, ""}, {"PID_0202", "", true, "usb"},
        {"PID_0282", "", false, ""},
    };
    for (const auto& row : rows) {
        const UsbDeviceMatch match = FindUsbDevice("VID_35BD", row.product, row.name, tree.root());
        EXPECT_EQ(match.found, row.found) << row.product << " " << row.name;
        EXPECT_EQ(match.driver, row.driver) << row.product << " " << row.name;
    }
}

// A listing that cannot be read gives found false and driver "err", rather than a plain miss. So
// does a root that does not exist. Each function logs its own code: 0x3 here, 0x2 for the revision
// and 0x1 for the lighthouse serial.
TEST(FindUsbDevice, AFailedListingIsItsOwnResult) {
    LogCapture log;
    SysfsTree tree;
    AddCamera(tree, "1-4.3", "Ocivex", "Ocivex");
    tree.BreakListing();
    const UsbDeviceMatch match = FindUsbDevice("VID_35BD", "PID_0202", "Ocivex", tree.root());
    EXPECT_FALSE(match.found);
    EXPECT_EQ(match.driver, "err");
    EXPECT_TRUE(log.Has("Failed to get device info list. (0x3)")) << log.Text();
    EXPECT_EQ(FindDfuCameras(tree.root()).driver, "err");
    EXPECT_EQ(FindUsbDevice("VID_35BD", "PID_0202", "", "missing-root").driver, "err");
}

// A DFU camera counts as found exactly while a device with product 0282 is in the tree.
TEST(FindUsbDevice, DfuCameras) {
    SysfsTree tree;
    EXPECT_FALSE(FindDfuCameras(tree.root()).found);
    tree.Add(SysfsTree::Device{.name = "1-4.3", .product = "0282", .driver = ""});
    EXPECT_TRUE(FindDfuCameras(tree.root()).found);
    tree.Remove("1-4.3");
    EXPECT_FALSE(FindDfuCameras(tree.root()).found);
}

// Leading zeros are dropped and hex letters are upper-cased: "1a0f" gives "1A0F", and "0000" gives
// an empty string. A missing device and a broken listing also both give "", and each is told apart
// only by its log line.
TEST(GetUsbDeviceRevision, DigitsWithoutLeadingZeros) {
    for (auto [revision, digits] :
         {std::pair{"0105", "105"}, {"0000", ""}, {"1a0f", "1A0F"}, {"0010", "10"}}) {
        SysfsTree tree;
        AddCamera(tree, "1-4.3", "Ocivex", "Ocivex", revision);
        EXPECT_EQ(GetUsbDeviceRevision("VID_35BD", "PID_0202", tree.root()), digits) << revision;
    }
    LogCapture log;
    SysfsTree empty;
    EXPECT_EQ(GetUsbDeviceRevision("VID_35BD", "PID_0202", empty.root()), "");
    EXPECT_TRUE(log.Has("Device not found"));
    empty.BreakListing();
    EXPECT_EQ(GetUsbDeviceRevision("VID_35BD", "PID_0202", empty.root()), "");
    EXPECT_TRUE(log.Has("Failed to get device info list. (0x2)"));
}

// The headset node is cut one level for VO1 ("1-4.1" gives "1-4") and two levels for VO2E
// ("1-4.1.1" gives "1-4"). A 28de:2300 device up to three levels below that hub is accepted, but
// one four levels below is not, nor one on another bus. A serial of just "LHR-" is rejected, and
// so is an empty model code.
TEST(FetchLighthouseSerial, TundraBesideTheHeadset) {
    struct Row {
        const char* name;
        const char* model;
        const char* headset;  // sysfs node of the headset's composite device
        const char* tundra;
        const char* tundra_serial;
        const char* serial;
    };
    const Row rows[] = {
        {"VO1: one level up", "VO1", "1-4.1", "1-4.2", "LHR-1A2B3C4D", "LHR-1A2B3C4D"},
        {"VO2: two levels up", "VO2E", "1-4.1.1", "1-4.2", "LHR-00FF", "LHR-00FF"},
        {"three levels below the hub", "VO2E", "1-4.1.1", "1-4.2.1.1", "LHR-77", "LHR-77"},
        {"four levels below the hub", "VO2E", "1-4.1.1", "1-4.2.1.1.1", "LHR-77", ""},
        {"tundra on another bus", "VO2E", "1-4.1.1", "2-1", "LHR-1A2B3C4D", ""},
        {"serial without characters after LHR-", "VO2E", "1-4.1.1", "1-4.2", "LHR-", ""},
        {"no model code", "", "1-4.1.1", "1-4.2", "LHR-1A2B3C4D", ""},
    };
    for (const auto& row : rows) {
        SysfsTree tree;
        tree.Add(SysfsTree::Device{.name = row.headset, .product = "0101", .product_name = "Orlune"});
        tree.Add(SysfsTree::Interface{
            .device = row.headset, .number = 0, .interface_class = "03", .driver = "usbhid"});
        tree.Add(SysfsTree::Device{
            .name = row.tundra, .vendor = "28de", .product = "2300", .serial = row.tundra_serial});
        EXPECT_EQ(FetchLighthouseSerial(row.model, tree.root()), row.serial) << row.name;
    }
}

// With no headset there is nothing to climb up from, so the serial stays empty even though a
// matching device is present.
TEST(FetchLighthouseSerial, NoHeadsetNoSerial) {
    LogCapture log;
    SysfsTree tree;
    tree.Add(SysfsTree::Device{.name = "1-4.2", .vendor = "28de", .product = "2300", .serial = "LHR-1"});
    EXPECT_EQ(FetchLighthouseSerial("VO2E", tree.root()), "");
    EXPECT_TRUE(log.Has("Target device VID_35BD&PID_0101 parent was not found.")) << log.Text();
    tree.BreakListing();
    EXPECT_EQ(FetchLighthouseSerial("VO2E", tree.root()), "");
    EXPECT_TRUE(log.Has("Failed to get device info list. (0x1)"));
}

// The first camera's video name and interface string disagree, so it is refused and its authorized
// file keeps the "1\n" the tree wrote. For the matching camera, the "1" without a newline shows
// the file was rewritten: 0, then 1.
TEST(UninstallCameraDevice, RemovesTheCameraWhoseNameAndDescriptionAgree) {
    LogCapture log;
    SysfsTree tree;
    AddCamera(tree, "1-4.3", "Ocivex", "Ocivex Control");  // video name differs from its interface string
    EXPECT_FALSE(UninstallCameraDevice("VID_35BD", "PID_0202", tree.root()));
    EXPECT_TRUE(log.Has("Device description and name don't match: Ocivex > Ocivex Control")) << log.Text();
    EXPECT_EQ(tree.Authorized("1-4.3"), "1\n");  // untouched

    AddCamera(tree, "1-4.5", "Ocivex", "Ocivex");
    EXPECT_TRUE(UninstallCameraDevice("VID_35BD", "PID_0202", tree.root()));
    EXPECT_TRUE(log.Has("Got camera device. Uninstalling"));
    EXPECT_EQ(tree.Authorized("1-4.5"), "1");  // written "0", then "1"

    SysfsTree empty;
    EXPECT_FALSE(UninstallCameraDevice("VID_35BD", "PID_0202", empty.root()));
}

// The eye camera's re-initialisation as a user's program asks for it, through a fake pkexec that
// records its arguments and answers as told.
class UninstallCameraDeviceAsUser : public testing::Test {
  protected:
    // Dropping to user nobody in the child needs root, hence the skip. Opening up the tree's
    // permissions lets that user reach and write it.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
        AddCamera(tree, "1-4.5", "Ocivex", "Ocivex");
        std::filesystem::permissions(tree.root(), std::filesystem::perms::all);
    }
    // Clears the helper path so that later tests do not inherit this test's setting.
    void TearDown() override { platform::SetPrivilegedHelper({}); }

    // UninstallCameraDevice's answer in a child run as user nobody, in English; what it said on
    // standard error (where a box's text goes without a desktop) is kept in Said().
    int Uninstall() {
        // In the child, standard error goes to Said(), and the fake pkexec's folder comes first on
        // PATH, so it is found before any real one. The group is dropped before the user, since
        // after setresuid the process could no longer change its group. Exit 0 or 1 carries the
        // answer; 3 and 4 mark a failed setup. The parent returns -1 for any exit that is not
        // normal.
        const pid_t child = ::fork();
        if (child == 0) {
            const int out = ::open(Said().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || ::dup2(out, 2) != 2) ::_exit(4);
            SetLanguage(1);
            ::setenv("PATH", (pkexec.folder().string() + ":/usr/bin:/bin").c_str(), 1);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
            ::_exit(UninstallCameraDevice("VID_35BD", "PID_0202", tree.root()) ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    std::filesystem::path Said() const { return bin.path() / "stderr"; }

    LogCapture log;
    SysfsTree tree;
    testsupport::TempDir bin;
    // Built from bin's path, so bin must be declared, and therefore constructed, before this
    // member.
    const testsupport::FakePkexec pkexec{bin.path()};
};

// Root's copy is re-enumerated by the privileged helper through pkexec; a refusal is logged and
// said with text 7.
TEST_F(UninstallCameraDeviceAsUser, AsksThePrivilegedHelper) {
    // The fake helper prints a megabyte of 'x' and then exits with the given code. Exit 0 makes
    // the call succeed and 126 makes it fail. Either way the recorded arguments name the helper,
    // --privileged, reenumerate-camera, the tree's root and the device, and the authorized file
    // stays untouched.
    platform::SetPrivilegedHelper("/opt/o/OrluneHID");
    for (const char* answer : {"0", "126"}) {
        SCOPED_TRACE(answer);
        // A helper that says a megabyte.
        pkexec.Answer(std::string("head -c 1048576 /dev/zero | tr '\\0' x\nexit ") + answer);
        EXPECT_EQ(Uninstall(), std::string(answer) == "0" ? 0 : 1);
        EXPECT_EQ(testsupport::ReadText(pkexec.Record()),
                  "/opt/o/OrluneHID\n--privileged\nreenumerate-camera\n" + tree.root().string() + "\n1-4.5\n");
        EXPECT_EQ(tree.Authorized("1-4.5"), "1\n");  // the fake helper wrote nothing
    }
    // The log keeps the start of the helper's output and a byte total, yet stays under 64 KiB
    // after a megabyte was printed, so the output is cut short in the log.
    EXPECT_NE(log.Text().find("| Camera reinitialisation not authorised: xxxx"), std::string::npos);
    EXPECT_NE(log.Text().find(" bytes in all)"), std::string::npos);
    EXPECT_LT(log.Text().size(), 64u << 10);
}

// pkexec runs only a copy that nobody but root could change: whoever authenticates would run
// as root a file that the user may replace at any moment. A user's own copy asks nobody and says
// that the installed package is needed; root's copy asks as ever.
TEST_F(UninstallCameraDeviceAsUser, AsksPkexecOnlyForACopyOfRootsAlone) {
    namespace fs = std::filesystem;
    const fs::path own = bin.path() / "own";
    testsupport::WriteText(own / "OrluneHID", "#!/bin/sh\n");
    // Owned by user 65534, this copy could be replaced by someone other than root.
    for (const fs::path& p : {own, own / "OrluneHID"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    const std::string package =
        EnglishPhrases()[static_cast<std::size_t>(Phrase::CamerasNeedInstalledPackage)];
    const struct {
        const char* name;
        fs::path helper;
        bool asked;
        std::string box;
    } cases[] = {
        {"root's copy", "/opt/o/OrluneHID", true, BuildEnglishTexts().at(7)},
        {"the user's own copy", own / "OrluneHID", false, package},
    };
    // pkexec always answers 126. Root's copy starts pkexec and shows text 7. The user's copy never
    // starts it and shows the installed-package phrase instead. Both return 1 and leave the camera
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pkexec.Answer("exit 126");
        platform::SetPrivilegedHelper(c.helper);
        EXPECT_EQ(Uninstall(), 1);
        EXPECT_EQ(pkexec.Started(), c.asked);
        EXPECT_EQ(testsupport::ReadText(Said()), "Error: " + c.box + "\n");
    }
    // Only the user's own copy writes this line, and it names the path and the owning user.
    EXPECT_EQ(testsupport::Count(log.Text(),
                                 "| Camera reinitialisation not asked, as someone other than root could "
                                 "change this copy: " +
                                     (own / "OrluneHID").string() + " belongs to user 65534"),
              1)
        << log.Text();
    EXPECT_EQ(tree.Authorized("1-4.5"), "1\n");
}

// Three nodes come back, in this order: the device, its interface 0, and the root hub usb1. The
// location path is built from the node name, so "1-4.3" gives USBROOT(1)#USB(4)#USB(3). The
// interface adds MI_00 to the hardware id and USBMI(00) to the path. With an empty interface
// string, its description falls back to the product name. The root hub has no friendly name.
TEST(UsbDeviceList, DescribesDevicesAndInterfaces) {
    SysfsTree tree;
    tree.Add(SysfsTree::Device{.name = "usb1", .vendor = "1d6b", .product = "0002", .revision = "0601"});
    AddCamera(tree, "1-4.3", "Ocivex", "");
    const auto nodes = platform::ListUsbDevices(tree.root());
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 3u);
    const auto& device = (*nodes)[0];
    EXPECT_EQ(device.hardware_id, "USB\\VID_35BD&PID_0202&REV_0105");
    EXPECT_EQ(device.location_path, "USBROOT(1)#USB(4)#USB(3)");
    EXPECT_EQ(device.class_guid, "{36fc9e60-c465-11cf-8056-444553540000}");
    EXPECT_EQ(device.instance_id, "USB\\VID_35BD&PID_0202\\1-4.3");
    const auto& camera = (*nodes)[1];
    EXPECT_EQ(camera.hardware_id, "USB\\VID_35BD&PID_0202&REV_0105&MI_00");
    EXPECT_EQ(camera.location_path, "USBROOT(1)#USB(4)#USB(3)#USBMI(00)");
    EXPECT_EQ(camera.class_guid, "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}");
    EXPECT_EQ(camera.friendly_name, "Ocivex");
    EXPECT_EQ(camera.description, "Ocivex");  // no interface string: the product's
    EXPECT_EQ(camera.driver, "uvcvideo");
    EXPECT_EQ((*nodes)[2].location_path, "USBROOT(1)");
    EXPECT_FALSE((*nodes)[2].friendly_name);
}

}  // namespace
