// SPDX-License-Identifier: MIT
#include "batch_result.h"

#include <cstdio>

#include "output.h"

namespace lensunit::tool {

namespace {

const char *step_name(BatchStep step) {
    switch (step) {
        case BatchStep::Line: return "line";
        case BatchStep::McuWrite: return "mcu-write";
        case BatchStep::Store: return "store";
        case BatchStep::Commit: return "commit";
    }
    return "line";
}

// Once written, the MCU holds the script's values, which a failure after it
// leaves out of the mirror, or (a failed commit) out of the part.
bool mcu_may_be_out_of_step(const BatchResult &result) {
    return result.mcu_written && result.failed.has_value();
}

nlohmann::json result_json(const BatchResult &result) {
    nlohmann::json error = nullptr;
    if (result.failed) {
        error = {{"step", step_name(*result.failed)}, {"code", error_code(result.kind)}};
        error["line"] = *result.failed == BatchStep::Line ? nlohmann::json(result.failed_line)
                                                          : nlohmann::json(nullptr);
    }
    nlohmann::json batch = {
        {"lines", result.lines},
        {"run", result.run},
        {"dry_run", result.dry_run},
        {"in", result.image ? "image" : "mirror"},
        {"mirror_changed", result.mirror_changed},
        {"pending", !result.image && result.mirror_changed && !result.committed},
        {"mcu_written", result.mcu_written},
        {"mcu_may_be_out_of_step", mcu_may_be_out_of_step(result)},
        {"committed", result.committed},
        {"partly_written", result.partly_written},
        {"error", error},
    };
    if (result.dry_run) batch["changes"] = result.changes;
    return {{"batch", batch}};
}

std::string lines_run(const BatchResult &result) {
    return count_of(result.lines, "line") + (result.run == result.lines
                                                 ? " run"
                                                 : ", " + std::to_string(result.run) + " run");
}

// What happened to the change: the first clause of the text.
std::string change_text(const BatchResult &result) {
    if (result.dry_run) return "dry run of " + count_of(result.lines, "line") + ": nothing was written";
    if (result.failed && *result.failed == BatchStep::Line)
        return "stopped at line " + std::to_string(result.failed_line) + " (" +
               lines_run(result) + "): nothing was changed";
    if (result.failed && *result.failed == BatchStep::McuWrite)
        return lines_run(result) + ", but the lens MCU " + std::to_string(result.mcu_dev) +
               " could not be written: nothing was changed";
    if (result.failed && *result.failed == BatchStep::Store)
        return lines_run(result) + ", but their change could not be written to " + result.place +
               ": nothing was changed";
    if (!result.mirror_changed) return lines_run(result) + "; they changed nothing";
    std::string text = count_of(result.lines, "line") + " applied as one change to " + result.place;
    if (result.mcu_written) text += "; the lens MCU " + std::to_string(result.mcu_dev) + " written";
    if (result.committed) return text + "; committed to " + result.node;
    if (result.failed) {
        text += "; the commit failed";
        if (result.partly_written)
            return text + ": " + result.node + " may be partly written; '" + kToolName +
                   " commit' finishes it";
        return text + "; the changes stay in the mirror ('" + kToolName + " commit' writes them)";
    }
    if (!result.image && advice_wanted())
        text += "; run '" + std::string(kToolName) + " commit' to write it";
    return text;
}

}  // namespace

int close_batch(const BatchResult &result, bool json, int status) {
    if (json) {
        print_json(result_json(result));
        return status;
    }
    std::printf("batch: %s\n", change_text(result).c_str());
    if (mcu_may_be_out_of_step(result)) {
        bool commit = *result.failed == BatchStep::Commit;
        std::printf("batch: the lens MCU %d may be out of step with %s%s\n", result.mcu_dev,
                    commit ? result.node.c_str() : "the mirror",
                    advice_wanted() ? "; 'lensunit-eeprom mcu write' brings it in step" : "");
    }
    return status;
}

}  // namespace lensunit::tool
