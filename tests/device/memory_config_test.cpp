// The memory-configuration area format, the merge and the backup conversions, without a thread.
#include "device/memory_config.h"

#include <gtest/gtest.h>

#include "core/utils.h"
#include "device/fan_generation.h"
#include "tests/support/sim_config_area.h"
#include "tests/support/temp_dir.h"

// Lets gtest print a ConfigEntry in failure messages as {tag: byte byte ...}, with each byte
// widened to int so it shows as a number and not as a character.
void PrintTo(const ConfigEntry& e, std::ostream* os) {
    *os << "{" << int(e.tag) << ":";
    for (auto b : e.value) *os << " " << int(b);
    *os << "}";
}

namespace {

using testsupport::SimConfigArea;

// Copies the characters of the string as raw bytes, with no terminator, so a string holding NUL or
// non-ASCII bytes keeps them all.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Expected images come from the simulator's own builder, so these tests check that the device code
// and the simulated headset agree on the layout byte for byte.
ConfigImage Image(const SimConfigArea::Entries& entries) { return SimConfigArea::Build(entries); }

// Keeps order and duplicates, so tests can hand repeated tags to the merge and serialize
// functions.
std::vector<ConfigEntry> AsEntries(const SimConfigArea::Entries& entries) {
    std::vector<ConfigEntry> out;
    for (const auto& [tag, value] : entries) out.push_back({tag, value});
    return out;
}

// Entries filling the area from byte 0 up to `end` (exclusive).
SimConfigArea::Entries FillTo(std::size_t end) {
    // As the tests below show, each entry takes its value length plus three bytes (tag, length,
    // checksum), so a full 255-byte value occupies 258 bytes.
    SimConfigArea::Entries entries;
    std::size_t at = 0;
    std::uint8_t tag = 20;
    // Stops while at most 258 bytes remain, so the last value is at most 255 bytes long. Example:
    // FillTo(512) adds one 258-byte entry, leaving 254 bytes, then a last entry with a 251-byte
    // value ending exactly at 512.
    while (end - at > 258) {
        entries.push_back({tag++, std::vector<std::uint8_t>(255, 0x11)});
        at += 258;
    }
    // Tags count up from 20 so no two entries share a tag, and the two fill bytes tell full
    // entries from the last one.
    entries.push_back({tag, std::vector<std::uint8_t>(end - at - 3, 0x22)});
    return entries;
}

// Pins two fixed outputs of the checksum, including the one for empty input, so any change to its
// parameters fails here.
TEST(MemoryConfigFormat, ChecksumOfAbc) {
    EXPECT_EQ(Crc8Config(Bytes("abc")), 0x74);
    EXPECT_EQ(Crc8Config({}), 0xFF);
}

// Each row names one image and whether validation accepts it; the name is printed with any failing
// row.
TEST(MemoryConfigFormat, Validate) {
    const ConfigImage factory = SimConfigArea().image();
    struct Row {
        const char* name;
        ConfigImage image;
        bool valid;
    };
    std::vector<Row> rows{
        {"all end tags", Image({}), true},
        {"factory area", factory, true},
        {"chain ending exactly at 512", Image(FillTo(512)), true},
        {"chain ending at 511 then the end tag", Image(FillTo(511)), true},
        {"bad checksum",
         [&] {
             auto i = factory;
             // Flips the low bit of byte 13 of the factory image; the row expects validation to
             // reject it.
             i[13] ^= 1;
             return i;
         }(),
         false},
        {"changed value",
         [&] {
             auto i = factory;
             // Flips one bit of byte 2 of the factory image; the row expects validation to reject
             // the changed value against its unchanged checksum.
             i[2] ^= 0x40;
             return i;
         }(),
         false},
        {"all zero", ConfigImage{}, false},
    };
    // The last entry's checksum byte would be byte 512.
    auto past = Image(FillTo(511));
    past[511] = 0x00;  // a tag at 511 has no room for its length
    rows.push_back({"tag at byte 511", past, false});
    // One 255-byte entry spans bytes 0 to 257, so the new entry's tag sits at 258 and its length
    // byte at 259.
    auto long_value = Image(FillTo(258));
    long_value[258] = 0x01;
    long_value[259] = 252;  // 258 + 252 + 2 = 512
    rows.push_back({"checksum at byte 512", long_value, false});
    // The whole table runs even if a row fails, and the row name is attached to the failure.
    for (const auto& row : rows) EXPECT_EQ(ValidateConfigImage(row.image), row.valid) << row.name;
}

TEST(MemoryConfigFormat, ParseKeepsTheFirstOfATagAndStaysInsideTheArea) {
    // An image of only end tags parses to no entries at all.
    EXPECT_TRUE(ParseConfigImage(Image({})).empty());

    // The second tag 3 is dropped and the first value 80 kept; the tag 0 entry with an empty value
    // is kept too, so tag 0 does not end the chain.
    const auto parsed = ParseConfigImage(Image({{3, {80}}, {8, Bytes("A1")}, {3, {40}}, {0, {}}}));
    EXPECT_EQ(parsed, AsEntries({{3, {80}}, {8, Bytes("A1")}, {0, {}}}));

    // A length reaching past the end yields the bytes up to it.
    auto image = Image(FillTo(500));
    // Tag 7 at byte 500 claims 200 bytes starting at 502, but the area ends at 512, so only bytes
    // 502 to 511 come back: 10 bytes, 0xFF as the builder leaves them after the chain.
    image[500] = 7;
    image[501] = 200;
    const auto clipped = ParseConfigImage(image);
    // Guards back() below and checks that the entries before the clipped one were also parsed.
    ASSERT_GE(clipped.size(), 2u);
    EXPECT_EQ(clipped.back(), (ConfigEntry{7, std::vector<std::uint8_t>(10, 0xFF)}));

    // A tag at byte 511 has no length byte: its value is empty.
    image = Image(FillTo(511));
    image[511] = 9;
    EXPECT_EQ(ParseConfigImage(image).back(), (ConfigEntry{9, {}}));
}

// Tag 3 keeps its place between 1 and 8 while taking the new value; new tags go to the end, and of
// the two updates for tag 13 the later one wins.
TEST(MemoryConfigFormat, MergeReplacesInPlaceAndAppends) {
    const auto merged = MergeConfigEntries(AsEntries({{1, Bytes("serial")}, {3, {80}}, {8, Bytes("A1")}}),
                                           AsEntries({{3, {40, 41}}, {13, {1}}, {13, {2}}}));
    EXPECT_EQ(merged, AsEntries({{1, Bytes("serial")}, {3, {40, 41}}, {8, Bytes("A1")}, {13, {2}}}));
}

TEST(MemoryConfigFormat, SerializeMatchesTheHeadsetsLayout) {
    const SimConfigArea::Entries entries{{1, Bytes("ORL")}, {3, {80}}, {10, {0x0A, 0x01}}, {8, {}}};
    // Serialization returns an empty result when the entries cannot be laid out, so the result is
    // tested before it is dereferenced.
    const auto image = SerializeConfigEntries(AsEntries(entries));
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, Image(entries));
    // An empty entry list yields the same image as an area of only end tags.
    EXPECT_EQ(SerializeConfigEntries({}), Image({}));

    // One end-tag byte must always follow: a chain up to 511 fits, one up to 512 does not.
    EXPECT_EQ(SerializeConfigEntries(AsEntries(FillTo(511))), Image(FillTo(511)));
    // A chain ending at 512 leaves no byte for the end tag and is refused as a whole.
    EXPECT_FALSE(SerializeConfigEntries(AsEntries(FillTo(512))));
    // A 256-byte value cannot be given in the single length byte, so the whole list is refused.
    EXPECT_FALSE(SerializeConfigEntries({{5, std::vector<std::uint8_t>(256, 1)}}));
    // Tag 0xFF, the end tag in the restore table of the write tests, cannot be stored as an entry;
    // the whole list is refused, not just that entry.
    EXPECT_FALSE(SerializeConfigEntries({{3, {80}}, {0xFF, {}}}));
}

// WriteConfig merges the entries into the cached area and queues it as sixteen 32-byte 'W' blocks
// followed by one 'V' report; 16 x 32 covers the 512-byte area.
TEST(MemoryConfigFormat, WriteConfigQueuesTheMergedAreaThenCloses) {
    UiShared ui;
    HeadsetDevice device{DeviceThreadConfig{.ui = &ui}};
    // Two copies of tag 3: the new value replaces the first, the second is dropped.
    device.configArea = Image({{1, Bytes("ORL")}, {3, {80}}, {8, Bytes("A1")}, {3, {90}}});
    ASSERT_TRUE(device.WriteConfig(AsEntries({{3, {40}}, {13, {1}}})));

    const auto expected = Image({{1, Bytes("ORL")}, {3, {40}}, {8, Bytes("A1")}, {13, {1}}});
    // The queue is read under the same mutex the device thread uses, although no thread is started
    // here.
    std::lock_guard lock(device.queueMutex);
    ASSERT_EQ(device.reportQueue.size(), 17u);
    for (std::size_t k = 0; k < 16; ++k) {
        Report want{0x00, 'W', static_cast<std::uint8_t>(k)};
        // Block k carries bytes k*32 to k*32+31 of the merged image behind report ID 0, the letter
        // and the block index; block 15 carries bytes 480 to 511.
        want.insert(want.end(), expected.begin() + k * 32, expected.begin() + k * 32 + 32);
        EXPECT_EQ(device.reportQueue[k], want) << "block " << k;
    }
    EXPECT_EQ(device.reportQueue[16], (Report{0x00, 'V'}));
    // The cached area is updated to the merged image, so a following merge starts from what was
    // queued.
    EXPECT_EQ(device.configArea, expected);
}

TEST(MemoryConfigFormat, WriteConfigThatDoesNotFitQueuesNothing) {
    UiShared ui;
    HeadsetDevice device{DeviceThreadConfig{.ui = &ui}};
    // The chain ends at 500; a 20-byte value needs 23 bytes, so it would end at 523, past the
    // area, and the write must be refused.
    device.configArea = Image(FillTo(500));
    const auto before = device.configArea;
    EXPECT_FALSE(device.WriteConfig({{13, std::vector<std::uint8_t>(20, 1)}}));
    std::lock_guard lock(device.queueMutex);
    EXPECT_TRUE(device.reportQueue.empty());
    // A refused write leaves both the queue and the cached area untouched.
    EXPECT_EQ(device.configArea, before);
}

// Text tags become JSON strings and all other tags arrays of byte numbers; keys sort as strings,
// so "10" comes before "9", and a NUL inside a text value is escaped rather than cutting it short.
TEST(MemoryConfigBackup, EncodeKeepsTextTagsAsTextAndTheRestAsBytes) {
    EXPECT_EQ(EncodeConfigBackup({{"3", "\x50"}, {"8", "A1"}}, ConfigBackupTextTags).dump(),
              R"({"3": [80], "8": "A1"})");
    EXPECT_EQ(
        EncodeConfigBackup({{"10", std::string("\x0A\x00", 2)}, {"9", std::string("a\0b", 3)}, {"1", ""}},
                           ConfigBackupTextTags)
            .dump(),
        R"({"1": "", "10": [10, 0], "9": "a\u0000b"})");
}

// Text values with bytes that are not valid UTF-8 must come back byte for byte after a write to
// disk and a read.
TEST(MemoryConfigBackup, TextTagsOfAnyBytesSurviveTheRoundTrip) {
    testsupport::TempDir dir;
    const std::map<std::string, std::string> values{
        {"8", std::string("\xFF\x00\xC3", 3)}, {"1", "caf\xC3\xA9"}, {"2", "\x01\x02\x03"}};
    ASSERT_TRUE(WriteJsonFile(dir.file("b.json"), EncodeConfigBackup(values, ConfigBackupTextTags)));
    const auto decoded = DecodeConfigBackup(ReadJsonFile(dir.file("b.json"), 1));
    std::map<std::string, std::string> back;
    // Every decoded value, text tag or not, is read back as a string of bytes.
    for (const auto& [key, value] : decoded) back[key] = value.string_value();
    EXPECT_EQ(back, values);
}

// Array elements are wrapped and truncated into one byte each: 300 becomes 0x2C (300 - 256), -1
// becomes 0xFF, 1.9 becomes 1, and a string or null becomes 0.
TEST(MemoryConfigBackup, DecodeTurnsArraysIntoBytes) {
    std::string error;
    const Json backup =
        Json::parse(R"({"3": [80, 300, -1, 1.9, "x", null], "8": "A1", "13": 5, "2": {"a": 1}})", error);
    const auto decoded = DecodeConfigBackup(backup);
    EXPECT_EQ(decoded.at("3"), Json(std::string("\x50\x2C\xFF\x01\x00\x00", 6)));
    // Strings, numbers and objects are passed through as they are; only arrays are turned into
    // bytes.
    EXPECT_EQ(decoded.at("8"), Json("A1"));
    EXPECT_EQ(decoded.at("13"), Json(5));
    EXPECT_EQ(decoded.at("2"), backup["2"]);
}

// The name is prefix, underscore, serial and ".json"; slashes in the serial become underscores,
// and single high bytes such as 0xE9 are re-encoded as two-byte UTF-8.
TEST(MemoryConfigBackup, FileNamePerSerial) {
    const struct {
        std::string prefix, serial, name;
    } rows[] = {
        {"headset_memory_backup", "VO2E00001234", "headset_memory_backup_VO2E00001234.json"},
        {"headset_memory_backup", "", "headset_memory_backup_.json"},
        {"b", "../../etc/x", "b_.._.._etc_x.json"},
        {"b", "\xE9t\xE9", "b_\xC3\xA9t\xC3\xA9.json"},
    };
    for (const auto& row : rows) EXPECT_EQ(ConfigBackupFileName(row.prefix, row.serial), row.name);
}

// The generation is looked up by serial in the run state; an unknown or empty serial yields 1.
TEST(FanGeneration, RecordedPerSerialOtherwiseOne) {
    UI_Run_State state;
    state.hmd_fan_gen = {{"VO2E1", 2}};
    EXPECT_EQ(GetFanGeneration("VO2E1", state), 2);
    EXPECT_EQ(GetFanGeneration("VO2E2", state), 1);
    EXPECT_EQ(GetFanGeneration("", state), 1);
}

// Three dot-separated integers are read; with fewer than three fields every part is 0, leading
// spaces, signs and trailing text after the digits are accepted, a fourth field is ignored, and an
// overflowing part is clamped to INT32_MAX.
TEST(ParseVersion, MajorMinorPatch) {
    using V = std::array<std::int32_t, 3>;
    const std::pair<const char*, V> rows[] = {
        {"1.2.3", {1, 2, 3}},     {"1.2", {0, 0, 0}},       {"", {0, 0, 0}},
        {"0.2.12", {0, 2, 12}},   {" 1. -2.+3x", {1, -2, 3}}, {"a.b.c", {0, 0, 0}},
        {"1.4.12.7", {1, 4, 12}}, {"99999999999.1.1", {INT32_MAX, 1, 1}},
    };
    for (const auto& [text, version] : rows) EXPECT_EQ(ParseVersion(text), version) << text;
}

}  // namespace
