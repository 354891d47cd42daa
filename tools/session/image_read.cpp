// SPDX-License-Identifier: MIT
#include "image_read.h"

#include <algorithm>

#include "lensunit_eeprom.h"
#include "output.h"
#include "progress.h"

namespace lensunit::tool {

bool read_image(const std::string &path, uint32_t size, std::vector<uint8_t> &bytes,
                bool show_progress) {
    constexpr uint32_t kPiece = 4096;
    bytes.assign(size, 0);
    uint32_t count = 0;
    if (show_progress) {
        announce_whole_part("backing up the EEPROM");
        report_progress(0, size);
    }
    while (count < size) {
        auto piece = static_cast<int32_t>(std::min(kPiece, size - count));
        int32_t n = read_eeprom(bytes.data() + count, static_cast<int32_t>(count), piece,
                                path.c_str());
        if (n < 0) {
            failure("cannot read %s", path.c_str());
            return false;
        }
        count += static_cast<uint32_t>(n);
        if (show_progress) report_progress(count, size);
        if (n < piece) break;
    }
    if (count != size) {
        failure("%s holds %u bytes, not the EEPROM's %u", path.c_str(), count, size);
        return false;
    }
    return true;
}

bool read_committed_image(int bus, const std::string &mirror, const std::string &node,
                          uint32_t size, std::vector<uint8_t> &bytes, bool show_progress) {
    int32_t count = lensunit_eeprom_changed_ranges(bus, nullptr, 0);
    if (count < 0) {
        failure(from_library(), "cannot compare the mirror with %s", node.c_str());
        return false;
    }
    std::vector<lensunit_byte_range> ranges(static_cast<std::size_t>(count));
    if (count > 0 && lensunit_eeprom_changed_ranges(bus, ranges.data(),
                                                    static_cast<uint32_t>(count)) != count) {
        failure(from_library(), "cannot compare the mirror with %s", node.c_str());
        return false;
    }
    if (!read_image(node, size, bytes, show_progress)) return false;
    for (const lensunit_byte_range &range : ranges) {
        auto length = static_cast<int32_t>(range.length);
        if (read_eeprom(bytes.data() + range.offset, static_cast<int32_t>(range.offset), length,
                        mirror.c_str()) != length) {
            failure("cannot read %s", mirror.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace lensunit::tool
