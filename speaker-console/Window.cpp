/*
 * Draws the console's bordered ncurses windows. CursesWindow owns one WINDOW pointer and deletes
 * it on reset, destruction or move assignment. Window keeps geometry, border, colour pair and
 * title, so putOnScreen can rebuild the ncurses window after every create or resize, and
 * takeOffScreen blanks the border, stages it and deletes the window. Subclasses fill their rows
 * through printAt, which cuts text with fitCells. refresh redraws the border and stages the
 * window, leaving doupdate to the caller.
 */
#include "speaker-console/Window.h"

#include <curses.h>

#include <vector>

#include "speaker-console/TextFunctions.h"

namespace velmo {
namespace spkControl {

CursesWindow& CursesWindow::operator=(CursesWindow&& other) noexcept {
    // Without the self check, reset would delete the window that this object then keeps.
    if (this != &other) {
        reset();
        window_ = other.window_;
        other.window_ = nullptr;
    }
    return *this;
}

void CursesWindow::reset() noexcept {
    if (window_ != nullptr) {
        delwin(window_);
        window_ = nullptr;
    }
}

// ---- Window ------------------------------------------------------------------

void Window::create(const Geometry& geometry, int border, int colourPair, const std::string& title) {
    // A second create first erases the old window's border from the staged picture before the new
    // one is built.
    takeOffScreen();
    geometry_ = geometry;
    border_ = border;
    colourPair_ = colourPair;
    title_ = title;
    shown_ = true;
    putOnScreen();
}

void Window::resize(const Geometry& geometry) {
    // A hidden window ignores the geometry; the next create supplies its own.
    if (!shown_) {
        return;
    }
    takeOffScreen();
    geometry_ = geometry;
    putOnScreen();
}

Window::~Window() {
    takeOffScreen();
}

void Window::clear() {
    if (handle() != nullptr) {
        wclear(handle());
    }
}

void Window::printAt(int row, int column, const std::string& text) {
    WINDOW* window = handle();
    // wmove fails for a position outside the window, which then draws nothing.
    if (window == nullptr || wmove(window, row, column) == ERR) {
        return;
    }
    // In a window 40 wide, text from column 1 gets 38 cells, columns 1 to 38, leaving column 39
    // for the border.
    wclrtoeol(window);
    // Up to the cell before the right border.
    waddstr(window, fitCells(text, getmaxx(window) - 1 - column).c_str());
}

void Window::refresh() {
    WINDOW* window = handle();
    if (window == nullptr) {
        return;
    }
    // printAt's clear to the end of a line also clears the right border.
    box(window, static_cast<chtype>(border_), static_cast<chtype>(border_));
    // All of it, so that it lies on top of what was staged before it.
    touchwin(window);
    wnoutrefresh(window);
}

void Window::hide() {
    takeOffScreen();
    shown_ = false;
}

void Window::putOnScreen() {
    // No newwin call for a non-positive size; shown_ stays true, so a later resize can still build
    // the window.
    if (geometry_.height <= 0 || geometry_.width <= 0) {
        return;
    }
    // NULL when the geometry does not fit the screen.
    handle_ = CursesWindow(newwin(geometry_.height, geometry_.width, geometry_.top, geometry_.left));
    WINDOW* window = handle();
    if (window == nullptr) {
        return;
    }
    box(window, static_cast<chtype>(border_), static_cast<chtype>(border_));
    wbkgd(window, COLOR_PAIR(colourPair_));
    if (!title_.empty()) {
        wnoutrefresh(window);
        wattron(window, A_BOLD);
        // Centres by byte length: width 40 and a 10-byte title start at column 15.
        printAt(1, geometry_.width / 2 - static_cast<int>(title_.size()) / 2, title_);
        wattroff(window, A_BOLD);
    }
}

void Window::takeOffScreen() noexcept {
    WINDOW* window = handle();
    if (window == nullptr) {
        return;
    }
    // delwin alone leaves the old cells on the terminal, so the border is first blanked and staged
    // for the next doupdate.
    const chtype blank = ' ';
    wborder(window, blank, blank, blank, blank, blank, blank, blank, blank);
    wnoutrefresh(window);
    handle_.reset();
}

// ---- the four windows -------------------------------------------------------

void TrackInfoWindow::draw() {
    static const char* const kLabels[kLineCount] = {
        "Artists: ",       "Title: ",           "Album: ",    "Duration: ",     "Codec: ",
        "Sampling Rate: ", "Bits Per Sample: ", "Channels: ", "Shuffle Mode: ", "Repeat Mode: ",
    };
    for (int i = 0; i < kLineCount; ++i) {
        // Rows start at 2, under the title on row 1.
        printAt(2 + i, 1, kLabels[i] + lines_[static_cast<std::size_t>(i)]);
    }
}

void SessionInfoWindow::draw() {
    static const char* const kLabels[kLineCount] = {"sessionState: ", "appId: ", "appName: "};
    for (int i = 0; i < kLineCount; ++i) {
        printAt(2 + i, 1, kLabels[i] + lines_[static_cast<std::size_t>(i)]);
    }
}

void VolumeWindow::setVolume(double volume) noexcept {
    volume_ = clampVolume(volume);
}

void VolumeWindow::draw() {
    WINDOW* window = handle();
    if (window == nullptr || wmove(window, 1, 1) == ERR) {
        return;
    }
    wclrtoeol(window);
    // Truncated towards zero: width 30 at volume 0.5 gives 15 block cells. At volume 1.0 the count
    // equals the full width and is clipped at the right edge.
    const int cells = mute_ ? 0 : static_cast<int>(geometry().width * volume_);
    if (cells > 0) {
        // One wide-character string; it stops at the window's right edge.
        std::vector<cchar_t> blocks(static_cast<std::size_t>(cells), *WACS_BLOCK);
        wadd_wchnstr(window, blocks.data(), cells);
    }
}

HelpWindow::HelpWindow()
    : lines_{
          "h: toggle help information",
          "p: toggle play/pause",
          "l: next track",
          "k: previous track",
          "o: stop playback",
          "s: toggle shuffle mode",
          "r: toggle repeat mode",
          "+: increase volume",
          "-: decrease volume",
          "<: seek left",
          ">: seek right",
          "m: toggle mute",
          "x: revoke resources",
          "z: start/stop VELMO Connect",
          "f: change friendly name",
          "q: quit this application",
      } {}

void HelpWindow::draw() {
    if (handle() == nullptr) {
        return;
    }
    for (int i = 0; i < kLineCount; ++i) {
        printAt(3 + i, 1, lines_[static_cast<std::size_t>(i)]);
    }
}

// ---- main screen -------------------------------------------------------------

void printLine(int row, int column, const std::string& text) {
    if (wmove(stdscr, row, column) == ERR) {
        return;
    }
    wclrtoeol(stdscr);
    // The main screen has no border, so text gets every cell to the right edge: from column 10 on
    // an 80-column screen, 70 cells.
    waddstr(stdscr, fitCells(text, getmaxx(stdscr) - column).c_str());
}

}  // namespace spkControl
}  // namespace velmo
