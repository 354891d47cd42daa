// SPDX-License-Identifier: MIT
// dump and stat: the library's own reports.
#include <cstdio>

#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

constexpr int kReservedSize = USER_AREA_BASE - HEADER_SIZE;

nlohmann::json stat_json(const ImageFacts &facts) {
    return {
        {"total_size", facts.total_size},
        {"header_size", HEADER_SIZE},
        {"parameter_block_reserved_size", kReservedSize},
        {"total_user_size", facts.user_size},
        {"parameter_block_size", PARAM_BLOCK_SIZE},
        {"busy_user_size", facts.used},
        {"free_user_size", facts.free_bytes()},
        {"free_by_count", int64_t{facts.user_size} - facts.used},
    };
}

// The live layout's header fields under the names the dump gives them.
nlohmann::json dump_json(const ImageFacts &facts) {
    std::string suffix = facts.v2 ? "_v2" : "";
    nlohmann::json fields = {{"size" + suffix, facts.used}};
    for (const BlockFacts &block : facts.blocks) {
        std::string name = block.kind->header_name;
        fields["size_" + name + suffix] = block.size;
        fields["offset_" + name + suffix] = block.offset;
        fields["checksum_" + name] =
            block.checksum ? nlohmann::json(printable(*block.checksum)) : nlohmann::json(nullptr);
    }
    return {{"version", version_text(facts.version)},
            {"layout", layout_name(facts.v2)},
            {"fields", fields}};
}

// The library's free user size counts from the user area's base, so it
// includes the bytes before the data area; import refuses by the figure a
// block can take, which show and map give as well.
void print_block_room(const ImageFacts &facts) {
    if (!facts.formatted) return;
    std::printf(
        "  Free for a block: %lld (the smaller of the free user size and the room before "
        "the end of the part)\n",
        static_cast<long long>(facts.free_bytes()));
}

// The library's reports print the header's figures as they are; a corrupt
// header's would read as real sizes, so the tool says what is wrong.
void note_corrupt(const ImageFacts &facts, const Session &session) {
    if (facts.state == HeaderState::Corrupt)
        note("%s", facts.corrupt_text(session.target()).c_str());
}

// The library's text report (with the tool's own lines after it, when there
// are any), or the tool's JSON form of it.
int run_report(const Invocation &invocation, const char *command, void (*print_text)(),
               nlohmann::json (*to_json)(const ImageFacts &),
               void (*print_tool_lines)(const ImageFacts &) = nullptr) {
    if (!invocation.args.empty()) return usage_error("%s takes no arguments", command);
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (invocation.options.json) {
        print_json(to_json(facts));
    } else {
        print_text();
        if (print_tool_lines != nullptr) print_tool_lines(facts);
        note_corrupt(facts, session);
    }
    return session.finish(kExitSuccess);
}

}  // namespace

int run_dump(const Invocation &invocation) {
    return run_report(invocation, "dump", lensunit_eeprom_dump, dump_json);
}

int run_stat(const Invocation &invocation) {
    return run_report(invocation, "stat", lensunit_eeprom_stat, stat_json, print_block_room);
}

}  // namespace lensunit::tool
