/* SPDX-License-Identifier: MIT */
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

// A run of bytes a commit writes, and the changes inside it.
struct CommitRun {
    uint32_t offset = 0;
    uint32_t size = 0;
    std::vector<PendingChange> changes;
};

struct PendingChanges {
    std::vector<PendingChange> changes;
    std::vector<CommitRun> runs;  // as a commit writes them
    uint32_t bytes = 0;           // a commit writes: the differing ones and a few between
    uint32_t differing = 0;       // bytes that differ
    uint16_t marker = 0xFFFF;     // the mirror's MCU layout marker, which no getter reads
};

// The mirror's changes on bus, after init (which loaded the mirror's header
// and fields); nullopt when the library could not compare (it says why).
std::optional<PendingChanges> find_pending_changes(int bus, uint32_t total_size);

// One line per run a commit writes, and under it one per change inside it,
// for the text output.
void print_pending_changes(const PendingChanges &pending);
// The list of changes as JSON, each with its current value where it has one.
nlohmann::json pending_changes_json(const PendingChanges &pending);
// The runs a commit writes as JSON, each with the changes inside it.
nlohmann::json commit_runs_json(const PendingChanges &pending);

}  // namespace lensunit::tool
