/*
 * Lists the DRM display connectors under sysfs's class/drm folder and, for the connected ones,
 * asks a caller-given query whether each is marked non-desktop. ListDisplayConnectors reads each
 * connector's status and EDID files, calls that query, and returns the list sorted by name.
 * DrmNonDesktop answers the question from the kernel. It splits a connector name into card, type
 * name and type number, opens that card's device node, finds the connector whose kernel type name
 * and number match, and reads its "non-desktop" property. The deleters free each libdrm object
 * when its unique_ptr leaves scope.
 */
#include "platform/display_connectors.h"

#include <fcntl.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/files.h"
#include "platform/owned_fd.h"

namespace platform {
namespace {

// Deleters that let unique_ptr hand each libdrm object back to its own free function on every
// return path below.
struct ResourcesFree {
    void operator()(drmModeRes* r) const { drmModeFreeResources(r); }
};
struct ConnectorFree {
    void operator()(drmModeConnector* c) const { drmModeFreeConnector(c); }
};
struct PropertiesFree {
    void operator()(drmModeObjectProperties* p) const { drmModeFreeObjectProperties(p); }
};
struct PropertyFree {
    void operator()(drmModePropertyRes* p) const { drmModeFreeProperty(p); }
};

// Drops trailing newlines and spaces, so a sysfs status of "connected\n" compares equal to
// "connected".
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// An EDID is at most 256 blocks of 128 bytes.
constexpr std::size_t kMaxEdidBytes = 256 * 128;

}  // namespace

std::optional<bool> DrmNonDesktop(const std::string& connector) {
    // "card0-DP-1": the card, the connector type as the kernel names it, its number of that type.
    const auto first = connector.find('-');
    // Splitting at the first and the last dash lets a type name hold dashes: "card1-HDMI-A-2"
    // gives first 5, last 12, card "card1", type "HDMI-A", number 2.
    const auto last = connector.rfind('-');
    // Only one dash (first equals last) or none leaves no type to find.
    if (first == std::string::npos || last <= first) return std::nullopt;
    const std::string card = connector.substr(0, first);
    const std::string type = connector.substr(first + 1, last - first - 1);
    std::uint32_t type_id = 0;
    const char* begin = connector.data() + last + 1;
    const char* end = connector.data() + connector.size();
    // The number must be the whole tail ("card0-DP-1x" fails), and a card with '/' is refused so
    // that the open stays in /dev/dri.
    if (std::from_chars(begin, end, type_id).ptr != end || card.find('/') != std::string::npos)
        return std::nullopt;

    const OwnedFd fd(::open(("/dev/dri/" + card).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::unique_ptr<drmModeRes, ResourcesFree> resources(drmModeGetResources(fd.get()));
    if (!resources) return std::nullopt;
    for (int i = 0; i < resources->count_connectors; ++i) {
        // The current state only: a probe would make the kernel re-detect the monitor.
        std::unique_ptr<drmModeConnector, ConnectorFree> c(
            drmModeGetConnectorCurrent(fd.get(), resources->connectors[i]));
        if (!c) continue;
        const char* type_name = drmModeGetConnectorTypeName(c->connector_type);
        // Both the kernel's type name and the connector's number within that type must match the
        // name from sysfs.
        if (!type_name || type != type_name || c->connector_type_id != type_id) continue;
        std::unique_ptr<drmModeObjectProperties, PropertiesFree> props(
            drmModeObjectGetProperties(fd.get(), c->connector_id, DRM_MODE_OBJECT_CONNECTOR));
        // The connector was found but its properties cannot be read: the answer is unknown, not
        // false.
        if (!props) return std::nullopt;
        for (std::uint32_t p = 0; p < props->count_props; ++p) {
            std::unique_ptr<drmModePropertyRes, PropertyFree> property(
                drmModeGetProperty(fd.get(), props->props[p]));
            // Any nonzero property value counts as non-desktop.
            if (property && std::string(property->name) == "non-desktop") return props->prop_values[p] != 0;
        }
        return std::nullopt;  // a kernel too old to have the property
    }
    // No connector on the card matched the name.
    return std::nullopt;
}

// Fails only when the folder cannot be listed. An unreadable status or EDID file leaves that
// connector's field at its default instead.
std::optional<std::vector<DisplayConnector>> ListDisplayConnectors(const std::filesystem::path& sysfs_root,
                                                                   const NonDesktopQuery& non_desktop,
                                                                   std::string* error) {
    const auto folder = sysfs_root / "class" / "drm";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        if (error) *error = "cannot list " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    std::vector<DisplayConnector> connectors;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Cards ("card0") and render nodes have no dash; connectors are "card0-DP-1".
        if (name.rfind("card", 0) != 0 || name.find('-') == std::string::npos) continue;
        DisplayConnector c;
        c.name = name;
        // A missing or unreadable status file reads as "" and so as not connected.
        c.connected = Trimmed(ReadWholeFile(entry.path() / "status").value_or("")) == "connected";
        std::vector<std::uint8_t> edid;
        // The EDID is kept only when read whole within kMaxEdidBytes; a larger or unreadable file
        // leaves c.edid untouched.
        if (ReadWholeFile(entry.path() / "edid", edid, kMaxEdidBytes) == ReadFileResult::kOk) c.edid = std::move(edid);
        // The query runs only for connected connectors and only when one is given; the others keep
        // the default non_desktop.
        if (c.connected && non_desktop) c.non_desktop = non_desktop(name);
        connectors.push_back(std::move(c));
    }
    // directory_iterator's order is unspecified; sorting gives callers the same order on every
    // call.
    std::sort(connectors.begin(), connectors.end(),
              [](const DisplayConnector& a, const DisplayConnector& b) { return a.name < b.name; });
    return connectors;
}

}  // namespace platform
