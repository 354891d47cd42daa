// SPDX-License-Identifier: MIT
// verify: every present block's bytes against the MD5 the header records,
// as the library checks them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"
#include "verify_blocks.h"

namespace lensunit::tool {

namespace {

// One block's result, in three forms: no problem means a match; a problem with a computed hash
// means the block was read but its checksum is missing or differs; a problem without one means it
// was never hashed. The block is only pointed to, so the ImageFacts it came from must outlive the
// verdict.
struct Verdict {
    const BlockFacts *block;
    std::string computed;  // empty when the block could not be hashed
    std::string problem;   // empty when the block matches
};

// The library's summary line says in its words what this command reports in
// its own; every other line (why a block could not be read) goes out as the
// library prints it.
void forward_all_but_summary(int, const char *line, void *) {
    if (std::strncmp(line, "Failed to verify blocks:", 24) == 0) return;
    std::fprintf(stderr, "%s\n", line);
}

struct SummaryFilter {
    SummaryFilter() { lensunit_eeprom_set_message_handler(forward_all_but_summary, nullptr); }
    ~SummaryFilter() { lensunit_eeprom_set_message_handler(nullptr, nullptr); }
    SummaryFilter(const SummaryFilter &) = delete;
    SummaryFilter &operator=(const SummaryFilter &) = delete;
};

// The library's verdict on the block in this command's words.
Verdict to_verdict(const BlockFacts &block, const lensunit_block_verdict &found,
                   uint32_t total_size) {
    Verdict verdict{&block, found.computed, {}};
    switch (found.state) {
    case LENSUNIT_BLOCK_MATCH: break;
    case LENSUNIT_BLOCK_OUTSIDE:
        verdict.problem = block.end() > total_size
                              ? "runs past the end of the " + std::to_string(total_size) +
                                    "-byte EEPROM"
                              : "cannot be read from the image";
        break;
    case LENSUNIT_BLOCK_UNREADABLE: verdict.problem = "cannot be read from the image"; break;
    default:
        verdict.problem = block.checksum ? "does not match its checksum" : "has no checksum recorded";
    }
    return verdict;
}

void print_verdict(const Verdict &verdict) {
    const BlockFacts &block = *verdict.block;
    if (verdict.problem.empty()) {
        std::printf("%-8s ok        %5u bytes at %-6u md5 %s\n", block.kind->name, block.size,
                    block.offset, verdict.computed.c_str());
        return;
    }
    std::printf("%-8s MISMATCH  %5u bytes at %-6u %s", block.kind->name, block.size, block.offset,
                verdict.problem.c_str());
    // The two hashes follow only when there is one to compare. The recorded one comes from the
    // image and goes through printable(), as its bytes could be anything.
    if (!verdict.computed.empty()) {
        std::printf(": header %s, image %s",
                    block.checksum ? printable(*block.checksum).c_str() : "unset",
                    verdict.computed.c_str());
    }
    std::printf("\n");
}

// Blocks that match are listed too. With no blocks the list is empty and ok is true, as nothing
// failed.
nlohmann::json verdicts_json(const std::vector<Verdict> &verdicts, bool all_match) {
    nlohmann::json blocks = nlohmann::json::array();
    for (const Verdict &verdict : verdicts) {
        const BlockFacts &block = *verdict.block;
        blocks.push_back({
            {"block", block.kind->name},
            {"size", block.size},
            {"offset", block.offset},
            {"recorded",
             block.checksum ? nlohmann::json(*block.checksum) : nlohmann::json(nullptr)},
            {"computed",
             verdict.computed.empty() ? nlohmann::json(nullptr) : nlohmann::json(verdict.computed)},
            {"match", verdict.problem.empty()},
            {"problem",
             verdict.problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(verdict.problem)},
        });
    }
    return {{"ok", all_match}, {"blocks", blocks}};
}

}  // namespace

VerifyResult verify_loaded_blocks(const ImageFacts &facts, bool print_text) {
    std::vector<Verdict> verdicts;
    lensunit_verify_report report{};
    for (std::size_t i = 0; i < facts.blocks.size(); ++i) {
        const BlockFacts &block = facts.blocks[i];
        if (!block.present()) continue;
        if (verdicts.empty()) {
            SummaryFilter filter;
            lensunit_eeprom_verify_blocks(&report);
        }
        verdicts.push_back(to_verdict(block, report.blocks[i], facts.total_size));
    }
    VerifyResult result;
    result.checked = static_cast<int>(verdicts.size());
    for (const Verdict &verdict : verdicts) {
        result.mismatches += verdict.problem.empty() ? 0 : 1;
        result.unreadable += verdict.computed.empty() && !verdict.problem.empty() &&
                                     verdict.problem == "cannot be read from the image"
                                 ? 1
                                 : 0;
    }
    result.json = verdicts_json(verdicts, result.mismatches == 0);
    if (print_text && verdicts.empty()) {
        std::printf("no data blocks to verify\n");
    } else if (print_text) {
        for (const Verdict &verdict : verdicts) print_verdict(verdict);
    }
    return result;
}

int run_verify(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("verify takes no arguments");
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (facts.state == HeaderState::NotFormatted) {
        return session.finish(require_formatted(facts, session.target(), "no blocks to verify"));
    }
    bool text = !invocation.options.json;
    std::string unusable = session.unusable_mirror_text();
    if (text) {
        std::printf("verify: %s\n", session.source_text().c_str());
        if (!unusable.empty()) std::printf("  %s\n", unusable.c_str());
    }
    VerifyResult result = verify_loaded_blocks(facts, text);
    if (!text) {
        nlohmann::json report = result.json;
        report["source"] = session.source_name();
        report["path"] = session.source_path();
        report["unusable_mirror"] = session.unusable_mirror_json();
        print_json(report);
    }
    // Blocks inside the part are checked even so; the header is reported too.
    if (facts.state == HeaderState::Corrupt) {
        return session.finish(
            failure(ErrorKind::Corrupt, "%s", facts.corrupt_text(session.target()).c_str()));
    }
    // A block that cannot be read was not checked: the operation failed, no
    // check came out negative.
    if (result.unreadable != 0) {
        return session.finish(failure(from_library(ErrorKind::Io), "%d of %s cannot be read from %s",
                                      result.unreadable, count_of(result.checked, "block").c_str(),
                                      session.target().c_str()));
    }
    if (result.mismatches != 0) {
        const char *verb = result.mismatches == 1 ? "does not match its" : "do not match their";
        return session.finish(failure(ErrorKind::VerifyMismatch, "%d of %s %s checksum%s",
                                      result.mismatches, count_of(result.checked, "block").c_str(),
                                      verb, result.mismatches == 1 ? "" : "s"));
    }
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
