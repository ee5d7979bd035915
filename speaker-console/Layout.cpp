/*
 * Computes window rectangles and status rows for a screen size. The two information windows sit
 * side by side from row 2, with the volume bar in the middle half below them. Help covers all rows
 * but the last two, and the progress, player-state and key rows count up from the bottom.
 */
#include "speaker-console/Layout.h"

#include <algorithm>

namespace velmo {
namespace spkControl {

Layout layoutFor(int cols, int rows) noexcept {
    Layout layout;
    layout.cols = cols;
    layout.rows = rows;
    // With 24 rows the height is max(10, 3) + 3 = 13; with 19 rows it is 19 / 2 = 9.
    const int info_height = rows > 19 ? std::max(kTrackLineCount, kSessionLineCount) + 3 : rows / 2;
    layout.track = {info_height, cols / 2, 2, 0};
    layout.session = {info_height, cols / 2, 2, cols / 2};
    // One empty row below the information windows.
    layout.volume = {3, cols / 2, info_height + 3, cols / 4};
    layout.help = {rows - 2, cols, 0, 0};
    layout.statusRow = 0;
    layout.serviceRow = 1;
    layout.progressRow = rows - 4;
    layout.playerStateRow = rows - 2;
    layout.keyRow = rows - 1;
    return layout;
}

}  // namespace spkControl
}  // namespace velmo
