/* SPDX-License-Identifier: MIT */
// batch's one closing result: how many lines ran, whether the mirror (or the
// image file) changed, whether the lens MCU was written and the part
// committed, and where it stopped; the last line of its text, the last JSON
// document of --json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "error_kind.h"

namespace lensunit::tool {

// The step of a batch that failed.
enum class BatchStep { Line, McuWrite, Store, Commit };

struct BatchResult {
    std::size_t lines = 0;
    std::size_t run = 0;  // lines that ran to their end
    bool dry_run = false;
    bool image = false;            // the changes went into an image file
    std::string place;             // "the mirror of <node>" or the image file
    std::string node;              // the EEPROM a commit writes
    bool mirror_changed = false;   // the script's change reached the mirror (or the image file)
    int16_t mcu_dev = 0;
    bool mcu_written = false;      // the MCU write ran, in whole or in part
    bool committed = false;
    bool partly_written = false;   // a commit was cut short: the part may be partly written
    std::optional<BatchStep> failed;
    int failed_line = 0;           // for BatchStep::Line
    ErrorKind kind = ErrorKind::Io;
    nlohmann::json changes;        // a dry run's changes
};

// Prints the result (text, or its JSON document) and returns status.
int close_batch(const BatchResult &result, bool json, int status);

}  // namespace lensunit::tool
