// SPDX-License-Identifier: MIT
#include "param_snapshot.h"

#include <cstdio>
#include <memory>

namespace lensunit::tool {

namespace {

constexpr uint16_t kUnsetMarker = 0xFFFF;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

}  // namespace

std::optional<ParamSnapshot> take_param_snapshot() {
    ParamSnapshot snapshot;
    FILE *out = nullptr;
    int32_t written = lensunit_eeprom_get_param_data(&out, &snapshot.used);
    std::unique_ptr<FILE, FileCloser> file(out);
    if (written != PARAM_BLOCK_SIZE || !file) return std::nullopt;
    std::rewind(file.get());
    if (std::fread(&snapshot.block, 1, sizeof snapshot.block, file.get()) !=
        sizeof snapshot.block) {
        return std::nullopt;
    }
    return snapshot;
}

std::string marker_name(uint16_t marker) {
    switch (marker) {
        case MCU_LAYOUT_BASIC: return "basic";
        case MCU_LAYOUT_EXTENDED: return "extended";
        case kUnsetMarker: return "unset";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "unknown (0x%04x)", marker);
            return text;
        }
    }
}

}  // namespace lensunit::tool
