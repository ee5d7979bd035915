// Screen layout of the terminal controller: where the four windows and the
// status rows go on a screen of a given size. Pure values; any thread.
#pragma once

namespace velmo {
namespace spkControl {

/// A window's place in screen coordinates.
struct Geometry {
    int height = 0;
    int width = 0;
    int top = 0;
    int left = 0;

    bool operator==(const Geometry& other) const noexcept {
        return height == other.height && width == other.width && top == other.top && left == other.left;
    }
};

struct Layout {
    int cols = 0;
    int rows = 0;
    Geometry track;    ///< "Now playing"
    Geometry session;  ///< "Session info"
    Geometry volume;   ///< the volume bar
    Geometry help;     ///< "Usage Information"
    int statusRow = 0;
    int serviceRow = 1;
    int progressRow = 0;  ///< the time text goes on the row below
    int playerStateRow = 0;
    int keyRow = 0;
};

/// Line counts of the two information windows; the taller sets their height.
constexpr int kTrackLineCount = 10;
constexpr int kSessionLineCount = 3;

/// The layout of a screen `cols` wide and `rows` high. Above 19 rows the
/// information windows are 13 rows high, otherwise rows / 2. Sizes too small
/// for a window give it a height or width of 0 or less, or a place off the
/// screen; the windows then stay off.
Layout layoutFor(int cols, int rows) noexcept;

}  // namespace spkControl
}  // namespace velmo
