/* SPDX-License-Identifier: MIT */
// batch --dry-run's account of what a script would change: the fields and
// blocks by name, and the runs of raw bytes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lensunit_eeprom.h"
#include "session.h"

namespace lensunit::tool {

// What the image says, by name; taken as text at once, as some values are
// read from the library's in-memory copies.
using Picture = std::vector<std::pair<std::string, std::string>>;
std::optional<Picture> picture(uint32_t total_size);
// The names whose text differs, as changes ({"name", "from", "to"}), each
// also printed as a line unless json.
nlohmann::json report_dry_run(const Picture &before, const Picture &after, bool json);

// The runs in which the script's image differs from the EEPROM, found as a
// commit finds them.
using RawImage = std::vector<lensunit_byte_range>;
RawImage raw_image(const Session &session);
// Adds to changes the raw bytes the script changes (a restore's among them):
// the runs that differ from the EEPROM after the script and did not before.
void report_raw_changes(const RawImage &before, const RawImage &after, bool json,
                        nlohmann::json &changes);

}  // namespace lensunit::tool
