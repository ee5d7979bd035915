// The bordered ncurses windows of the terminal controller ("Now playing",
// "Session info", the volume bar and "Usage Information") and `printLine` on
// the main screen.
//
// Threads: ncurses is used from the UI thread alone; every function here is
// called on it, between the program's initscr and endwin.
//
// Drawing stages output: `refresh` copies a window to the next screen
// picture (wnoutrefresh); the caller puts the picture on the terminal with
// one doupdate, so that windows drawn later lie on top of earlier ones.
//
// Every text is made safe for the cell grid and cut so that it ends before
// the window's right border (or the screen's right edge); a position outside
// the window or the screen draws nothing.
#pragma once

#include <array>
#include <string>

#include "speaker-console/Layout.h"

// ncurses' window type (WINDOW).
struct _win_st;

namespace velmo {
namespace spkControl {

/// Colour pairs set up by `main`: 1 white on black, 2 white on blue.
constexpr int kPairWhiteOnBlack = 1;
constexpr int kPairWhiteOnBlue = 2;

/// Owner of one ncurses window; deletes it when destroyed. Move-only.
class CursesWindow {
public:
    CursesWindow() = default;
    explicit CursesWindow(_win_st* window) noexcept : window_(window) {}
    ~CursesWindow() { reset(); }
    CursesWindow(CursesWindow&& other) noexcept : window_(other.window_) { other.window_ = nullptr; }
    CursesWindow& operator=(CursesWindow&& other) noexcept;
    CursesWindow(const CursesWindow&) = delete;
    CursesWindow& operator=(const CursesWindow&) = delete;

    _win_st* get() const noexcept { return window_; }
    void reset() noexcept;

private:
    _win_st* window_ = nullptr;
};

/// One bordered window. Off the screen until `create`; `hide` takes it off
/// again. A window that is on the screen but does not fit it (a terminal too
/// small, a height or width of 0 or less) has no ncurses window until a
/// `resize` gives it a geometry that fits.
class Window {
public:
    /// Stores the four values and puts the window on the screen: border
    /// (`border` for both side kinds, 0 the default lines), background of
    /// colour pair `colourPair`, and a non-empty `title` bold and centred on
    /// row 1.
    virtual void create(const Geometry& geometry, int border, int colourPair, const std::string& title);
    /// Nothing while off the screen; otherwise takes the window off, stores
    /// `geometry` and puts it on again.
    virtual void resize(const Geometry& geometry);
    /// Takes the window off the screen if it is on.
    virtual ~Window();
    /// Erases the window's contents.
    virtual void clear();
    /// Clears row `row` from `column` to the end and writes `text` there.
    virtual void printAt(int row, int column, const std::string& text);
    /// Writes the window's own lines.
    virtual void draw() = 0;
    /// Draws the border again and stages the whole window for the next
    /// doupdate.
    virtual void refresh();
    /// Takes the window off the screen: blank border, staged, deleted.
    void hide();

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool shown() const noexcept { return shown_; }
    const Geometry& geometry() const noexcept { return geometry_; }

protected:
    _win_st* handle() const noexcept { return handle_.get(); }

private:
    void putOnScreen();
    void takeOffScreen() noexcept;

    Geometry geometry_;
    int border_ = 0;
    std::string title_;
    int colourPair_ = 0;
    CursesWindow handle_;
    bool shown_ = false;
};

/// "Now playing": ten labelled lines.
class TrackInfoWindow : public Window {
public:
    enum Line {
        kArtists = 0,
        kTitle,
        kAlbum,
        kDuration,
        kCodec,
        kSamplingRate,
        kBitsPerSample,
        kChannels,
        kShuffleMode,
        kRepeatMode,
    };
    static constexpr int kLineCount = kTrackLineCount;

    void setLine(Line line, const std::string& text) { lines_[line] = text; }
    const std::string& line(Line line) const noexcept { return lines_[line]; }
    /// Line i at row 2 + i, column 1, after its label.
    void draw() override;

private:
    std::array<std::string, kLineCount> lines_;
};

/// "Session info": state, app id and app name.
class SessionInfoWindow : public Window {
public:
    enum Line { kSessionState = 0, kAppId, kAppName };
    static constexpr int kLineCount = kSessionLineCount;

    void setLine(Line line, const std::string& text) { lines_[line] = text; }
    /// The three lines at rows 2, 3 and 4, column 1, after their labels.
    void draw() override;

private:
    std::array<std::string, kLineCount> lines_;
};

/// The volume bar; holds the volume and the mute flag of the program.
class VolumeWindow : public Window {
public:
    /// Stores `volume` limited to 0.0..1.0 (NaN gives 0.0).
    void setVolume(double volume) noexcept;
    double volume() const noexcept { return volume_; }
    void setMute(bool mute) noexcept { mute_ = mute; }
    bool mute() const noexcept { return mute_; }
    /// Row 1 from column 1: width * volume block cells (none when muted),
    /// stopping at the window's right edge.
    void draw() override;

private:
    double volume_ = 0.0;
    bool mute_ = false;
};

/// "Usage Information": one line per key.
class HelpWindow : public Window {
public:
    static constexpr int kLineCount = 16;

    HelpWindow();
    const std::string& line(int index) const { return lines_.at(static_cast<std::size_t>(index)); }
    /// Nothing while off the screen; otherwise line i at row 3 + i, column 1.
    void draw() override;

private:
    std::array<std::string, kLineCount> lines_;
};

/// On the main screen: clears row `row` from `column` to the end and writes
/// `text` there, cut at the screen's right edge.
void printLine(int row, int column, const std::string& text);

}  // namespace spkControl
}  // namespace velmo
