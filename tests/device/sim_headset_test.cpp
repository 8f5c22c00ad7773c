// The simulator's own checks: a test that trusts its violation list needs it to catch faults.
#include "tests/support/sim_headset.h"

#include <gtest/gtest.h>

namespace {

using testsupport::SimHeadset;
using testsupport::SimIdentity;
using Bytes = std::vector<std::uint8_t>;

// Each row plugs a fresh simulator in one identity and sends a single report, either as a feature
// report or as an output report. It then expects exactly the listed violation, or none at all.
TEST(SimHeadset, FlagsReportsSentTheWrongWay) {
    const struct {
        SimIdentity identity;
        bool feature;
        Bytes report;
        const char* violation;  // empty: none
    } rows[] = {
        {SimIdentity::Normal, true, {0x00, '*'}, ""},
        {SimIdentity::Normal, true, {0x00, '*', 0x00}, "normal report '*' has length 3"},
        {SimIdentity::Normal, false, {0x00, '&'}, "normal report '&' sent as an output report"},
        {SimIdentity::Normal, true, {'*'}, "normal report without the report number 0x00"},
        {SimIdentity::Normal, true, {0x00, 'e', 'C'}, "normal report 'e' is not the camera switch"},
        {SimIdentity::Normal, true, {0x00, 'R'}, "normal report 'R' is not a command of this identity"},
        {SimIdentity::Bootloader, true, {0x00, '*'}, "bootloader report '*' sent as a feature report"},
        {SimIdentity::Bootloader, false, {0x00, 'D', 2, 0, 0, 0, 0, 1, 2, 0}, ""},
        {SimIdentity::Bootloader,
         false,
         {0x00, 'D', 3, 0, 0, 0, 0, 1, 2, 0},
         "bootloader report 'D' has length 10"},
        {SimIdentity::Fault, true, {0x00, 'M', 60, 0, 0, 0, 0, 0}, "fault report 'M' has length 8"},
        {SimIdentity::Fault, true, {0x00, 'I', 0}, ""},
    };
    for (const auto& row : rows) {
        SimHeadset sim;
        sim.Plug(row.identity);
        // Open only succeeds with the product id of the identity currently plugged in, so the id
        // has to follow the row's identity.
        const std::uint16_t product = row.identity == SimIdentity::Normal       ? 0x0101
                                      : row.identity == SimIdentity::Bootloader ? 0x4004
                                                                                : 0x1001;
        auto handle = sim.Open(0x35BD, product);
        ASSERT_TRUE(handle);
        if (row.feature) {
            handle->SendFeatureReport(row.report);
        } else {
            handle->WriteOutputReport(row.report);
        }
        const auto violations = sim.Violations();
        // gtest streams the message only when the expectation fails, that is when the list is not
        // empty, so front() is never called on an empty list.
        if (std::string(row.violation).empty()) {
            EXPECT_TRUE(violations.empty()) << violations.front();
        } else {
            // Asserting a single entry ends the row before violations[0] could be read from an
            // empty list.
            ASSERT_EQ(violations.size(), 1u) << row.violation;
            EXPECT_EQ(violations[0], row.violation);
        }
    }
}

// Nothing opens before the first Plug. A handle opened under Normal reads 0 while no reply is
// waiting. Replugging as Bootloader makes that same handle read -1, and from then on only the
// bootloader's product id opens.
TEST(SimHeadset, ReplugKillsOpenHandles) {
    SimHeadset sim;
    EXPECT_FALSE(sim.Open(0x35BD, 0x0101));
    sim.Plug(SimIdentity::Normal);
    auto handle = sim.Open(0x35BD, 0x0101);
    ASSERT_TRUE(handle);
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(handle->Read(buffer), 0);
    sim.Plug(SimIdentity::Bootloader);
    EXPECT_EQ(handle->Read(buffer), -1);
    EXPECT_FALSE(sim.Open(0x35BD, 0x0101));
    EXPECT_TRUE(sim.Open(0x35BD, 0x4004));
}

TEST(SimHeadset, InjectedReplyFaults) {
    using testsupport::ReplyFault;
    SimHeadset sim;
    sim.Plug(SimIdentity::Normal);
    auto handle = sim.Open(0x35BD, 0x0101);
    ASSERT_TRUE(handle);
    // Drains every reply that is waiting and keeps the first byte of each, which is its letter. It
    // stops at the first Read that returns 0 or less.
    auto letters = [&] {
        std::string seen;
        std::array<std::uint8_t, 64> buffer{};
        while (handle->Read(buffer) > 0) seen += static_cast<char>(buffer[0]);
        return seen;
    };
    const Bytes version{0x00, '*'}, serial{0x00, '&'};
    // Drop loses the reply to '*' completely.
    sim.InjectFault('*', ReplyFault::Drop);
    handle->SendFeatureReport(version);
    EXPECT_EQ(letters(), "");
    // Late holds the reply to '*' back until the next command has been answered, which is why the
    // serial query then gives "&*".
    sim.InjectFault('*', ReplyFault::Late);
    handle->SendFeatureReport(version);
    EXPECT_EQ(letters(), "");
    handle->SendFeatureReport(serial);
    EXPECT_EQ(letters(), "&*");
    // Duplicate delivers the reply to '&' twice.
    sim.InjectFault('&', ReplyFault::Duplicate);
    handle->SendFeatureReport(serial);
    EXPECT_EQ(letters(), "&&");

    // Replugging kills the old handle, so a new one is opened with the Fault identity's product
    // id.
    sim.Plug(SimIdentity::Fault);
    handle = sim.Open(0x35BD, 0x1001);
    sim.InjectFault('T', ReplyFault::Malformed);
    handle->SendFeatureReport(Bytes{0x00, 'T'});
    std::array<std::uint8_t, 64> buffer{};
    // A Malformed reply still arrives as a full 64-byte report and keeps its letter, but its
    // second byte is 0xFF.
    ASSERT_EQ(handle->Read(buffer), 64);
    EXPECT_EQ(buffer[0], 'T');
    EXPECT_EQ(buffer[1], 0xFF);
}

}  // namespace

namespace {

// send_blocks stages `blocks` blocks of 32 bytes, each in a 'W' report that carries its index k,
// and then commits them with 'V'. Only a commit with all 16 blocks staged and an intact entry
// chain replaces the configuration.
TEST(SimHeadset, ConfigCommitTakesOnlyAWholeWellFormedArea) {
    using testsupport::SimConfigArea;
    const auto factory = SimConfigArea().image();
    auto send_blocks = [](SimHeadset& sim, const SimConfigArea::Image& image, std::size_t blocks) {
        auto handle = sim.Open(0x35BD, 0x0101);
        for (std::size_t k = 0; k < blocks; ++k) {
            Bytes report{0x00, 'W', static_cast<std::uint8_t>(k)};
            report.insert(report.end(), image.begin() + k * 32, image.begin() + k * 32 + 32);
            handle->SendFeatureReport(report);
        }
        handle->SendFeatureReport(Bytes{0x00, 'V'});
    };
    // broken is a valid area with one bit of byte 3 flipped. The expected violation shows this
    // breaks the entry chain.
    auto broken = SimConfigArea::Build({{3, {50}}});
    broken[3] ^= 1;
    const struct {
        const char* name;
        SimConfigArea::Image image;
        std::size_t blocks;
        const char* violation;  // empty: taken
    } rows[] = {
        {"whole area", SimConfigArea::Build({{3, {50}}}), 16, ""},
        {"all end tags", SimConfigArea::Build({}), 16, ""},
        {"missing block", SimConfigArea::Build({{3, {50}}}), 15,
         "normal report 'V': configuration committed without all 16 blocks staged"},
        {"broken chain", broken, 16, "normal report 'V': configuration committed with a broken entry chain"},
    };
    for (const auto& row : rows) {
        SimHeadset sim;
        sim.Plug(SimIdentity::Normal);
        send_blocks(sim, row.image, row.blocks);
        const bool taken = std::string(row.violation).empty();
        // When the commit is refused, the area stays at the factory image of a default
        // SimConfigArea.
        EXPECT_EQ(sim.Data().config.image(), taken ? row.image : factory) << row.name;
        EXPECT_EQ(sim.Violations(),
                  taken ? std::vector<std::string>{} : std::vector<std::string>{row.violation})
            << row.name;
    }
}

}  // namespace
