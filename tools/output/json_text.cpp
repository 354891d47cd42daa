// SPDX-License-Identifier: MIT
#include "json_text.h"

#include <cstdint>

namespace lensunit::tool {

namespace {

constexpr uint32_t kEscapeBase = 0xF700;
constexpr uint32_t kFirstEscape = kEscapeBase + 0x80;
constexpr uint32_t kLastEscape = kEscapeBase + 0xFF;

void append_utf8(std::string &out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the valid UTF-8 sequence at text[at] and its code point, or
// 0 when the bytes there are no such sequence (overlong forms, surrogates
// and code points past U+10FFFF included).
std::size_t sequence_at(std::string_view text, std::size_t at, uint32_t &code) {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                                     : lead >= 0xE0 && lead < 0xF0    ? 3
                                     : lead >= 0xF0 && lead < 0xF5    ? 4
                                                                      : 0;
    if (length == 0 || at + length > text.size()) return 0;
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

std::string json_text(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        uint32_t code = 0;
        std::size_t length = sequence_at(bytes, at, code);
        if (length != 0 && (code < kFirstEscape || code > kLastEscape)) {
            out.append(bytes.substr(at, length));
            at += length;
            continue;
        }
        // A byte of no character, or of a character the escapes use: each
        // of its bytes escaped alone.
        std::size_t escaped = length == 0 ? 1 : length;
        for (std::size_t i = 0; i < escaped; ++i)
            append_utf8(out, kEscapeBase + static_cast<uint8_t>(bytes[at + i]));
        at += escaped;
    }
    return out;
}

std::string bytes_of_json_text(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        uint32_t code = 0;
        std::size_t length = sequence_at(text, at, code);
        if (length == 0) {
            out += text[at++];
            continue;
        }
        if (code >= kFirstEscape && code <= kLastEscape) {
            out += static_cast<char>(code - kEscapeBase);
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace lensunit::tool
