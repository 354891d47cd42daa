// SPDX-License-Identifier: MIT
#include "rebuild.h"

#include <cstring>
#include <memory>

#include "lensunit_eeprom.h"
#include "output.h"

namespace lensunit::tool {

namespace {

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Checks a kept block against its recorded MD5: rebuilding keeps its bytes,
// and a damaged block would otherwise look as good as the others.
int check_kept(const BlockFacts &block) {
    FILE *exported = nullptr;
    int32_t bytes = block.kind->export_file(&exported);
    File out(exported);
    if (bytes != static_cast<int32_t>(block.size) || !out) {
        return failure("cannot read the %s block from the image", block.kind->name);
    }
    char digest[33] = {};
    if (create_checksum(digest, out.get()) != 0) {
        return failure("cannot checksum the %s block", block.kind->name);
    }
    if (block.checksum && *block.checksum != digest) {
        return failure(
            "the %s block does not match its recorded checksum; rebuilding would "
            "keep a damaged block ('%s verify' shows it)",
            block.kind->name, kToolName);
    }
    return kExitSuccess;
}

int kind_of(const BlockKind &kind) {
    if (std::strcmp(kind.name, "dpc") == 0) return BLOCK_DPC;
    if (std::strcmp(kind.name, "acc-cal") == 0) return BLOCK_ACC_CAL;
    return BLOCK_MISC;
}

}  // namespace

int rebuild_data_area(Session &session, const ImageFacts &facts, const RebuildPlan &plan) {
    for (const BlockFacts &block : facts.blocks) {
        if (!block.present() || block.kind == plan.remove || block.kind == plan.replace) continue;
        if (int status = check_kept(block); status != kExitSuccess) return status;
    }
    // In memory only: the command's one store writes the whole change.
    if (plan.remove != nullptr && lensunit_eeprom_remove_block(kind_of(*plan.remove)) != 0)
        return failure("cannot remove the %s block", plan.remove->name);
    if (plan.replace != nullptr &&
        lensunit_eeprom_replace_block(kind_of(*plan.replace), plan.replacement) <= 0)
        return failure("cannot import the %s block again", plan.replace->name);
    session.params_changed();
    return kExitSuccess;
}

}  // namespace lensunit::tool
