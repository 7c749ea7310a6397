/*
 * Answers two questions from kernel and driver files: whether a render node exists, and what the
 * graphics device is called. The first decides whether compositing is switched off through the
 * environment. For the second, graphics_device tries the NVIDIA driver's folders, then walks the
 * display cards in number order and hands each uevent text to describe_card, which picks the best
 * name it can build. A folder or file that cannot be read counts as empty, so the search moves on
 * to the next source and ends in nullopt.
 */
#include "platform/gpu.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace lumora::platform {

bool has_gpu_render_node(const std::filesystem::path &dri_dir) {
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing: ec is set, the
    // loop ends and the answer is false.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) == 0)
            return true;
    }
    return false;
}

bool disable_compositing_without_gpu(const std::filesystem::path &dri_dir) {
    // A variable that is already set wins, whatever its value, and then the folder is not even
    // read.
    if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") || has_gpu_render_node(dri_dir))
        return false;
    return ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0) == 0;
}

namespace {

namespace fs = std::filesystem;

std::string read_small(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

// The value of "KEY=" in a uevent text.
std::optional<std::string_view> uevent_value(std::string_view uevent, std::string_view key) {
    // The '=' must follow the key directly, so "PCI_ID" does not match a line "PCI_ID_X=1". The
    // size test comes first because it makes line[key.size()] a valid index.
    for (auto line : utf8::lines(uevent))
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=')
            return utf8::trim_ascii(line.substr(key.size() + 1));
    return std::nullopt;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "vendor device" as the PCI id list names them (vendor lines start in the first column, their
// devices follow indented by one tab); none when the vendor or the device is not listed.
std::optional<std::string> pci_name(std::string_view ids, std::string_view vendor,
                                    std::string_view device) {
    std::optional<std::string_view> vendor_name;
    for (auto line : utf8::lines(ids)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] != '\t') {
            // A second unindented line after the match starts another vendor, so the device cannot
            // follow any more.
            if (vendor_name)
                return std::nullopt; // past the vendor's devices
            // In "10de  NVIDIA Corporation" the id fills columns 0 to 3, a space stands at 4, and
            // the name is what remains from 5 once trimmed. The vendor argument must already be
            // lower case, as describe_card passes it.
            if (line.size() > 6 && lower(line.substr(0, 4)) == vendor && line[4] == ' ')
                vendor_name = utf8::trim_ascii(line.substr(5));
            continue;
        }
        // A device line holds its id in columns 1 to 4 and a space at 5. A second tab marks a
        // subsystem line, which is skipped because its ids belong to another level.
        if (vendor_name && line.size() > 7 && line[1] != '\t' &&
            lower(line.substr(1, 4)) == device && line[5] == ' ')
            return fmt::format("{} {}", *vendor_name, utf8::trim_ascii(line.substr(6)));
    }
    return std::nullopt;
}

std::string_view vendor_short_name(std::string_view vendor) {
    static constexpr std::pair<std::string_view, std::string_view> kVendors[] = {
        {"10de", "NVIDIA"},   {"1002", "AMD"},    {"8086", "Intel"}, {"1af4", "Virtio"},
        {"15ad", "VMware"},   {"1234", "QEMU"},   {"1b36", "QEMU"},  {"1013", "Cirrus Logic"},
        {"5143", "Qualcomm"}, {"1a03", "ASPEED"}, {"102b", "Matrox"}};
    for (auto [id, name] : kVendors)
        if (id == vendor)
            return name;
    return "PCI";
}

// Drivers of a firmware-provided framebuffer: a picture, not a graphics device.
bool is_framebuffer(std::string_view driver) {
    for (std::string_view fb :
         {"simple-framebuffer", "simpledrm", "efi-framebuffer", "vesa-framebuffer", "ofdrm"})
        if (driver == fb)
            return true;
    return false;
}

// The card folders ("card0", "card1" ... but not their connectors "card0-HDMI-A-1"), in number
// order.
std::vector<fs::path> cards(const fs::path &drm) {
    std::vector<std::pair<unsigned long, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 4 || name.rfind("card", 0) != 0 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        unsigned long n = 0;
        // A number too large for unsigned long fails here, and the folder is left out.
        if (std::from_chars(name.data() + 4, name.data() + name.size(), n).ec != std::errc{})
            continue;
        found.emplace_back(n, it->path());
    }
    // Sorted by the parsed number, since by text "card10" would come before "card2".
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto &[n, p] : found)
        out.push_back(std::move(p));
    return out;
}

} // namespace

std::optional<std::string> parse_nvidia_model(std::string_view information) {
    for (auto line : utf8::lines(information)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos || utf8::trim_ascii(line.substr(0, colon)) != "Model")
            continue;
        auto model = utf8::trim_ascii(line.substr(colon + 1));
        if (!model.empty() && utf8::is_valid(model))
            return std::string(model);
    }
    return std::nullopt;
}

std::optional<std::string> describe_card(std::string_view uevent,
                                         std::optional<std::string_view> pci_ids) {
    const auto driver = uevent_value(uevent, "DRIVER");
    if (driver && is_framebuffer(*driver))
        return std::nullopt;
    // Nine characters with a colon in the middle, such as "10DE:2684", give vendor "10de" and
    // device "2684". Any other shape falls through to the driver's name.
    if (auto id = uevent_value(uevent, "PCI_ID"); id && id->size() == 9 && (*id)[4] == ':') {
        const std::string vendor = lower(id->substr(0, 4)), device = lower(id->substr(5));
        if (pci_ids)
            if (auto name = pci_name(*pci_ids, vendor, device); name && utf8::is_valid(*name))
                return name;
        // Without a usable list entry the example becomes "NVIDIA device 10de:2684"; a vendor
        // outside the table gives "PCI device ...".
        return fmt::format("{} device {}:{}", vendor_short_name(vendor), vendor, device);
    }
    if (driver && !driver->empty() && utf8::is_valid(*driver))
        return std::string(*driver);
    return std::nullopt;
}

std::optional<std::string> graphics_device(const GraphicsSources &sources) {
    std::error_code ec;
    std::vector<fs::path> nvidia;
    for (fs::directory_iterator it(sources.nvidia, ec), end; !ec && it != end; it.increment(ec))
        nvidia.push_back(it->path());
    // Directory order is unspecified; sorting makes the same device win on each run.
    std::sort(nvidia.begin(), nvidia.end());
    for (const auto &gpu : nvidia)
        if (auto model = parse_nvidia_model(read_small(gpu / "information")))
            return model;

    std::optional<std::string> ids;
    for (const auto &card : cards(sources.drm)) {
        const std::string uevent = read_small(card / "device" / "uevent");
        // The id list is read at most once, and not before a card with a PCI_ID turns up. The
        // first path that is a regular file is used, even if a later one exists too.
        if (!ids && uevent_value(uevent, "PCI_ID"))
            for (const auto &list : sources.pci_ids)
                if (fs::is_regular_file(list, ec)) {
                    ids = read_small(list);
                    break;
                }
        if (auto name = describe_card(uevent, ids))
            return name;
    }
    return std::nullopt;
}

} // namespace lumora::platform
