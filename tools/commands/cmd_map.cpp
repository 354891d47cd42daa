// SPDX-License-Identifier: MIT
// map: a proportional picture of the image on the terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

constexpr int kBarCells = 64;  // the bar's width where nothing narrows it
constexpr int kFewestBarCells = 16;

struct Region {
    std::string name;
    char letter;
    const char *colour;  // SGR parameters of the region's cells
    uint64_t offset;
    uint64_t size;
    uint64_t beyond_end = 0;  // bytes the region claims past the device's end

    uint64_t end() const { return offset + size; }
};

const char *kFreeColour = "2";

char block_letter(const std::string &name) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
}

const char *block_colour(const std::string &name) {
    if (name == "dpc") return "30;42";
    if (name == "acc-cal") return "30;43";
    return "30;45";
}

// Header, parameter block and present blocks in image order, then the free
// gaps between and after them.
// Present blocks that start past the end of the part: listed, never drawn.
std::vector<const BlockFacts *> outside_blocks(const ImageFacts &facts) {
    std::vector<const BlockFacts *> outside;
    for (const BlockFacts &block : facts.blocks) {
        if (block.present() && block.offset >= facts.total_size) outside.push_back(&block);
    }
    return outside;
}

std::vector<Region> image_regions(const ImageFacts &facts) {
    std::vector<Region> used = {
        {"header", 'H', "30;44", 0, HEADER_SIZE},
        {"parameters", 'P', "30;46", PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE},
    };
    for (const BlockFacts &block : facts.blocks) {
        if (!block.present()) continue;
        Region region{block.kind->name, block_letter(block.kind->name),
                      block_colour(block.kind->name), block.offset, block.size};
        // Only what lies inside the part is drawn; the rest is told apart.
        if (region.offset >= facts.total_size) continue;
        if (region.end() > facts.total_size) {
            region.beyond_end = region.end() - std::max<uint64_t>(region.offset, facts.total_size);
            region.size -= region.beyond_end;
        }
        used.push_back(region);
    }
    std::stable_sort(used.begin(), used.end(),
                     [](const Region &a, const Region &b) { return a.offset < b.offset; });
    std::vector<Region> regions;
    uint64_t covered = 0;
    for (const Region &region : used) {
        if (region.offset > covered) {
            regions.push_back({"free", '.', kFreeColour, covered, region.offset - covered});
        }
        regions.push_back(region);
        covered = std::max(covered, region.end());
    }
    if (covered < facts.total_size) {
        regions.push_back({"free", '.', kFreeColour, covered, facts.total_size - covered});
    }
    return regions;
}

// Each cell shows the region that covers most of its bytes; a region too
// small for a cell of its own still takes the cell it starts in.
std::vector<const Region *> bar_cells(const std::vector<Region> &regions, uint64_t total,
                                      int width) {
    std::vector<const Region *> cells(width, nullptr);
    std::vector<uint64_t> best(width, 0);
    for (int cell = 0; cell < width; ++cell) {
        uint64_t begin = total * cell / width;
        uint64_t end = total * (cell + 1) / width;
        for (const Region &region : regions) {
            uint64_t overlap_begin = std::max(begin, region.offset);
            uint64_t overlap_end = std::min(end, region.end());
            if (overlap_end > overlap_begin && overlap_end - overlap_begin > best[cell]) {
                best[cell] = overlap_end - overlap_begin;
                cells[cell] = &region;
            }
        }
    }
    // On a large part the header and the parameter block start in the same
    // cell; each of them keeps a cell, the next one that no small region took.
    std::vector<bool> taken(width, false);
    for (const Region &region : regions) {
        if (region.size == 0 || std::find(cells.begin(), cells.end(), &region) != cells.end())
            continue;
        auto cell =
            static_cast<std::size_t>(std::min<uint64_t>(region.offset * width / total, width - 1));
        while (taken[cell] && cell + 1 < static_cast<std::size_t>(width)) ++cell;
        cells[cell] = &region;
        taken[cell] = true;
    }
    return cells;
}

void print_cell(const Region &region, bool colour) {
    if (colour) {
        std::printf("\033[%sm%c\033[0m", region.colour, region.letter);
    } else {
        std::putchar(region.letter);
    }
}

// The bar's cells: as many as fit a terminal's width (two go to the ends).
int bar_width() {
    struct winsize size {};
    if (::isatty(STDOUT_FILENO) != 1 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 ||
        size.ws_col == 0) {
        return kBarCells;
    }
    return std::clamp(static_cast<int>(size.ws_col) - 2, kFewestBarCells, kBarCells);
}

void print_map(const Session &session, const ImageFacts &facts, bool colour) {
    std::vector<Region> regions = image_regions(facts);
    int width = bar_width();
    std::printf("Map of %s (%u bytes, layout %s, %.1f bytes a cell)\n", session.source_text().c_str(),
                facts.total_size, layout_name(facts.v2),
                static_cast<double>(facts.total_size) / width);
    for (const std::string &problem : facts.problems) {
        std::printf("  header corrupt: %s\n", problem.c_str());
    }
    std::putchar('|');
    for (const Region *cell : bar_cells(regions, facts.total_size, width)) {
        if (cell != nullptr)
            print_cell(*cell, colour);
        else
            std::putchar(' ');
    }
    std::printf("|\n");
    for (const Region &region : regions) {
        std::printf("  ");
        print_cell(region, colour);
        std::printf(" %-11s %7llu .. %-7llu %7llu bytes", region.name.c_str(),
                    static_cast<unsigned long long>(region.offset),
                    static_cast<unsigned long long>(region.end() - (region.size ? 1 : 0)),
                    static_cast<unsigned long long>(region.size));
        if (region.beyond_end != 0) {
            std::printf("  (%llu claimed past the end)",
                        static_cast<unsigned long long>(region.beyond_end));
        }
        std::putchar('\n');
    }
    std::string absent;
    for (const BlockFacts &block : facts.blocks) {
        if (block.present()) continue;
        if (!absent.empty()) absent += ", ";
        absent += block.kind->name;
    }
    if (!absent.empty()) std::printf("  absent: %s\n", absent.c_str());
    for (const BlockFacts *block : outside_blocks(facts)) {
        std::printf("  outside the part: %s, %u bytes claimed at %u\n", block->kind->name,
                    block->size, block->offset);
    }
    std::printf("  in use by the header's count: %u of %u user bytes; a block can take %lld\n",
                facts.used, facts.user_size, static_cast<long long>(facts.free_bytes()));
}

nlohmann::json map_json(const ImageFacts &facts) {
    nlohmann::json regions = nlohmann::json::array();
    for (const Region &region : image_regions(facts)) {
        regions.push_back(
            {{"name", region.name}, {"offset", region.offset}, {"size", region.size}});
    }
    nlohmann::json absent = nlohmann::json::array();
    for (const BlockFacts &block : facts.blocks) {
        if (!block.present()) absent.push_back(block.kind->name);
    }
    nlohmann::json outside = nlohmann::json::array();
    for (const BlockFacts *block : outside_blocks(facts)) {
        outside.push_back(
            {{"name", block->kind->name}, {"offset", block->offset}, {"size", block->size}});
    }
    return {{"size", facts.total_size},
            {"layout", layout_name(facts.v2)},
            {"regions", regions},
            {"absent", absent},
            {"outside", outside},
            {"bytes_in_use", facts.used},
            {"bytes_free", facts.free_bytes()},
            {"problems", facts.problems}};
}

}  // namespace

int run_map(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("map takes no arguments");
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    // A corrupt header is drawn as far as it lies inside the part.
    if (facts.state == HeaderState::NotFormatted) {
        return session.finish(
            require_formatted(facts, session.target(), "there is no layout to draw"));
    }
    if (invocation.options.json) {
        nlohmann::json report = map_json(facts);
        report["source"] = session.source_name();
        report["path"] = session.source_path();
        print_json(report);
    } else {
        print_map(session, facts, stdout_wants_colour());
    }
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
