// SPDX-License-Identifier: MIT
#include "batch_dry_run.h"

#include <cstdio>

#include "fields.h"
#include "image_facts.h"
#include "output.h"
#include "param_snapshot.h"

namespace lensunit::tool {

namespace {

std::string block_text(const BlockFacts &block) {
    if (!block.present()) return "absent";
    return std::to_string(block.size) + " bytes at " + std::to_string(block.offset) + ", md5 " +
           (block.checksum ? *block.checksum : std::string("unset"));
}

}  // namespace

std::optional<Picture> picture(uint32_t total_size) {
    auto params = take_param_snapshot();
    if (!params) return std::nullopt;
    Picture shown;
    for (const Field &field : all_fields()) {
        shown.emplace_back(field.name, field.kind == FieldKind::Marker
                                           ? marker_name(params->marker())
                                           : shown_value(field, params->block));
    }
    ImageFacts facts = read_image_facts(total_size);
    for (const BlockFacts &block : facts.blocks) shown.emplace_back(block.kind->name, block_text(block));
    shown.emplace_back("bytes_in_use", std::to_string(facts.used));
    return shown;
}

nlohmann::json report_dry_run(const Picture &before, const Picture &after, bool json) {
    nlohmann::json changes = nlohmann::json::array();
    auto change = [&](const std::string &name, const std::string &from, const std::string &to) {
        if (from == to) return;
        changes.push_back({{"name", name}, {"from", from}, {"to", to}});
        if (!json) std::printf("  %-20s %s -> %s\n", name.c_str(), from.c_str(), to.c_str());
    };
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
        change(before[i].first, before[i].second, after[i].second);
    return changes;
}

RawImage raw_image(const Session &session) {
    int32_t count = lensunit_eeprom_changed_ranges(session.bus(), nullptr, 0);
    if (count <= 0) return {};
    RawImage runs(static_cast<std::size_t>(count));
    count = lensunit_eeprom_changed_ranges(session.bus(), runs.data(), static_cast<uint32_t>(count));
    runs.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return runs;
}

void report_raw_changes(const RawImage &before, const RawImage &after, bool json,
                        nlohmann::json &changes) {
    for (const lensunit_byte_range &run : after) {
        bool known = false;
        for (const lensunit_byte_range &old : before)
            known = known || (old.offset == run.offset && old.length == run.length);
        if (known) continue;
        std::string name = "bytes " + std::to_string(run.offset) + ".." +
                           std::to_string(run.offset + run.length - 1);
        std::string to = count_of(run.length, "byte") + " changed";
        changes.push_back({{"name", name}, {"from", "as the EEPROM"}, {"to", to},
                           {"offset", run.offset}, {"length", run.length}});
        if (!json) std::printf("  %-20s as the EEPROM -> %s\n", name.c_str(), to.c_str());
    }
}

}  // namespace lensunit::tool
