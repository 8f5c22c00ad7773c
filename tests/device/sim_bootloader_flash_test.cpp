// The simulated bootloader's own rules, so that a flash test passing against it means something:
// the erase map, programming only over erased bytes, whole staged pages and the CRC-8.
#include "tests/support/sim_bootloader_flash.h"

#include <gtest/gtest.h>

#include <functional>

#include "device/hid_protocol.h"

namespace {

using testsupport::SimBootloaderFlash;
using Bytes = std::vector<std::uint8_t>;

// The rows stage and commit pages at kBase and at kBase + 512, so those two addresses are the
// first and second page the tests touch.
constexpr std::uint32_t kBase = SimBootloaderFlash::kBase;

// The command as the bootloader reads it: without the report number.
Bytes Cmd(const Report& report) { return Bytes(report.begin() + 1, report.end()); }

// Runs one command and reduces the simulator's answer to one byte: its status when it replies,
// otherwise 0xEE, which is what the rows expect from a write piece that must stay silent.
std::uint8_t Status(SimBootloaderFlash& flash, const Report& report) {
    const auto answer = flash.Command(Cmd(report));
    return answer.action == testsupport::SimFlashAnswer::Reply ? answer.status : 0xEE;  // 0xEE: silent
}

// Stages a whole page of one byte value.
void Stage(SimBootloaderFlash& flash, std::uint32_t page, std::uint8_t value, int pieces = 16) {
    // Sends `pieces` writes of 32 bytes at consecutive offsets. The default of 16 fills the 512
    // bytes that the commit rows treat as one page: the row "a piece across a page" writes at
    // offset 500, where 32 bytes run past 512. With 15, the last 32 bytes stay unstaged and the
    // commit answers kIncompletePage.
    const Bytes piece(32, value);
    for (int i = 0; i < pieces; ++i) flash.Command(Cmd(reports::BootloaderWrite(page + 32 * i, piece)));
}

// Erase kind 0 is the 8 KiB erase and kind 1 the 16 KiB erase, as the row names show. 0x406000 is
// a multiple of 0x2000 but not of 0x4000, so it passes as an 8 KiB erase and fails as a 16 KiB
// one.
TEST(SimBootloaderFlash, Rules) {
    using F = SimBootloaderFlash;
    const struct Row {
        const char* name;
        std::function<std::uint8_t(F&)> run;
        std::uint8_t status;
    } rows[] = {
        {"sector erase where a sector begins", [](F& f) { return Status(f, reports::BootloaderErase(2, 0x420000)); },
         F::kOk},
        {"sector erase inside a sector", [](F& f) { return Status(f, reports::BootloaderErase(2, 0x424000)); },
         F::kBadAddress},
        {"16 KiB erase off its alignment", [](F& f) { return Status(f, reports::BootloaderErase(1, 0x406000)); },
         F::kBadAddress},
        {"8 KiB erase", [](F& f) { return Status(f, reports::BootloaderErase(0, 0x406000)); }, F::kOk},
        {"erase below the area", [](F& f) { return Status(f, reports::BootloaderErase(0, 0x400000)); },
         F::kBadAddress},
        {"erase past the area", [](F& f) { return Status(f, reports::BootloaderErase(1, 0x480000)); },
         F::kBadAddress},
        {"unknown erase kind", [](F& f) { return Status(f, reports::BootloaderErase(3, kBase)); }, F::kBadAddress},
        {"erase with a bad checksum",
         [](F& f) {
             Report r = reports::BootloaderErase(0, kBase);
             // Flipping the low bit of the last byte must come back as kBadChecksum, so the check
             // covers that byte.
             r.back() ^= 1;
             return Status(f, r);
         },
         F::kBadChecksum},
        {"a good piece is silent", [](F& f) { return Status(f, reports::BootloaderWrite(kBase, Bytes(32, 1))); },
         0xEE},
        {"a piece across a page", [](F& f) { return Status(f, reports::BootloaderWrite(kBase + 500, Bytes(32, 1))); },
         F::kBadAddress},
        {"a piece with a bad checksum",
         [](F& f) {
             Report r = reports::BootloaderWrite(kBase, Bytes(32, 1));
             // Here the flipped bit lies inside the write's body rather than at its end, and the
             // checksum must still catch it.
             r[10] ^= 1;
             return Status(f, r);
         },
         F::kBadChecksum},
        {"page over old firmware",
         [](F& f) {
             // No erase comes first, so the page still holds old firmware bytes, and the commit is
             // refused with kNotErased.
             Stage(f, kBase, 0x11);
             return Status(f, reports::BootloaderCommitPage(kBase));
         },
         F::kNotErased},
        {"page over erased flash",
         [](F& f) {
             f.Command(Cmd(reports::BootloaderErase(0, kBase)));
             Stage(f, kBase, 0x11);
             return Status(f, reports::BootloaderCommitPage(kBase));
         },
         F::kOk},
        {"page with a piece missing",
         [](F& f) {
             f.Command(Cmd(reports::BootloaderErase(0, kBase)));
             Stage(f, kBase, 0x11, 15);
             return Status(f, reports::BootloaderCommitPage(kBase));
         },
         F::kIncompletePage},
        {"commit of another page than the staged one",
         [](F& f) {
             f.Command(Cmd(reports::BootloaderErase(0, kBase)));
             Stage(f, kBase, 0x11);
             // kBase is staged but the commit names the following page, which has nothing staged.
             return Status(f, reports::BootloaderCommitPage(kBase + 512));
         },
         F::kIncompletePage},
        {"page programmed twice",
         [](F& f) {
             f.Command(Cmd(reports::BootloaderErase(0, kBase)));
             Stage(f, kBase, 0x11);
             // After this commit the page holds 0x11 and is no longer erased, so staging and
             // committing it again must fail with kNotErased.
             f.Command(Cmd(reports::BootloaderCommitPage(kBase)));
             Stage(f, kBase, 0x11);
             return Status(f, reports::BootloaderCommitPage(kBase));
         },
         F::kNotErased},
        {"whole-area erase", [](F& f) { return Status(f, reports::BootloaderFallbackErase()); }, F::kOk},
    };
    // Each row gets a fresh simulator, so no erase or staging from one row carries into the next.
    for (const Row& row : rows) {
        SimBootloaderFlash flash;
        EXPECT_EQ(row.run(flash), row.status) << row.name;
    }
}

// Kind 0 at 0x406000 erases 0x406000 up to 0x408000. Committing the page at 0x406200 leaves the
// page before it erased (0xFF), and the bytes just outside the block, 0x405FFF and 0x408000, keep
// their old firmware values.
TEST(SimBootloaderFlash, ProgramsTheStagedBytesAndKeepsTheRest) {
    SimBootloaderFlash flash;
    flash.Command(Cmd(reports::BootloaderErase(0, 0x406000)));
    Stage(flash, 0x406200, 0x5A);
    ASSERT_EQ(Status(flash, reports::BootloaderCommitPage(0x406200)), SimBootloaderFlash::kOk);
    EXPECT_EQ(flash.Read(0x406200, 512), Bytes(512, 0x5A));
    EXPECT_EQ(flash.Read(0x406000, 512), Bytes(512, 0xFF));
    EXPECT_EQ(flash.Read(0x405FFF, 1), Bytes{SimBootloaderFlash::OldByte(0x405FFF)});
    EXPECT_EQ(flash.Read(0x408000, 1), Bytes{SimBootloaderFlash::OldByte(0x408000)});
    EXPECT_EQ(flash.ErasedRanges(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x406000, 0x408000}}));
    EXPECT_EQ(flash.pages_programmed(), 1);
}

}  // namespace
