#include "rebuild.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lensunit_eeprom.h"
#include "output.h"
#include "param_snapshot.h"

namespace lensunit::tool {

namespace {

constexpr uint32_t kKeySize = 2;

// Removes or replaces a block of the data area once the blocks that stay have passed their
// checksums. rebuild_data_area runs check_kept over all of those before its first change, so a
// damaged one stops the work before anything is removed or replaced. The library then makes the
// change in memory, and the session is told that there is something to store.
struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A kept block, exported before the header is laid down anew.
struct KeptBlock {
    const BlockFacts *facts;
    File file;  // null for the block taken from the replacement
};

// Exports the block and checks it against its recorded MD5: re-importing
// would record a fresh checksum and hide a damaged block.
int export_checked(const BlockFacts &block, File &out) {
    FILE *exported = nullptr;
    int32_t bytes = block.kind->export_file(&exported);
    out.reset(exported);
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
            "record a new one over it ('%s verify' shows it)",
            block.kind->name, kToolName);
    }
    std::rewind(out.get());
    return kExitSuccess;
}

// The kept blocks in image order, with the replaced one in its place (or
// after the others when it was absent).
int collect_blocks(const ImageFacts &facts, const RebuildPlan &plan, std::vector<KeptBlock> &kept) {
    std::vector<const BlockFacts *> order;
    for (const BlockFacts &block : facts.blocks) {
        if (block.present() && block.kind != plan.remove) order.push_back(&block);
    }
    std::stable_sort(order.begin(), order.end(), [](const BlockFacts *a, const BlockFacts *b) {
        return a->offset < b->offset;
    });
    bool replaced = false;
    for (const BlockFacts *block : order) {
        KeptBlock entry{block, nullptr};
        if (block->kind == plan.replace) {
            replaced = true;
        } else if (int status = export_checked(*block, entry.file); status != kExitSuccess) {
            return status;
        }
        kept.push_back(std::move(entry));
    }
    if (plan.replace != nullptr && !replaced) {
        for (const BlockFacts &block : facts.blocks) {
            if (block.kind == plan.replace) kept.push_back({&block, nullptr});
        }
    }
    return kExitSuccess;
}

bool read_image(const std::string &mirror, uint32_t offset, std::vector<uint8_t> &bytes) {
    int32_t length = static_cast<int32_t>(bytes.size());
    return read_eeprom(bytes.data(), static_cast<int32_t>(offset), length, mirror.c_str()) ==
           length;
}

bool write_image(const std::string &mirror, uint32_t offset, const std::vector<uint8_t> &bytes) {
    int32_t length = static_cast<int32_t>(bytes.size());
    return write_eeprom(bytes.data(), static_cast<int32_t>(offset), length, mirror.c_str()) ==
           length;
}

// Lays down a fresh header, puts the parameter block back and imports the
// kept blocks one after the other.
int lay_down(const std::string &mirror, const std::vector<uint8_t> &params, uint32_t param_bytes,
             std::vector<KeptBlock> &kept, const RebuildPlan &plan) {
    if (lensunit_eeprom_format() < 0) return failure("cannot lay down a fresh header");
    if (!write_image(mirror, PARAM_BLOCK_OFFSET, params) || !take_param_snapshot()) {
        return failure("cannot put the parameter block back");
    }
    add_header_field(kKeySize, param_bytes);
    for (KeptBlock &block : kept) {
        FILE *source = block.file ? block.file.get() : plan.replacement;
        if (block.facts->kind->import_file(source) <= 0) {
            return failure("cannot import the %s block again", block.facts->kind->name);
        }
    }
    if (lensunit_eeprom_store() < 0) return failure("cannot store the rebuilt image");
    return kExitSuccess;
}

}  // namespace

int rebuild_data_area(Session &session, const ImageFacts &facts, const RebuildPlan &plan) {
    const std::string mirror = session.mirror();
    std::vector<KeptBlock> kept;
    if (int status = collect_blocks(facts, plan, kept); status != kExitSuccess) return status;
    std::vector<uint8_t> saved(facts.total_size);
    std::vector<uint8_t> params(PARAM_BLOCK_SIZE);
    if (!read_image(mirror, 0, saved) || !read_image(mirror, PARAM_BLOCK_OFFSET, params)) {
        return failure("cannot read %s", mirror.c_str());
    }
    int status = lay_down(mirror, params, facts.parameter_bytes().value_or(0), kept, plan);
    if (status != kExitSuccess) {
        if (!write_image(mirror, 0, saved)) {
            return failure("cannot put %s back as it was; '%s discard' drops it", mirror.c_str(),
                           kToolName);
        }
        return status;
    }
    // What lay past the new end of the data goes, so that nothing of the
    // removed block stays readable.
    ImageFacts rebuilt = read_image_facts(facts.total_size);
    uint64_t new_end = DATA_AREA_START + rebuilt.block_bytes();
    uint64_t old_end = DATA_AREA_START + facts.block_bytes();
    if (old_end > new_end) {
        std::vector<uint8_t> erased(old_end - new_end, 0xFF);
        if (!write_image(mirror, static_cast<uint32_t>(new_end), erased)) {
            return failure("cannot erase the bytes the old blocks left in %s", mirror.c_str());
        }
    }
    session.image_changed();
    return kExitSuccess;
}

}  // namespace lensunit::tool
