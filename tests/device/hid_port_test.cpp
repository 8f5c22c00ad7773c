// Report lengths from HID report descriptors, and the padding the hidraw port applies.
#include <gtest/gtest.h>

#include "platform/hid.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each row is a report descriptor with the output and feature lengths expected from it. The empty
// and truncated rows expect 0 for both, and each length is one more than the report data, as the
// 64-byte output expecting 65 shows.
TEST(HidReportLengths, FromTheDescriptor) {
    const struct {
        const char* name;
        Bytes descriptor;
        std::size_t output, feature;
    } rows[] = {
        {"vendor page, 64-byte output, 63-byte feature",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
          0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40,
          0x09, 0x01, 0x91, 0x02, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02, 0xC0},
         65,
         64},
        {"numbered reports: the longest counts",
         {0x75, 0x08, 0x85, 0x01, 0x95, 0x08, 0x91, 0x02, 0x85, 0x02, 0x95, 0x20, 0x91, 0x02},
         33,
         0},
        {"fields of one report add up, bits rounded up",
         {0x75, 0x01, 0x95, 0x03, 0xB1, 0x02, 0x75, 0x08, 0x95, 0x02, 0xB1, 0x02},
         0,
         4},
        {"push and pop keep the globals", {0x75, 0x08, 0x95, 0x04, 0xA4, 0x95, 0x10, 0xB4, 0x91, 0x02}, 5, 0},
        {"a long item is skipped", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x02, 0x91, 0x02}, 3, 0},
        {"empty", {}, 0, 0},
        {"truncated item", {0x75, 0x08, 0x96, 0x40}, 0, 0},
        {"truncated long item", {0xFE}, 0, 0},
    };
    for (const auto& row : rows) {
        // The row name is streamed with each failure so the failing descriptor can be told apart.
        const auto lengths = platform::ParseHidReportLengths(row.descriptor);
        EXPECT_EQ(lengths.output, row.output) << row.name;
        EXPECT_EQ(lengths.feature, row.feature) << row.name;
    }
}

// Padding only ever lengthens a report. Targets of 2 or 0 for a 2-byte report, or 65 for a 70-byte
// one, return it unchanged, while 5 appends three zeros.
TEST(HidReportPadding, ShortReportsArePaddedWithZeros) {
    const Bytes version{0x00, 0x2A};
    EXPECT_EQ(platform::PadHidReport(version, 5), (Bytes{0x00, 0x2A, 0, 0, 0}));
    EXPECT_EQ(platform::PadHidReport(version, 2), version);
    EXPECT_EQ(platform::PadHidReport(version, 0), version);
    const Bytes long_report(70, 0x11);
    EXPECT_EQ(platform::PadHidReport(long_report, 65), long_report);
}

}  // namespace
