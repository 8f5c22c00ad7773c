#pragma once
// A sysfs tree of display connectors in a folder, laid out as the kernel does: the card's
// folder under devices/ holding one folder per connector, and one link per card and
// connector in class/drm ("card0", "card0-DP-1"), each connector with status, enabled and edid.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// A 128-byte EDID base block of the manufacturer (three letters) and the product code.
inline std::vector<std::uint8_t> BuildEdid(const std::string& manufacturer, std::uint16_t product) {
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    const unsigned letters = static_cast<unsigned>(manufacturer[0] - 'A' + 1) << 10 |
                             static_cast<unsigned>(manufacturer[1] - 'A' + 1) << 5 |
                             static_cast<unsigned>(manufacturer[2] - 'A' + 1);
    edid[8] = static_cast<std::uint8_t>(letters >> 8);
    edid[9] = static_cast<std::uint8_t>(letters);
    edid[10] = static_cast<std::uint8_t>(product);
    edid[11] = static_cast<std::uint8_t>(product >> 8);
    edid[18] = 1;  // EDID 1.4
    edid[19] = 4;
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += edid[static_cast<std::size_t>(i)];
    edid[127] = static_cast<std::uint8_t>(256 - sum % 256);
    return edid;
}

// The headset's display: manufacturer VTL, product 0x1234.
inline std::vector<std::uint8_t> HeadsetEdid() { return BuildEdid("VTL", 0x1234); }

class DrmTree {
  public:
    DrmTree() {
        std::filesystem::create_directories(Class());
        std::filesystem::create_directories(Card());
        std::filesystem::create_directory_symlink("../../devices/pci0000:00/0000:00:02.0/drm/card0", Class() / "card0");
        WriteText(Class() / "version", "drm 1.1.0 20060810\n");  // a file beside the links, as on a real system
    }

    const std::filesystem::path& root() const { return dir_.path(); }

    struct Connector {
        std::string name;  // "card0-DP-1"
        bool connected = true;
        bool enabled = true;
        std::vector<std::uint8_t> edid{};  // empty when no monitor is attached
        bool edid_unreadable = false;      // a folder stands where the file is
    };
    void Add(const Connector& c) {
        const auto folder = Card() / c.name;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directory_symlink("../../devices/pci0000:00/0000:00:02.0/drm/card0/" + c.name,
                                                  Class() / c.name);
        WriteText(folder / "status", c.connected ? "connected\n" : "disconnected\n");
        WriteText(folder / "enabled", c.enabled ? "enabled\n" : "disabled\n");
        if (c.edid_unreadable)
            std::filesystem::create_directories(folder / "edid");
        else
            WriteText(folder / "edid", std::string(c.edid.begin(), c.edid.end()));
    }

  private:
    std::filesystem::path Class() const { return dir_.path() / "class" / "drm"; }
    std::filesystem::path Card() const { return dir_.path() / "devices" / "pci0000:00" / "0000:00:02.0" / "drm" / "card0"; }

    TempDir dir_;
};

}  // namespace testsupport
