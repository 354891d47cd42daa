// SPDX-License-Identifier: MIT
#include "registers.h"

#include <cstdio>

namespace lensunit_comm {

// Keeps registers in 256-byte banks keyed by (space, dev), each created by the first write to it,
// and converts them to and from text. A bank never written reads as 0xFF and the text leaves 0xFF
// registers out, so format followed by parse preserves what get returns.
uint8_t RegisterFile::get(uint8_t space, uint8_t reg, uint8_t dev) const noexcept {
    auto bank = banks_.find({space, dev});
    return bank == banks_.end() ? 0xFF : bank->second[reg];
}

void RegisterFile::set(uint8_t space, uint8_t reg, uint8_t dev, uint8_t value) {
    auto [bank, added] = banks_.try_emplace({space, dev});
    // try_emplace zero-fills a new bank, so it must be set to 0xFF here; an existing bank has to
    // keep its other registers.
    if (added) bank->second.fill(0xFF);
    bank->second[reg] = value;
}

std::string RegisterFile::format() const {
    std::string text = "# simulated MCU: space dev reg value (hex); unlisted registers read ff\n";
    if (!fault_.empty()) text += "fault " + fault_ + "\n";
    for (const auto &[key, bank] : banks_) {
        for (unsigned reg = 0; reg < bank.size(); ++reg) {
            if (bank[reg] == 0xFF) continue;
            char line[16];
            std::snprintf(line, sizeof line, "%02x %02x %02x %02x\n", key.first, key.second, reg,
                          bank[reg]);
            text += line;
        }
    }
    return text;
}

namespace {

bool parse_line(const std::string &line, RegisterFile &into) {
    unsigned space = 0, dev = 0, reg = 0, value = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%x %x %x %x %n", &space, &dev, &reg, &value, &consumed) != 4)
        return false;
    // The blank before %n swallows trailing blanks or a carriage return, so "00 a0 10 7f\r" is
    // consumed whole, while "00 a0 10 7f x" stops short and is rejected.
    if (static_cast<std::size_t>(consumed) != line.size()) return false;
    if (space > 0xFF || dev > 0xFF || reg > 0xFF || value > 0xFF) return false;
    into.set(static_cast<uint8_t>(space), static_cast<uint8_t>(reg), static_cast<uint8_t>(dev),
             static_cast<uint8_t>(value));
    return true;
}

// "fault silent|nack|slow"; false for any other line.
bool parse_fault(const std::string &line, std::string &fault) {
    for (const char *name : {"silent", "nack", "slow"}) {
        if (line == std::string("fault ") + name) {
            fault = name;
            return true;
        }
    }
    return false;
}

bool is_blank_or_comment(const std::string &line) {
    std::size_t first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

}  // namespace

bool RegisterFile::parse(const std::string &text) {
    RegisterFile parsed;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!is_blank_or_comment(line) && !parse_fault(line, parsed.fault_) &&
            !parse_line(line, parsed))
            return false;
        start = end + 1;
    }
    banks_ = std::move(parsed.banks_);
    fault_ = std::move(parsed.fault_);
    return true;
}

}  // namespace lensunit_comm
