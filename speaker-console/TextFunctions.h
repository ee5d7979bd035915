// The small text functions of the terminal controller: they turn reported
// values into display text. Pure functions of their arguments (and, for
// `fitCells`, of the locale's character type); any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo {
namespace spkControl {

/// `width` characters: " [", width - 4 cells, "] ". Cell i is '=' below
/// (width - 4) * position / duration, '>' at it, a space after it; at or past
/// the end (which a duration of 0 always is) every cell is '='. Below width 4
/// the bar is width spaces (none for a negative width).
std::string makeProgressBar(uint64_t position, uint64_t duration, int width);

/// The artists joined by ", "; an empty list gives "".
std::string joinArtists(const std::vector<std::string>& artists);

/// 1 "LPCM", 2 "MP3", 3 "AAC", 4 "FLAC", 5 "HE_AAC", 6 "VORBIS", 7 "MPEG_H",
/// 8 "ATMOS", any other value "UNKNOWN".
std::string codecName(int32_t code);

/// 0 "OFF", 1 "ALL", 2 "ONE", any other value "UNKNOWN".
std::string repeatModeName(int32_t mode);

/// true "ON", false "OFF".
std::string onOffName(bool flag);

/// "<position s> / <duration s>": both in whole seconds, truncated.
std::string progressTimeText(uint64_t position, uint64_t duration);

/// `text` (UTF-8) made safe for a terminal cell grid and cut to at most
/// `cells` display cells (0 for a negative count): control characters (C0,
/// DEL, C1) become a space; a character the locale cannot show, and each
/// byte of a malformed sequence, becomes '?'. The cut never falls inside a
/// character. Widths are those of wcwidth in the current locale.
std::string fitCells(const std::string& text, int cells);

/// `volume` limited to 0.0..1.0; NaN gives 0.0.
double clampVolume(double volume) noexcept;

}  // namespace spkControl
}  // namespace velmo
