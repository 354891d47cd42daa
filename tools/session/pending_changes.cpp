// SPDX-License-Identifier: MIT
#include "pending_changes.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "fields.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "param_snapshot.h"

namespace lensunit::tool {

namespace {

struct Region {
    const char *kind;
    std::string name;
    uint32_t offset;
    uint32_t size;
};

#define LENSUNIT_HEADER_REGION(field)                                     \
    Region {                                                              \
        "header", #field, offsetof(lensunit_data_header, field),           \
            sizeof(static_cast<lensunit_data_header *>(nullptr)->field)    \
    }
#define LENSUNIT_PARAM_REGION(kind, name, field)                                      \
    Region {                                                                          \
        kind, name, PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, field),       \
            sizeof(static_cast<lensunit_param_block *>(nullptr)->field)               \
    }

// Every named part of the image, in the order of their offsets where they do
// not overlap; the blocks come from the mirror's header.
std::vector<Region> named_regions(uint32_t total_size) {
    std::vector<Region> regions = {
        LENSUNIT_HEADER_REGION(version),        LENSUNIT_HEADER_REGION(size),
        LENSUNIT_HEADER_REGION(size_dpc),       LENSUNIT_HEADER_REGION(offset_dpc),
        LENSUNIT_HEADER_REGION(checksum_dpc),   LENSUNIT_HEADER_REGION(size_accel),
        LENSUNIT_HEADER_REGION(offset_accel),   LENSUNIT_HEADER_REGION(checksum_accel),
        LENSUNIT_HEADER_REGION(size_misc),      LENSUNIT_HEADER_REGION(offset_misc),
        LENSUNIT_HEADER_REGION(checksum_misc),  LENSUNIT_HEADER_REGION(size_v2),
        LENSUNIT_HEADER_REGION(size_dpc_v2),    LENSUNIT_HEADER_REGION(offset_dpc_v2),
        LENSUNIT_HEADER_REGION(size_accel_v2),  LENSUNIT_HEADER_REGION(offset_accel_v2),
        LENSUNIT_HEADER_REGION(size_misc_v2),   LENSUNIT_HEADER_REGION(offset_misc_v2),
        LENSUNIT_HEADER_REGION(reserved_offset), LENSUNIT_HEADER_REGION(reserved),
        LENSUNIT_PARAM_REGION("field", "optics", optics),
        LENSUNIT_PARAM_REGION("field", "calib_temp", calib_temp),
        LENSUNIT_PARAM_REGION("field", "focus_offset", focus_offset),
        LENSUNIT_PARAM_REGION("field", "zoom_offset", zoom_offset),
        LENSUNIT_PARAM_REGION("field", "serialnumber", serialnumber),
        LENSUNIT_PARAM_REGION("field", "image_center_x", image_center_x),
        LENSUNIT_PARAM_REGION("field", "image_center_y", image_center_y),
        LENSUNIT_PARAM_REGION("field", "site_id", site_id),
        LENSUNIT_PARAM_REGION("field", "dpc_data_format", dpc_data_format),
        LENSUNIT_PARAM_REGION("field", "misc_data_format", misc_data_format),
        LENSUNIT_PARAM_REGION("field", "zoom1_offset", zoom1_offset),
        LENSUNIT_PARAM_REGION("field", "zoom2_offset", zoom2_offset),
        LENSUNIT_PARAM_REGION("field", "mcu_layout", mcu_led_marker),
        LENSUNIT_PARAM_REGION("field", "front_serialnumber", front_serialnumber),
        LENSUNIT_PARAM_REGION("field", "param_rest", rest),
    };
    ImageFacts facts = read_image_facts(total_size);
    for (const BlockFacts &block : facts.blocks) {
        // A block whose header points past the end is shown as raw bytes.
        if (block.present() && block.end() <= total_size && block.offset >= DATA_AREA_START) {
            regions.push_back({"block", block.kind->name, block.offset, block.size});
        }
    }
    return regions;
}

#undef LENSUNIT_HEADER_REGION
#undef LENSUNIT_PARAM_REGION

uint32_t overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
    uint64_t start = std::max(a, b);
    uint64_t end = std::min(uint64_t{a} + a_size, uint64_t{b} + b_size);
    return end > start ? static_cast<uint32_t>(end - start) : 0;
}

// Names the differing bytes: each named region they touch, and the bytes no
// region holds as raw ranges.
std::vector<PendingChange> name_changes(const std::vector<lensunit_byte_range> &ranges,
                                        const std::vector<Region> &regions) {
    std::vector<PendingChange> named;
    for (const Region &region : regions) {
        uint32_t changed = 0;
        for (const lensunit_byte_range &range : ranges)
            changed += overlap(region.offset, region.size, range.offset, range.length);
        if (changed > 0) {
            named.push_back({region.kind, region.name, region.offset, region.size, changed});
        }
    }
    std::vector<PendingChange> raw;
    for (const lensunit_byte_range &range : ranges) {
        for (uint32_t at = range.offset; at < range.offset + range.length; ++at) {
            bool in_region = std::any_of(regions.begin(), regions.end(), [&](const Region &r) {
                return at >= r.offset && at - r.offset < r.size;
            });
            if (in_region) continue;
            if (!raw.empty() && raw.back().offset + raw.back().size == at) {
                ++raw.back().size;
                ++raw.back().changed;
            } else {
                raw.push_back({"raw", "", at, 1, 1});
            }
        }
    }
    named.insert(named.end(), raw.begin(), raw.end());
    std::stable_sort(named.begin(), named.end(),
                     [](const PendingChange &a, const PendingChange &b) {
                         return a.offset < b.offset;
                     });
    return named;
}

// A commit writes the equal byte between two differing runs rather than
// start a new run, so the runs it writes are the differing ones joined across
// single equal bytes.
constexpr uint32_t kCommitMergeGap = 1;

std::vector<CommitRun> commit_runs(const std::vector<lensunit_byte_range> &ranges,
                                   const std::vector<Region> &regions) {
    std::vector<CommitRun> runs;
    std::vector<lensunit_byte_range> inside;
    auto close_run = [&]() {
        if (inside.empty()) return;
        CommitRun run;
        run.offset = inside.front().offset;
        run.size = inside.back().offset + inside.back().length - run.offset;
        run.changes = name_changes(inside, regions);
        runs.push_back(std::move(run));
        inside.clear();
    };
    for (const lensunit_byte_range &range : ranges) {
        if (!inside.empty()) {
            uint32_t end = inside.back().offset + inside.back().length;
            if (range.offset - end > kCommitMergeGap) close_run();
        }
        inside.push_back(range);
    }
    close_run();
    return runs;
}

std::optional<std::string> current_value(const PendingChange &change, uint16_t marker) {
    if (change.kind != "field") return std::nullopt;
    const Field *field = find_field(change.name);
    if (field == nullptr) return std::nullopt;
    if (field->kind == FieldKind::Marker) return marker_name(marker);
    auto text = field_text(*field, 0xFFFF);
    return text ? printable(*text) : std::string("unset");
}

void print_change(const PendingChange &change, uint16_t marker) {
    std::string what = change.name;
    if (change.kind == "raw") {
        what =
            std::to_string(change.offset) + "-" + std::to_string(change.offset + change.size - 1);
    }
    std::printf("    %-6s %-18s %u of %u bytes at %u differ", change.kind.c_str(), what.c_str(),
                change.changed, change.size, change.offset);
    if (auto value = current_value(change, marker)) std::printf(", now %s", value->c_str());
    std::printf("\n");
}

// A change as JSON without its value: what it is and where.
nlohmann::json change_place_json(const PendingChange &change) {
    nlohmann::json entry = {{"kind", change.kind},
                            {"offset", change.offset},
                            {"size", change.size},
                            {"changed", change.changed}};
    if (change.kind != "raw") entry["name"] = change.name;
    return entry;
}

}  // namespace

std::optional<PendingChanges> find_pending_changes(int bus, uint32_t total_size) {
    // Each comparison may read the part, so room for the usual few runs is
    // made first and a second call is needed only for more.
    constexpr std::size_t kUsualRuns = 64;
    std::vector<lensunit_byte_range> ranges(kUsualRuns);
    int32_t count = lensunit_eeprom_changed_ranges(bus, ranges.data(), kUsualRuns);
    if (count < 0) return std::nullopt;
    if (static_cast<std::size_t>(count) > kUsualRuns) {
        ranges.resize(static_cast<std::size_t>(count));
        int32_t again = lensunit_eeprom_changed_ranges(bus, ranges.data(),
                                                       static_cast<uint32_t>(ranges.size()));
        if (again != count) return std::nullopt;
    }
    ranges.resize(static_cast<std::size_t>(count));
    PendingChanges pending;
    for (const lensunit_byte_range &range : ranges) pending.differing += range.length;
    std::vector<Region> regions = named_regions(total_size);
    pending.changes = name_changes(ranges, regions);
    pending.runs = commit_runs(ranges, regions);
    for (const CommitRun &run : pending.runs) pending.bytes += run.size;
    auto snapshot = take_param_snapshot();
    if (!snapshot) return std::nullopt;
    pending.marker = snapshot->marker();
    return pending;
}

void print_pending_changes(const PendingChanges &pending) {
    std::size_t number = 0;
    for (const CommitRun &run : pending.runs) {
        std::printf("  run %zu of %zu: bytes %u-%u (%s)\n", ++number, pending.runs.size(),
                    run.offset, run.offset + run.size - 1, count_of(run.size, "byte").c_str());
        for (const PendingChange &change : run.changes) print_change(change, pending.marker);
    }
}

nlohmann::json pending_changes_json(const PendingChanges &pending) {
    nlohmann::json list = nlohmann::json::array();
    for (const PendingChange &change : pending.changes) {
        nlohmann::json entry = change_place_json(change);
        if (change.kind == "field") {
            const Field *field = find_field(change.name);
            if (field != nullptr && field->kind == FieldKind::Marker) {
                entry["value"] = pending.marker == 0xFFFF ? nlohmann::json(nullptr)
                                                          : nlohmann::json(marker_name(pending.marker));
            } else if (field != nullptr) {
                entry["value"] = field_json(*field);
            }
        }
        list.push_back(entry);
    }
    return list;
}

nlohmann::json commit_runs_json(const PendingChanges &pending) {
    nlohmann::json runs = nlohmann::json::array();
    for (const CommitRun &run : pending.runs) {
        nlohmann::json changes = nlohmann::json::array();
        for (const PendingChange &change : run.changes)
            changes.push_back(change_place_json(change));
        runs.push_back({{"offset", run.offset}, {"size", run.size}, {"changes", changes}});
    }
    return runs;
}

}  // namespace lensunit::tool
