/*
 * Turns the player's reported values into display text: a progress bar, a comma-joined artist
 * list, fixed names for codec, repeat and on/off codes, whole-second time text and a clamped
 * volume. fitCells walks UTF-8 text one character at a time with decodeAt. It maps control
 * characters to spaces and malformed bytes, or characters the locale cannot show, to '?'. It stops
 * before the next character would pass the cell budget.
 */
#include "speaker-console/TextFunctions.h"

#include <langinfo.h>
#include <wchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmo {
namespace spkControl {

namespace {

// A product of a cell count and a 64-bit position, without overflow.
__extension__ typedef unsigned __int128 Wide;

// Lies above the Unicode range (highest 0x10FFFF), so no decoded character can be mistaken for it.
constexpr char32_t kMalformed = 0xFFFFFFFF;

/// Decodes the UTF-8 character at `at`; sets `length` to the bytes it takes
/// (1 for a malformed byte) and returns kMalformed for a malformed one.
char32_t decodeAt(const std::string& text, std::size_t at, std::size_t& length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    std::size_t extra = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 could
    // only give values past 0x10FFFF, so both fall to the malformed branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1Fu;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0Fu;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return kMalformed;
    }
    // Every continuation byte must lie inside the string: with size 5, at 3 and extra 2 the last
    // one would be at index 5, so the sequence is malformed.
    if (at + extra >= text.size()) {
        return kMalformed;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) {
            return kMalformed;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms, values past Unicode and surrogates; E0 80 80 decodes to 0, below
    // 0x800. On each failure length stays 1, so the caller moves one byte on and gives each byte
    // of a bad sequence its own '?'.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return kMalformed;
    }
    length = extra + 1;
    return value;
}

bool isControl(char32_t c) noexcept {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool localeIsUtf8() noexcept {
    const char* codeset = nl_langinfo(CODESET);
    // Only these two codeset spellings count as UTF-8; any other locale shows each non-ASCII
    // character as '?'.
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

}  // namespace

std::string makeProgressBar(uint64_t position, uint64_t duration, int width) {
    // Below 4 there is no room for the two brackets and their spaces.
    if (width < 4) {
        return std::string(static_cast<std::size_t>(std::max(width, 0)), ' ');
    }
    const auto cells = static_cast<std::size_t>(width - 4);
    std::string bar = " [";
    // This branch also takes every duration of 0, so the division below never divides by zero.
    if (position >= duration) {
        bar.append(cells, '=');
    } else {
        // The product is taken in 128 bits so that a large position cannot overflow it. For
        // example, width 24 gives 20 cells; position 30000 of 120000 gives filled 5, so cells 0 to
        // 4 are '=', cell 5 is '>' and the rest are spaces.
        const auto filled = static_cast<std::size_t>(static_cast<Wide>(cells) * position / duration);
        for (std::size_t i = 0; i < cells; ++i) {
            bar.push_back(i < filled ? '=' : (i == filled ? '>' : ' '));
        }
    }
    bar += "] ";
    return bar;
}

std::string joinArtists(const std::vector<std::string>& artists) {
    std::string joined;
    for (std::size_t i = 0; i < artists.size(); ++i) {
        if (i > 0) {
            joined += ", ";
        }
        joined += artists[i];
    }
    return joined;
}

std::string codecName(int32_t code) {
    static const char* const kNames[] = {"LPCM", "MP3", "AAC", "FLAC", "HE_AAC", "VORBIS", "MPEG_H", "ATMOS"};
    if (code >= 1 && code <= 8) {
        return kNames[code - 1];
    }
    return "UNKNOWN";
}

std::string repeatModeName(int32_t mode) {
    switch (mode) {
        case 0:
            return "OFF";
        case 1:
            return "ALL";
        case 2:
            return "ONE";
        default:
            return "UNKNOWN";
    }
}

std::string onOffName(bool flag) {
    return flag ? "ON" : "OFF";
}

std::string progressTimeText(uint64_t position, uint64_t duration) {
    // Both values are divided by 1000 with truncation: 61999 and 1000 give "61 / 1".
    return std::to_string(position / 1000) + " / " + std::to_string(duration / 1000);
}

std::string fitCells(const std::string& text, int cells) {
    const bool utf8 = localeIsUtf8();
    std::string out;
    int used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 1;
        const char32_t c = decodeAt(text, at, length);
        // Default for malformed input and for characters wcwidth rejects: '?', one cell.
        const char* piece = "?";
        std::size_t piece_length = 1;
        int width = 1;
        if (c == kMalformed) {
            // '?' below.
        } else if (isControl(c)) {
            piece = " ";
        } else if (c < 0x80 || utf8) {
            const int shown = ::wcwidth(static_cast<wchar_t>(c));
            if (shown >= 0) {
                piece = text.data() + at;
                piece_length = length;
                width = shown;
            }
        }
        // The cut is made before a whole character, never inside one. With cells 3 and two
        // characters of width 2, the second would reach 4 cells, so only the first is kept.
        if (used + width > cells) {
            break;
        }
        out.append(piece, piece_length);
        used += width;
        at += length;
    }
    return out;
}

double clampVolume(double volume) noexcept {
    // std::clamp returns a NaN unchanged, because both of its comparisons are false, so NaN is
    // caught first.
    if (std::isnan(volume)) {
        return 0.0;
    }
    return std::clamp(volume, 0.0, 1.0);
}

}  // namespace spkControl
}  // namespace velmo
