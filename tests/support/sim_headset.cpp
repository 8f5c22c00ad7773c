/*
 * Simulates the headset behind a platform::HidPort. Open hands out Handle objects stamped with the
 * current epoch, and the simulator checks each Send or Read through one against that epoch under
 * its one mutex, so a Plug that moves the epoch on makes every older handle fail with -1. Send
 * records the report and logs shape violations. For reports that start with 0x00 and carry a
 * letter, Respond then updates the data or queues an answer through Reply, which applies any
 * injected fault. Read pops queued replies in order, first adding a telemetry report when its
 * period has passed, and returns 0 when nothing is waiting.
 */
#include "tests/support/sim_headset.h"

#include <algorithm>
#include <bit>

namespace testsupport {

namespace {

constexpr std::uint16_t kVendor = 0x35BD;

// Product id Open accepts for each identity; Absent yields 0, but Open turns Absent away before it
// compares ids.
std::uint16_t ProductOf(SimIdentity identity) {
    switch (identity) {
        case SimIdentity::Normal:
            return 0x0101;
        case SimIdentity::Bootloader:
            return 0x4004;
        case SimIdentity::Fault:
            return 0x1001;
        case SimIdentity::Absent:
            break;
    }
    return 0;
}

const char* NameOf(SimIdentity identity) {
    switch (identity) {
        case SimIdentity::Normal:
            return "normal";
        case SimIdentity::Bootloader:
            return "bootloader";
        case SimIdentity::Fault:
            return "fault";
        case SimIdentity::Absent:
            break;
    }
    return "absent";
}

// Appends v little-endian: 0x40000000 becomes 00 00 00 40.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads four little-endian bytes starting at at; the caller keeps at+3 in range. The top byte is
// widened before its shift so the result is built as unsigned.
std::uint32_t U32At(std::span<const std::uint8_t> r, std::size_t at) {
    return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}

// The letter followed by the text's bytes, with no terminator: '*' with "1.4.12" gives 7 bytes.
std::vector<std::uint8_t> TextReply(char letter, const std::string& text) {
    std::vector<std::uint8_t> out(text.size() + 1);
    out[0] = static_cast<std::uint8_t>(letter);
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

// Exact report lengths per identity and letter; 0 where the length depends on the payload.
int ExpectedLength(SimIdentity identity, std::span<const std::uint8_t> r) {
    // r holds at least two bytes here, because CheckShape returns before calling when it does not.
    const char letter = static_cast<char>(r[1]);
    switch (identity) {
        case SimIdentity::Normal:
            switch (letter) {
                case '*':
                case '&':
                case 'B':
                case 'C':
                case 'V':
                    return 2;
                case 'Z':
                case 'F':
                case 'd':
                case 'U':
                case 'e':
                    return 3;
                case 'I':
                case 't':
                    return 4;
                case 'L':
                    return 5;
                case 'W':
                    return 35;
                default:
                    return -1;
            }
        case SimIdentity::Bootloader:
            switch (letter) {
                case '*':
                case 'B':
                case '"':
                    return 2;
                case 'e':
                case 'P':
                    return 8;
                case 'D':
                    // A 'D' report carries its payload size in byte 2 plus eight more bytes, so 16
                    // there means 24 bytes in all. Without byte 2 the result is 0, which
                    // CheckShape reports as a wrong length.
                    return r.size() > 2 ? r[2] + 8 : 0;
                default:
                    return -1;
            }
        case SimIdentity::Fault:
            switch (letter) {
                case '*':
                case 'R':
                case 'T':
                case 'G':
                case 'C':
                    return 2;
                case 'S':
                case 'I':
                    return 3;
                case 'M':
                    return 9;
                default:
                    return -1;
            }
        case SimIdentity::Absent:
            break;
    }
    return -1;
}

}  // namespace

// HID handle tied to the epoch it was opened in; every call forwards to the simulator, which
// refuses it once a Plug has moved the epoch on.
class SimHeadset::Handle final : public platform::HidHandle {
  public:
    Handle(SimHeadset& sim, std::uint64_t epoch) : sim_(sim), epoch_(epoch) {}
    // Nothing needs switching: Read never waits, it returns 0 when no reply is queued.
    bool SetNonBlocking() override { return true; }
    int WriteOutputReport(std::span<const std::uint8_t> report) override {
        return sim_.Send(epoch_, SendMethod::Output, report);
    }
    int SendFeatureReport(std::span<const std::uint8_t> report) override {
        return sim_.Send(epoch_, SendMethod::Feature, report);
    }
    int Read(std::span<std::uint8_t> buffer) override { return sim_.Read(epoch_, buffer); }

  private:
    SimHeadset& sim_;
    std::uint64_t epoch_;
};

SimHeadset::SimHeadset() = default;
SimHeadset::~SimHeadset() = default;

bool SimHeadset::Init() {
    std::lock_guard lock(mutex_);
    ++init_calls_;
    return true;
}

std::shared_ptr<platform::HidHandle> SimHeadset::Open(std::uint16_t vendor, std::uint16_t product) {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so refused attempts also show in OpenAttempts.
    open_attempts_.push_back(product);
    if (vendor != kVendor || identity_ == SimIdentity::Absent || product != ProductOf(identity_))
        return nullptr;
    return std::make_shared<Handle>(*this, epoch_);
}

void SimHeadset::Plug(SimIdentity identity) {
    std::lock_guard lock(mutex_);
    PlugLocked(identity);
}

// Callers hold mutex_. Respond calls this directly because Plug would lock the non-recursive mutex
// a second time. Waiting and held-back replies from the old identity are discarded, and the epoch
// bump orphans every open Handle.
void SimHeadset::PlugLocked(SimIdentity identity) {
    identity_ = identity;
    ++epoch_;
    replies_.clear();
    late_.clear();
}

SimIdentity SimHeadset::Identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

void SimHeadset::SetAutoRestart(bool on) {
    std::lock_guard lock(mutex_);
    auto_restart_ = on;
}

SimHeadsetData SimHeadset::Data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void SimHeadset::SetTelemetryPeriod(std::chrono::milliseconds period) {
    std::lock_guard lock(mutex_);
    telemetry_period_ = period;
    // Restarting the clock here puts the first telemetry report a whole period after this call.
    last_telemetry_ = std::chrono::steady_clock::now();
}

void SimHeadset::InjectFault(char letter, ReplyFault fault, int times) {
    std::lock_guard lock(mutex_);
    // Appends times copies behind any faults already queued for the letter; a times of zero or
    // less adds none.
    for (int i = 0; i < times; ++i) faults_[letter].push_back(fault);
}

void SimHeadset::PushReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<SentReport> SimHeadset::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::vector<std::uint8_t>> SimHeadset::SentWithLetter(char letter) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& s : sent_) {
        if (s.bytes.size() > 1 && s.bytes[1] == static_cast<std::uint8_t>(letter)) out.push_back(s.bytes);
    }
    return out;
}

std::vector<std::string> SimHeadset::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::vector<std::uint16_t> SimHeadset::OpenAttempts() const {
    std::lock_guard lock(mutex_);
    return open_attempts_;
}

int SimHeadset::InitCalls() const {
    std::lock_guard lock(mutex_);
    return init_calls_;
}

int SimHeadset::Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int SimHeadset::IdleReads() const {
    std::lock_guard lock(mutex_);
    return idle_reads_;
}

void SimHeadset::ClearRecords() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    violations_.clear();
    open_attempts_.clear();
}

int SimHeadset::Send(std::uint64_t epoch, SendMethod method, std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    // A stale handle or a missing device leaves no record.
    if (epoch != epoch_ || identity_ == SimIdentity::Absent) return -1;
    const SimIdentity identity = identity_;
    sent_.push_back({identity, method, {report.begin(), report.end()}});
    // A report with a violation is still recorded. It is answered when it has the report number
    // and a letter, and it counts as fully written.
    CheckShape(identity, method, report);
    if (report.size() >= 2 && report[0] == 0x00) Respond(identity, report);
    return static_cast<int>(report.size());
}

void SimHeadset::CheckShape(SimIdentity identity, SendMethod method, std::span<const std::uint8_t> report) {
    std::string what = std::string(NameOf(identity)) + " report ";
    if (report.size() >= 2) what += "'" + std::string(1, static_cast<char>(report[1])) + "' ";
    // Without the report number no other check runs, since the letter and length would be read
    // from the wrong bytes.
    if (report.empty() || report[0] != 0x00) {
        violations_.push_back(what + "without the report number 0x00");
        return;
    }
    const SendMethod expected =
        identity == SimIdentity::Bootloader ? SendMethod::Output : SendMethod::Feature;
    if (method != expected) {
        violations_.push_back(
            what + (method == SendMethod::Feature ? "sent as a feature report" : "sent as an output report"));
    }
    if (report.size() < 2) {
        violations_.push_back(what + "without a command letter");
        return;
    }
    const int length = ExpectedLength(identity, report);
    if (length < 0) {
        violations_.push_back(what + "is not a command of this identity");
    } else if (length == 0 || static_cast<std::size_t>(length) != report.size()) {
        violations_.push_back(what + "has length " + std::to_string(report.size()));
    } else if (identity == SimIdentity::Normal && report[1] == 'e' && report[2] != 'B') {
        violations_.push_back(what + "is not the camera switch");
    }
}

// Queues a reply to letter, consuming that letter's next injected fault if one is waiting.
void SimHeadset::Reply(char letter, std::vector<std::uint8_t> reply) {
    ReplyFault fault{};
    bool faulty = false;
    if (auto it = faults_.find(letter); it != faults_.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
        faulty = true;
    }
    // Held-back replies follow the first reply that does reach the queue, so a Late reply arrives
    // right after the next one delivered.
    auto release_late = [&] {
        for (auto& r : late_) replies_.push_back(std::move(r));
        late_.clear();
    };
    if (!faulty) {
        replies_.push_back(std::move(reply));
        release_late();
        return;
    }
    switch (fault) {
        case ReplyFault::None:
            replies_.push_back(std::move(reply));
            break;
        case ReplyFault::Drop:
            // Drop and Late leave late_ alone, so anything already held back stays held.
            return;
        case ReplyFault::Late:
            late_.push_back(std::move(reply));
            return;
        case ReplyFault::Duplicate:
            replies_.push_back(reply);
            replies_.push_back(std::move(reply));
            break;
        case ReplyFault::Malformed:
            // Pads the reply to 64 bytes and sets every byte after the letter to 0xFF, so a 5-byte
            // 'Z' reply becomes 'Z' followed by 63 bytes of 0xFF.
            reply.resize(64, 0xFF);
            std::fill(reply.begin() + 1, reply.end(), 0xFF);
            replies_.push_back(std::move(reply));
            break;
    }
    release_late();
}

// r still includes the report number, so the letter is r[1] and arguments start at r[2]. A report
// whose arguments it cannot use gets no reply.
void SimHeadset::Respond(SimIdentity identity, std::span<const std::uint8_t> r) {
    const char letter = static_cast<char>(r[1]);
    SimHeadsetData& d = data_;
    if (identity == SimIdentity::Normal) {
        switch (letter) {
            case '*':
                return Reply(letter, TextReply('*', d.version));
            case '&':
                return Reply(letter, TextReply('&', d.serial));
            case 'Z': {
                // Byte 2 picks one of the three usage counters; a missing or larger index gets no
                // reply.
                if (r.size() < 3 || r[2] > 2) return;
                std::vector<std::uint8_t> out{'Z'};
                PutU32(out, d.usageStats[r[2]]);
                return Reply(letter, std::move(out));
            }
            case 'U': {
                if (r.size() < 3 || r[2] > 15) return;
                // The reply echoes the block index before the block's bytes.
                std::vector<std::uint8_t> out{'U', r[2]};
                const auto block = d.config.Block(r[2]);
                out.insert(out.end(), block.begin(), block.end());
                return Reply(letter, std::move(out));
            }
            case 'W':
                // Stages only a full 35-byte report for a block below 16, taking bytes 3 to 34 as
                // the 32-byte block. Anything else changes nothing here; CheckShape has already
                // logged a wrong length.
                if (r.size() == 35 && r[2] < 16) d.config.Stage(r[2], r.subspan<3, 32>());
                return;
            case 'V':
                // A non-empty string from Commit is its reason for refusing, and it is kept as a
                // violation.
                if (std::string refused = d.config.Commit(); !refused.empty())
                    violations_.push_back("normal report 'V': " + refused);
                return;
            case 'F':
                if (r.size() >= 3) d.fanPercent = r[2];
                return;
            case 'I':
                if (r.size() >= 4) d.brightnessRaw = (r[2] << 8) | r[3];
                return;
            case 'L':
                if (r.size() >= 5) d.led = {r[2], r[3], r[4]};
                return;
            case 't':
                // Little-endian and signed: 0xFE 0xFF gives -2.
                if (r.size() >= 4) d.proximityOffset = static_cast<std::int16_t>(r[2] | (r[3] << 8));
                return;
            case 'd':
                if (r.size() >= 3) d.refreshCode = r[2];
                return;
            case 'C':
                ++d.cameraRestarts;
                return;
            case 'e':
                ++d.cameraDfuSwitches;
                return;
            case 'B':
                // With auto-restart the headset comes back at once as the bootloader, which
                // orphans the handle that sent this report.
                if (auto_restart_) PlugLocked(SimIdentity::Bootloader);
                return;
            default:
                return;
        }
    }
    if (identity == SimIdentity::Bootloader) {
        switch (letter) {
            case '*':
                // The version bytes go out as they are, with no letter in front, unlike the normal
                // identity's '*'.
                return Reply(letter, std::vector<std::uint8_t>(d.bootloaderVersion.begin(),
                                                               d.bootloaderVersion.end()));
            case 'B':
                if (auto_restart_) PlugLocked(SimIdentity::Normal);
                return;
            case 'D':
            case 'e':
            case 'P':
            case '"': {
                // The flash gets the report from the letter on, without the report number. Its
                // answer either unplugs the headset, queues a one-byte status reply or produces
                // nothing.
                const SimFlashAnswer answer = flash_.Command(r.subspan(1));
                if (answer.action == SimFlashAnswer::Unplug) return PlugLocked(SimIdentity::Absent);
                if (answer.action == SimFlashAnswer::Reply) Reply(letter, {answer.status});
                return;
            }
            default:
                return;
        }
    }
    if (identity == SimIdentity::Fault) {
        switch (letter) {
            case '*':
                return Reply(letter, TextReply('*', d.faultVersion));
            case 'R': {
                // Reason byte, then the IRQ little-endian in two bytes, then HFSR and CFSR at four
                // bytes each: 12 bytes in all.
                std::vector<std::uint8_t> out{'R', static_cast<std::uint8_t>(d.reason),
                                              static_cast<std::uint8_t>(d.irq & 0xFF),
                                              static_cast<std::uint8_t>(d.irq >> 8)};
                PutU32(out, d.hfsr);
                PutU32(out, d.cfsr);
                return Reply(letter, std::move(out));
            }
            case 'S': {
                // A missing set number becomes 0xFF, which gets the eight-word answer.
                const std::uint8_t set = r.size() >= 3 ? r[2] : 0xFF;
                std::vector<std::uint8_t> out{'S', set, 0, 0};
                // Sets 0 to 2 give 15 words (64 bytes in all) and other sets give 8 (36 bytes).
                // Each word is 0x1000 times (set+1) plus its index, so set 1 yields 0x2000, 0x2001
                // and so on.
                const int words = set < 3 ? 15 : 8;
                for (int i = 0; i < words; ++i)
                    PutU32(out, 0x1000u * (set + 1) + static_cast<std::uint32_t>(i));
                return Reply(letter, std::move(out));
            }
            case 'T': {
                std::vector<std::uint8_t> out{'T', static_cast<std::uint8_t>(d.taskName.size())};
                out.insert(out.end(), d.taskName.begin(), d.taskName.end());
                return Reply(letter, std::move(out));
            }
            case 'G':
                return Reply(letter, {'G', static_cast<std::uint8_t>(d.regions.size())});
            case 'I': {
                // A missing index reads region 0; an index past the list gets no reply.
                const std::uint8_t index = r.size() >= 3 ? r[2] : 0;
                if (index >= d.regions.size()) return;
                std::vector<std::uint8_t> out{'I', index, 0, 0};
                PutU32(out, d.regions[index].start);
                PutU32(out, d.regions[index].end);
                out.insert(out.end(), d.regions[index].name.begin(), d.regions[index].name.end());
                return Reply(letter, std::move(out));
            }
            case 'M': {
                if (r.size() < 9) return;
                // The count is capped at 60 so the reply stays within 64 bytes; bytes 5 to 8 hold
                // the start address little-endian.
                const std::uint8_t count = std::min<std::uint8_t>(r[2], 60);
                const std::uint32_t address = U32At(r, 5);
                std::vector<std::uint8_t> out{'M', count, 0, 0};
                for (std::uint32_t i = 0; i < count; ++i)
                    out.push_back(static_cast<std::uint8_t>(address + i));
                return Reply(letter, std::move(out));
            }
            case 'C':
                if (auto_restart_) PlugLocked(SimIdentity::Normal);
                return;
            default:
                return;
        }
    }
}

int SimHeadset::Read(std::uint64_t epoch, std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (epoch != epoch_ || identity_ == SimIdentity::Absent) return -1;
    const auto now = std::chrono::steady_clock::now();
    // Telemetry comes only in the normal identity with a non-zero period, at most once per read,
    // and it queues behind replies already waiting.
    if (identity_ == SimIdentity::Normal && telemetry_period_.count() > 0 &&
        now - last_telemetry_ >= telemetry_period_) {
        last_telemetry_ = now;
        std::vector<std::uint8_t> t(22, 0);
        t[0] = '#';
        // Fan speed goes in big-endian: 7600 gives 0x1D then 0xB0.
        t[2] = static_cast<std::uint8_t>(data_.fanRpm >> 8);
        t[3] = static_cast<std::uint8_t>(data_.fanRpm & 0xFF);
        for (auto [at, value] :
             {std::pair{10, data_.mainboardK}, {14, data_.displayLeftK}, {18, data_.displayRightK}}) {
            // The three temperatures go in as their float bit patterns, little-endian, at offsets
            // 10, 14 and 18, the last one ending at the report's 22nd byte.
            const auto bits = std::bit_cast<std::uint32_t>(value);
            for (int i = 0; i < 4; ++i) t[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        replies_.push_back(std::move(t));
    }
    if (replies_.empty()) {
        ++idle_reads_;
        return 0;
    }
    std::vector<std::uint8_t> reply = std::move(replies_.front());
    replies_.pop_front();
    // A reply longer than the buffer is cut short, and its remainder is lost.
    const std::size_t count = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), count, buffer.begin());
    return static_cast<int>(count);
}

}  // namespace testsupport
