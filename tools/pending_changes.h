// The changes a mirror holds against the EEPROM, named: header fields,
// parameter fields, data blocks, and raw byte ranges for anything else.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lensunit::tool {

struct PendingChange {
    std::string kind;  // "header", "field", "block" or "raw"
    std::string name;  // the field or block name; "" for raw bytes
    uint32_t offset = 0;
    uint32_t size = 0;     // of the field, block or raw range
    uint32_t changed = 0;  // bytes in it that differ from the EEPROM
};

struct PendingChanges {
    std::vector<PendingChange> changes;
    uint32_t runs = 0;   // runs of differing bytes
    uint32_t bytes = 0;  // differing bytes
    uint16_t marker = 0xFFFF;  // the mirror's MCU layout marker, which no getter reads
};

// The mirror's changes on bus, after init (which loaded the mirror's header
// and fields); nullopt when the library could not compare (it says why).
std::optional<PendingChanges> find_pending_changes(int bus, uint32_t total_size);

// One line per change, indented, for the text output.
void print_pending_changes(const PendingChanges &pending);
// The list as JSON, each change with its current value where it has one.
nlohmann::json pending_changes_json(const PendingChanges &pending);

}  // namespace lensunit::tool
