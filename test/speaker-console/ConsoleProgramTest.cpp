// The speaker-console program in a terminal of its own (tmux), against a
// scripted daemon that frames by hand and against the real streamd, with
// its mixer on a sound card of the fakemixer plugin.
//
// Every test runs in a private /tmp (private_tmp.sh), where the console's
// fixed socket path "/tmp/quarn-controller" and the daemon's debug FIFO
// "/tmp/scdport" belong to it alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/ControllerTestSupport.h"
#include "controller/StreamdProcess.h"
#include "speaker-console/FakeMixer.h"
#include "speaker-console/TmuxConsole.h"
#include "support/TempDir.h"
#include "util/json/Json.h"
#include "util/spkcon/RawSpkconClient.h"

namespace {

using nlohmann::json;
using testsupport::FakeMixer;
using testsupport::RawSpkconClient;
using testsupport::Screen;
using testsupport::ScriptedPeer;
using testsupport::TmuxConsole;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The console, the scripted peer and the real daemon all meet on this fixed path; the private /tmp
// keeps tests that run at the same time apart.
constexpr const char* kSocketPath = "/tmp/quarn-controller";
// The key row is 60 characters, centred: (80 - 60) / 2 = 10 blanks at 80 columns, 20 at 100 and 30
// at 120.
constexpr const char* kKeyLine = "p: play / pause, l: next, k: previous, h: show help, q: quit";
constexpr const char* kVertical = "\xe2\x94\x82";  // │
constexpr const char* kBlock = "\xe2\x96\xae";     // ▮, ncurses' wide block

// A count of zero or less gives an empty string.
std::string repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

std::string describe(const Screen& screen) {
    return "screen:\n" + screen.text();
}

/// Expectations on one screen; the first that fails is kept.
class Checks {
public:
    // Keeps a reference to the Screen, so a Checks must not outlive the capture it judges.
    explicit Checks(const Screen& screen) : screen_(screen) {}

    /// Row `row` reads `text` (trailing blanks ignored).
    Checks& row(int row, const std::string& text) {
        return check(screen_.row(row) == text, "row " + std::to_string(row) + " is \"" + text + "\"");
    }
    /// `text` stands at (row, column).
    Checks& at(int row, int column, const std::string& text) {
        return check(screen_.startsAt(row, column, text),
                     "\"" + text + "\" at " + std::to_string(row) + "," + std::to_string(column));
    }
    Checks& absent(const std::string& text) { return check(!screen_.contains(text), "no \"" + text + "\""); }

    const std::string& failure() const { return failure_; }

private:
    // Keeps only the first failed expectation, so the message names the earliest unmet one; it
    // returns *this so that calls can chain.
    Checks& check(bool holds, const std::string& what) {
        if (!holds && failure_.empty()) {
            failure_ = what;
        }
        return *this;
    }

    const Screen& screen_;
    std::string failure_;
};

/// Waits until one screen meets every expectation of `expect`: a screen is
/// drawn in more than one piece, so each capture is judged whole.
::testing::AssertionResult screenShows(TmuxConsole& console, const std::function<void(Checks&)>& expect) {
    // Holds the last capture that waitFor judged, so the failure message can print it.
    Screen last;
    std::string failure;
    const bool shown = console.waitFor(
        [&](const Screen& now) {
            // A fresh Checks for each capture, so a failure seen on an earlier capture does not
            // carry over to a later one.
            Checks checks(now);
            expect(checks);
            failure = checks.failure();
            return failure.empty();
        },
        &last);
    if (shown) {
        return ::testing::AssertionSuccess();
    }
    // Reports the first expectation the last capture failed, together with that whole screen.
    return ::testing::AssertionFailure() << "not on the screen: " << failure << "\n" << describe(last);
}

/// `text` padded with blanks to `cells` cells (ASCII).
std::string padded(const std::string& text, int cells) {
    // text must not be longer than cells, because the difference is computed as a std::size_t.
    return text + std::string(static_cast<std::size_t>(cells) - text.size(), ' ');
}

class ConsoleProgramTest : public ::testing::Test {
protected:
    // Runs once for the suite; tmux reads TMUX to detect that it runs inside a session, so
    // unsetting it keeps the tmux started by the tests from treating itself as nested.
    static void SetUpTestSuite() {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        ::unsetenv("TMUX");
    }

    void SetUp() override {
        // The socket and FIFO paths are fixed, so without a private /tmp tests could collide on
        // them; the test is skipped instead.
        if (std::getenv("PRIVATE_TMP") == nullptr) {
            GTEST_SKIP() << "needs a private /tmp: mount namespaces are refused here";
        }
        // 0.2 on the default card.
        cards.setState("stereo", FakeMixer::kMaster, "51,51");
    }

    // Each console reads the fake cards' ALSA configuration; name tells apart two consoles started
    // in one test.
    std::unique_ptr<TmuxConsole> startConsole(TmuxConsole::Options options = {}, const std::string& name = "one") {
        options.alsaConfig = cards.configPath();
        auto console = std::make_unique<TmuxConsole>(dir.path(), name, CONSOLE_BINARY, options);
        EXPECT_TRUE(console->started());
        return console;
    }

    /// q ends the program with status 0 and nothing on standard error.
    static void quit(TmuxConsole& console) {
        // q must end the program cleanly, with status 0 and nothing on standard error.
        console.type("q");
        EXPECT_EQ(console.waitExit(), 0);
        EXPECT_EQ(console.errorOutput(), "");
    }

    testsupport::TempDir dir;
    FakeMixer cards{dir.path(), FAKEMIXER_PLUGIN};
};

/// The console against a scripted daemon: `link` is its connection.
class ConsolePeerTest : public ConsoleProgramTest {
protected:
    void SetUp() override {
        ConsoleProgramTest::SetUp();
        // A skipped test gets no peer; otherwise the peer listens before any console starts, so
        // the console's first connection can succeed.
        if (IsSkipped()) {
            return;
        }
        peer = std::make_unique<ScriptedPeer>(kSocketPath);
    }

    /// Starts a console, accepts its connection and takes the volume it
    /// sends first.
    std::unique_ptr<TmuxConsole> startConnected(TmuxConsole::Options options = {}) {
        // The console first sends the mixer's volume, 51 / 255 = 0.2 unmuted, and row 0 then reads
        // Connected.
        auto console = startConsole(options);
        EXPECT_TRUE(peer->accept(link, milliseconds(20000)));
        expectVolume(0.2, false);
        Screen screen;
        EXPECT_TRUE(console->waitRow(0, "Connected", &screen)) << describe(screen);
        return console;
    }

    json next() { return link.readJson(milliseconds(10000)); }

    // Only the keys listed in expected are compared; any extra field in the sent JSON is ignored.
    void expectCommand(const json& expected) {
        const json got = next();
        for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(quarn::json::get(got, key), value) << "sent: " << got.dump() << " expected: " << expected.dump();
        }
    }

    // The command must be setVolumeMute, the level must match within 1e-9, and mute must match
    // exactly.
    void expectVolume(double level, bool mute) {
        const json got = next();
        const json& sent = quarn::json::get(got, "volume");
        EXPECT_EQ(quarn::json::getString(got, "command"), "setVolumeMute") << got.dump();
        EXPECT_NEAR(quarn::json::getDouble(sent, "level"), level, 1e-9) << got.dump();
        EXPECT_EQ(quarn::json::getBool(sent, "mute"), mute) << got.dump();
    }

    void push(const json& value) { ASSERT_TRUE(link.sendJson(value)); }

    // Builders for the daemon's reports. Durations and progress are in milliseconds, and the
    // console shows them in seconds, so 50000 of 200000 reads "50 / 200".
    static json media(const std::string& title, const json& artists, const std::string& album, int64_t duration) {
        return {
            {"command", "notifyMediaChanged"},
            {"mediaInfo",
             {{"metadata", {{"title", title}, {"artists", artists}, {"albumTitle", album}, {"duration", duration}}}}}};
    }
    static json player(const std::string& state, int64_t progress, int64_t duration = 0) {
        return {{"command", "notifyPlayerStatusChanged"},
                {"resultCode", 0},
                {"playerState", state},
                {"progress", progress},
                {"duration", duration}};
    }
    static json format(int codec, int rate, int bits, int channels) {
        return {{"command", "notifyAudioFormatUpdated"},
                {"mediaformat", 1},
                {"audioCodec", codec},
                {"streamType", 0},
                {"audioChannels", channels},
                {"audioBitPerSample", bits},
                {"audioSamplingRate", rate},
                {"audioBitrate", 320000}};
    }
    static json session(int state, const std::string& appId, const std::string& appName) {
        return {
            {"command", "notifySessionState"}, {"state", state}, {"appInfo", {{"appId", appId}, {"appName", appName}}}};
    }
    static json volume(double level, bool mute) {
        return {{"command", "setVolumeMute"}, {"volume", {{"level", level}, {"mute", mute}}}};
    }
    static json service(int state) { return {{"command", "notifyServiceStateChanged"}, {"serviceState", state}}; }

    std::unique_ptr<ScriptedPeer> peer;
    RawSpkconClient link;
};

// ---- command line ---------------------------------------------------------------

TEST_F(ConsoleProgramTest, TwoArgumentsPrintTheUsageAndTouchNoTerminal) {
    std::string out;
    std::string err;
    // Two arguments is one too many: exit status 1, the usage on standard error, and nothing on
    // standard output.
    EXPECT_EQ(testsupport::runProgram({CONSOLE_BINARY, "one", "two"}, &out, &err), 1);
    EXPECT_EQ(err, std::string("Usage: ") + CONSOLE_BINARY + " [deviceName]\n");
    EXPECT_EQ(out, "");  // no terminal set-up was written
}

TEST_F(ConsoleProgramTest, AnExceptionIsReportedOnTheRestoredTerminal) {
#ifdef CONSOLE_SANITIZED
    GTEST_SKIP() << "thread limits: sanitizer run-times need threads of their own";
#endif
    if (::geteuid() != 0) {
        GTEST_SKIP() << "thread limits: needs root to run the console as another user";
    }
    if (testsupport::runProgram({"/bin/sh", "-c", "command -v setpriv && command -v prlimit"}) != 0) {
        GTEST_SKIP() << "thread limits: setpriv or prlimit is not installed";
    }
    TmuxConsole::Options options;
    options.stderrOnScreen = true;
    options.keepPane = true;
    // As a user allowed no further thread, connecting fails by exception out
    // of the controller's construction. The binary is opened here, as root,
    // and started through its descriptor, wherever the build lies. The user
    // id is this test's alone: the process limit counts every process of the
    // user, and other tests run peers as 65534 at the same time.
    options.wrapper = {"/bin/sh", "-c",
                       "exec 9<\"$1\" && shift && exec prlimit --nproc=1 setpriv --reuid=65531 --regid=65531 "
                       "--clear-groups /proc/self/fd/9 \"$@\"",
                       "sh"};
    // Under the wrapper the console runs as uid 65531 with a process limit of 1, so starting a
    // thread fails with EAGAIN and the program must exit with 1.
    auto console = startConsole(options);
    EXPECT_EQ(console->waitExit(), 1);
    // Written after the program's screen was left, so it stays.
    Screen s;
    // strerror(EAGAIN) from the failed thread start, still on the pane after the program's own
    // screen is gone.
    EXPECT_TRUE(console->waitText("Resource temporarily unavailable", &s)) << describe(s);
    EXPECT_FALSE(s.contains("Now playing")) << describe(s);
}

// ---- layout -----------------------------------------------------------------------

TEST_F(ConsolePeerTest, LayoutAt80x24) {
    auto console = startConnected();
    push(media("Song", {"A", "B"}, "Album", 200000));
    push(format(5, 44100, 16, 2));
    push(session(2, "app.id", "Phone"));
    push({{"command", "setShuffle"}, {"shuffle", true}});
    push({{"command", "setRepeatMode"}, {"repeatMode", "ONE"}});
    push(player("PLAYING", 50000));
    // 38 horizontal cells plus two corner cells make each window 40 columns, and the two windows
    // together fill the 80 columns.
    const std::string horizontal = repeat("\xe2\x94\x80", 38);
    // The ten track lines in display order; the loop below pads each one to the 38 inner columns.
    const char* const track[] = {"Artists: A, B",    "Title: Song",          "Album: Album",        "Duration: 200000",
                                 "Codec: HE_AAC",    "Sampling Rate: 44100", "Bits Per Sample: 16", "Channels: 2",
                                 "Shuffle Mode: ON", "Repeat Mode: ONE"};
    EXPECT_TRUE(screenShows(*console, [&](Checks& c) {
        c.row(0, "Connected").row(1, "");
        // Track and session windows: 13 rows, 40 columns, at row 2.
        c.at(2, 0, "\xe2\x94\x8c" + horizontal + "\xe2\x94\x90\xe2\x94\x8c" + horizontal + "\xe2\x94\x90");
        // Row 14 closes the 13 rows that start at row 2.
        c.at(14, 0, "\xe2\x94\x94" + horizontal + "\xe2\x94\x98\xe2\x94\x94" + horizontal + "\xe2\x94\x98");
        // Every inner row shows the left and right borders of both windows: columns 0 and 39, then
        // 40 and 79.
        for (int row = 3; row <= 13; ++row) {
            for (int column : {0, 39, 40, 79}) {
                c.at(row, column, kVertical);
            }
        }
        c.at(3, 15, "Now playing").at(3, 54, "Session info");
        for (int i = 0; i < 10; ++i) {
            c.at(4 + i, 1, padded(track[i], 38));
        }
        c.at(4, 41, "sessionState: SessionState::CASTING").at(5, 41, "appId: app.id").at(6, 41, "appName: Phone");
        // Volume window: 3 rows, 40 columns at row 16, column 20; 0.2 of 40 cells.
        c.at(16, 20, "\xe2\x94\x8c").at(18, 59, "\xe2\x94\x98");
        // 0.2 * 40 = 8 blocks, and 38 inner cells minus 8 leaves 30 blanks.
        c.at(17, 20, kVertical + repeat(kBlock, 8) + std::string(30, ' ') + kVertical);
        // Progress: 76 cells, 76 * 50000 / 200000 = 19 filled.
        c.row(20, " [" + std::string(19, '=') + ">" + std::string(56, ' ') + "]");
        // "50 / 200" is 8 characters, centred: (80 - 8) / 2 = 36.
        c.row(21, std::string(36, ' ') + "50 / 200");
        c.row(22, "PlaybackState::PLAYING");
        c.row(23, std::string(10, ' ') + kKeyLine);
    }));

    // Colours and bold: the information windows white on blue with bold
    // titles, the screen white on black, the key row bold.
    const std::string title_row = console->attributedRow(3);
    // attributedRow keeps the SGR escapes: 44m is a blue background, 40m a black one, and \x1b[1m
    // starts bold.
    EXPECT_NE(title_row.find("44m"), std::string::npos) << title_row;
    EXPECT_NE(title_row.find("\x1b[1mNow playing"), std::string::npos) << title_row;
    EXPECT_NE(console->attributedRow(0).find("40m"), std::string::npos) << console->attributedRow(0);
    EXPECT_NE(console->attributedRow(23).find("\x1b[1mp: play"), std::string::npos) << console->attributedRow(23);
    quit(*console);
}

TEST_F(ConsolePeerTest, LayoutAt19Rows) {
    TmuxConsole::Options options;
    options.rows = 19;
    auto console = startConnected(options);
    push(media("Song", {"A"}, "Album", 60000));
    push(player("PAUSED", 30000));
    EXPECT_TRUE(screenShows(*console, [&](Checks& c) {
        // Information windows 9 rows high: rows 2 to 10; six lines fit.
        c.at(10, 0, "\xe2\x94\x94").at(10, 79, "\xe2\x94\x98");
        // Sampling Rate is the sixth track line, on row 9, which is the last inner row of a 9-row
        // window; the seventh line, Bits Per Sample, is cut.
        c.at(9, 1, "Sampling Rate: ").absent("Bits Per Sample");
        c.at(12, 20, "\xe2\x94\x8c").at(13, 21, repeat(kBlock, 8) + " ");
        // 76 * 30000 / 60000 = 38 filled cells, then ">" and 37 blanks.
        c.row(15, " [" + std::string(38, '=') + ">" + std::string(37, ' ') + "]");
        c.row(16, std::string(36, ' ') + "30 / 60");
        c.row(17, "PlaybackState::PAUSED");
        c.row(18, std::string(10, ' ') + kKeyLine);
    }));
    quit(*console);
}

TEST_F(ConsolePeerTest, ResizingRelayoutsAndATinyTerminalDoesNotCrash) {
    TmuxConsole::Options options;
    options.cols = 20;
    options.rows = 6;
    auto console = startConsole(options);
    ASSERT_TRUE(peer->accept(link, milliseconds(20000)));
    expectVolume(0.2, false);
    push(media("Song", {"A"}, "Album", 60000));
    push(player("PLAYING", 30000));
    // 10 columns for each information window: "Now playing" starts on the
    // left border and is cut before the right one, "Session info" would
    // start left of its window and is left out; the volume window does not
    // fit the screen.
    const auto tiny = [](Checks& c) {
        // Only 8 cells of "Now playing" fit between the first window's borders; the second window
        // shows its two borders and 8 blank cells.
        c.at(3, 0, kVertical + std::string("ow playi") + kVertical + kVertical + std::string(8, ' ') + kVertical);
    };
    ASSERT_TRUE(screenShows(*console, tiny));
    // The help key still works at this size, and a second press removes the help window.
    console->type("h");
    ASSERT_TRUE(screenShows(*console, [](Checks& c) { c.at(1, 2, "Usage Information"); }));
    console->type("h");
    ASSERT_TRUE(screenShows(*console, [](Checks& c) { c.absent("Usage"); }));

    // Larger: the windows that did not fit appear.
    console->resize(100, 30);
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.at(3, 20, "Now playing").at(2, 50, "\xe2\x94\x8c").at(3, 69, "Session info");
        c.at(16, 25, "\xe2\x94\x8c").at(17, 26, repeat(kBlock, 10) + " ");
        c.row(27, std::string(46, ' ') + "30 / 60").row(28, "PlaybackState::PLAYING");
        c.row(29, std::string(20, ' ') + kKeyLine);
    }));
    console->resize(80, 24);
    EXPECT_TRUE(
        screenShows(*console, [](Checks& c) { c.at(3, 54, "Session info").row(23, std::string(10, ' ') + kKeyLine); }));
    console->resize(20, 6);
    ASSERT_TRUE(screenShows(*console, tiny));
    // h opens the help window again and + still steps the volume: 0.2 + 0.1 in doubles gives
    // 0.30000000000000004.
    console->type("h+");
    expectVolume(0.30000000000000004, false);
    quit(*console);
}

TEST_F(ConsolePeerTest, HelpWindowLiesOnTopAndGoesAgain) {
    auto console = startConnected();
    const char* const lines[] = {"h: toggle help information",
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
                                 "q: quit this application"};
    const auto help = [&](Checks& c) {
        // The help window covers rows 0 to 21 and all 80 columns, with its title on row 1.
        c.at(0, 0, "\xe2\x94\x8c").at(21, 79, "\xe2\x94\x98").at(1, 32, "Usage Information");
        for (int i = 0; i < 16; ++i) {
            // The 16 lines start at row 3, each padded to the 78 inner columns.
            c.at(3 + i, 0, kVertical + padded(lines[i], 78) + kVertical);
        }
        // Nothing of the windows below shows through.
        for (int row = 2; row <= 20; ++row) {
            // Columns 39 and 40 hold the meeting borders of the information windows, and (16, 20)
            // is the volume window's corner, so blanks there show they are covered.
            c.at(row, 39, "  ");
        }
        c.at(16, 20, " ");
    };
    console->type("h");
    EXPECT_TRUE(screenShows(*console, help));
    // Also not after more passes that redraw them.
    push(player("PLAYING", 1000));
    EXPECT_TRUE(screenShows(*console, [&](Checks& c) {
        help(c);
        c.row(22, "PlaybackState::PLAYING");
    }));

    console->type("h");
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.absent("Usage").at(3, 15, "Now playing").at(4, 1, "Artists: ").at(4, 41, "sessionState: ");
    }));
    quit(*console);
}

// ---- keys ---------------------------------------------------------------------------

TEST_F(ConsolePeerTest, EachKeySendsItsCommand) {
    auto console = startConnected();
    Screen s;
    // s and r toggle the last value the daemon reported, not the last one sent, so repeated
    // presses send the same thing. Repeat goes OFF→ALL and ONE→OFF. Seeks step 10000 ms and stay
    // within 0 and the duration.
    const std::pair<const char*, json> keys[] = {
        {"p", {{"command", "pause"}}},  // IDLE
        {"l", {{"command", "next"}}},
        {"k", {{"command", "previous"}}},
        {"o", {{"command", "stop"}}},
        {"x", {{"command", "revokeResources"}}},
        {"s", {{"command", "setShuffle"}, {"shuffle", true}}},
        {"s", {{"command", "setShuffle"}, {"shuffle", true}}},  // the last reported value counts
        {"r", {{"command", "setRepeatMode"}, {"repeatMode", "ALL"}}},
        {"r", {{"command", "setRepeatMode"}, {"repeatMode", "ALL"}}},
        {"<", {{"command", "seek"}, {"position", 0}}},  // no media: 0 both ways
        {">", {{"command", "seek"}, {"position", 0}}},
    };
    for (const auto& [key, command] : keys) {
        console->type(key);
        expectCommand(command);
    }
    // A key of no command sends nothing: the next key's command comes first.
    console->type("wl");
    expectCommand({{"command", "next"}});

    push({{"command", "setRepeatMode"}, {"repeatMode", "ONE"}});
    push({{"command", "setShuffle"}, {"shuffle", true}});
    push(media("Song", {"A"}, "Album", 200000));
    push(player("PAUSED", 4000));
    // Waits until the reports are on screen, because the next keys depend on them.
    ASSERT_TRUE(console->waitRow(22, "PlaybackState::PAUSED", &s)) << describe(s);
    ASSERT_TRUE(console->waitText("Repeat Mode: ONE", &s)) << describe(s);
    ASSERT_TRUE(console->waitText("Shuffle Mode: ON", &s)) << describe(s);
    // The progress is 4000 of 200000, so < gives max(0, 4000 - 10000) = 0 and > gives 14000; from
    // PAUSED, p sends play.
    const std::pair<const char*, json> after[] = {
        {"r", {{"command", "setRepeatMode"}, {"repeatMode", "OFF"}}},
        {"s", {{"command", "setShuffle"}, {"shuffle", false}}},
        {"p", {{"command", "play"}}},
        {"<", {{"command", "seek"}, {"position", 0}}},
        {">", {{"command", "seek"}, {"position", 14000}}},
    };
    for (const auto& [key, command] : after) {
        console->type(key);
        expectCommand(command);
    }
    push(player("BUFFERING", 195000));
    ASSERT_TRUE(console->waitRow(22, "PlaybackState::BUFFERING", &s)) << describe(s);
    // From BUFFERING, p sends pause, and 195000 + 10000 is held at the 200000 duration.
    console->type("p>");
    expectCommand({{"command", "pause"}});
    expectCommand({{"command", "seek"}, {"position", 200000}});
    // A negative progress reads as 0.
    push(player("PLAYING", -5000));
    ASSERT_TRUE(console->waitRow(21, std::string(36, ' ') + "0 / 200", &s)) << describe(s);
    console->type("<>");
    // The negative progress is taken as 0, so < stays at 0 and > gives 10000.
    expectCommand({{"command", "seek"}, {"position", 0}});
    expectCommand({{"command", "seek"}, {"position", 10000}});

    // Resources asked for are granted at once.
    push({{"command", "requestResources"}});
    expectCommand({{"command", "grantResources"}});
    quit(*console);
}

TEST_F(ConsolePeerTest, ServiceKeyFollowsWhatTheLibraryAndTheDaemonReport) {
    auto console = startConnected();
    Screen s;
    // Connected: the first z asks for a stop, which the library refuses
    // before the daemon reported STARTED.
    console->type("zl");
    expectCommand({{"command", "next"}});
    console->type("z");
    expectCommand({{"command", "startService"}});
    // Service state 1 shows as STARTED on row 1 and 0 as STOPPED, and the next z sends the
    // opposite command.
    push(service(1));
    ASSERT_TRUE(console->waitRow(1, "Service state: STARTED", &s)) << describe(s);
    console->type("z");
    expectCommand({{"command", "stopService"}});
    push(service(0));
    ASSERT_TRUE(console->waitRow(1, "Service state: STOPPED", &s)) << describe(s);
    console->type("z");
    expectCommand({{"command", "startService"}});
    quit(*console);
}

TEST_F(ConsolePeerTest, FriendlyNamePromptSendsWhatWasTyped) {
    TmuxConsole::Options options;
    options.cols = 120;  // room for more than the 79 characters taken
    auto console = startConnected(options);
    Screen s;
    console->type("f");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name:", &s)) << describe(s);
    console->type("Kitchen speaker");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name: Kitchen speaker", &s)) << describe(s);
    console->press("Enter");
    expectCommand({{"command", "changeFriendlyName"}, {"friendlyName", "Kitchen speaker"}});
    // After Enter the prompt gives way to the key row, centred with 30 blanks at 120 columns.
    ASSERT_TRUE(console->waitRow(23, std::string(30, ' ') + kKeyLine, &s)) << describe(s);

    console->type("f");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name:", &s)) << describe(s);
    console->press("Enter");
    // Enter on an empty prompt still sends, with an empty name.
    expectCommand({{"command", "changeFriendlyName"}, {"friendlyName", ""}});

    console->type("f");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name:", &s)) << describe(s);
    console->type(std::string(100, 'n'));
    console->press("Enter");
    // Of the 100 characters typed, only the first 79 are sent.
    expectCommand({{"command", "changeFriendlyName"}, {"friendlyName", std::string(79, 'n')}});
    quit(*console);
}

TEST_F(ConsolePeerTest, AResizeRedrawsThePromptAndReadingGoesOn) {
    auto console = startConnected();
    Screen s;
    console->type("f");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name:", &s)) << describe(s);
    console->type("Kitchen\xc3\xbc");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name: Kitchen\xc3\xbc", &s)) << describe(s);
    // The resize comes while the prompt is still reading.
    console->resize(100, 30);
    // Laid out anew, with the prompt and the text so far on the new key row.
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.at(3, 20, "Now playing").at(3, 69, "Session info").row(29, "Friendly Name: Kitchen\xc3\xbc");
    }));
    console->press("BSpace");  // takes the whole two-byte character
    console->type(" speaker");
    ASSERT_TRUE(console->waitRow(29, "Friendly Name: Kitchen speaker", &s)) << describe(s);
    console->resize(80, 24);
    // Back at 80x24 the prompt moves to row 23 and keeps the text typed so far.
    ASSERT_TRUE(console->waitRow(23, "Friendly Name: Kitchen speaker", &s)) << describe(s);
    console->press("Enter");
    expectCommand({{"command", "changeFriendlyName"}, {"friendlyName", "Kitchen speaker"}});
    // Once the prompt ends, the centred key row returns and keys act again, so l sends next.
    ASSERT_TRUE(console->waitRow(23, std::string(10, ' ') + kKeyLine, &s)) << describe(s);
    console->type("l");
    expectCommand({{"command", "next"}});
    quit(*console);
}

TEST_F(ConsolePeerTest, APromptWhoseTerminalGoesAwaySendsNothing) {
    TmuxConsole::Options options;
    // The console outlives its terminal: it ignores the hang-up, and its
    // process id is kept to end it afterwards.
    const std::string pid_file = dir.file("console.pid");
    // The shell writes its pid under a temporary name and renames it, so readFile never sees a
    // partial number. trap '' HUP ignores hang-up, and that setting survives exec into the
    // console. $0 is pid_file.
    options.wrapper = {"/bin/sh", "-c", "echo $$ >\"$0.new\" && mv \"$0.new\" \"$0\" && trap '' HUP && exec \"$@\"",
                       pid_file};
    auto console = startConnected(options);
    Screen s;
    console->type("f");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name:", &s)) << describe(s);
    console->type("Part");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name: Part", &s)) << describe(s);
    const pid_t pid = std::stoi(testsupport::readFile(pid_file));
    // With no terminal, the prompt's read fails.
    console->closeTerminal();

    // The read failed and sent nothing: the first command after it is the
    // echo of a volume report, which waited for the prompt to end.
    push(volume(0.5, false));
    expectVolume(0.5, false);
    // The console has no terminal left to type q into, so it is killed, and the link must then
    // close.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(link.waitClosed(milliseconds(20000)));
}

TEST_F(ConsolePeerTest, ReportsWaitingForThePromptKeepOnlyTheLatestOfEachKind) {
    auto console = startConnected();
    Screen s;
    console->type("f");
    ASSERT_TRUE(console->waitRow(23, "Friendly Name:", &s)) << describe(s);
    // Reports that change nothing must not replace a waiting one of their
    // kind.
    push(media("Song", {"A"}, "Album", 200000));
    // A media of duration 0 changes nothing, so "Song" remains the waiting media report; the
    // format of rate 0 and the result code 0 below likewise leave FLAC and the failure of request
    // 7 in place.
    push(media("Other", {}, "Other", 0));
    push(format(4, 48000, 24, 2));
    push(format(2, 0, 8, 1));
    push({{"command", "notifyRequestResult"}, {"requestId", 7}, {"resultCode", 1002}});
    push({{"command", "notifyRequestResult"}, {"requestId", 8}, {"resultCode", 0}});
    // Fifty volume reports, 0.01 to 0.50, pile up while the prompt is open.
    for (int i = 1; i <= 50; ++i) {
        push(volume(i / 100.0, false));
    }
    push(player("PLAYING", 50000));
    // Granted at once from the library's thread: every report above has
    // reached the console.
    push({{"command", "requestResources"}});
    expectCommand({{"command", "grantResources"}});
    // Enter ends the prompt, and its command goes out before the waiting reports are applied.
    console->press("Enter");
    expectCommand({{"command", "changeFriendlyName"}, {"friendlyName", ""}});
    // The fifty volume reports ran as one, the last.
    expectVolume(0.5, false);
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.row(0, "Request 7 failed with result ResultCode::ILLEGAL_STATE");
        c.at(5, 1, "Title: Song ").at(7, 1, "Duration: 200000 ").at(8, 1, "Codec: FLAC ");
        // 0.5 * 40 = 20 blocks.
        c.at(9, 1, "Sampling Rate: 48000 ").at(17, 21, repeat(kBlock, 20) + " ");
        c.row(21, std::string(36, ' ') + "50 / 200").row(22, "PlaybackState::PLAYING");
    }));
    console->type("l");
    expectCommand({{"command", "next"}});
    quit(*console);
}

// ---- volume ---------------------------------------------------------------------------

TEST_F(ConsolePeerTest, VolumeKeysAndTheDaemonDriveTheMixer) {
    auto console = startConnected();
    Screen s;
    // The volume window's middle row with cells blocks in its 38 inner columns; full volume is 40
    // cells, which this form cannot express, so that case is checked on its own further down.
    const auto bar = [&](int cells) {
        return kVertical + repeat(kBlock, cells) + std::string(static_cast<std::size_t>(38 - cells), ' ') + kVertical;
    };
    const auto waitBar = [&](int cells) {
        return console->waitFor([&](const Screen& now) { return now.at(17, 20, 40) == bar(cells); }, &s);
    };
    ASSERT_TRUE(waitBar(8)) << describe(s);

    console->type("+");
    // 0.30000000000000004 * 255 = 76.5 → 76 on the mixer, and 0.3 * 40 = 12 cells.
    expectVolume(0.30000000000000004, false);
    EXPECT_EQ(cards.masterValues("stereo"), "76,76");
    ASSERT_TRUE(waitBar(12)) << describe(s);

    console->type("m");
    // Mute keeps the level in the command but writes 0 to the mixer and empties the bar.
    expectVolume(0.30000000000000004, true);
    EXPECT_EQ(cards.masterValues("stereo"), "0,0");
    ASSERT_TRUE(waitBar(0)) << describe(s);

    console->type("+");  // unmutes
    // 0.4 * 255 = 102, and 16 cells.
    expectVolume(0.4, false);
    EXPECT_EQ(cards.masterValues("stereo"), "102,102");
    ASSERT_TRUE(waitBar(16)) << describe(s);

    // Five steps down from 0.4: the first four commands are read and dropped, and the fifth is
    // held at 0.0.
    console->type("-----");
    for (int i = 0; i < 4; ++i) {
        next();
    }
    expectVolume(0.0, false);
    EXPECT_EQ(cards.masterValues("stereo"), "0,0");

    // The daemon's volume: the mixer follows and the same goes back.
    push(volume(0.25, false));
    // The daemon's level is applied and echoed back: 0.25 * 255 = 63.75 → 63, and 10 cells.
    expectVolume(0.25, false);
    EXPECT_EQ(cards.masterValues("stereo"), "63,63");
    ASSERT_TRUE(waitBar(10)) << describe(s);
    push(volume(2.0, false));
    // 2.0 is held at 1.0, which is 255 on the mixer.
    expectVolume(1.0, false);
    EXPECT_EQ(cards.masterValues("stereo"), "255,255");
    // 40 cells from column 1 stop at the right edge, where the border is.
    ASSERT_TRUE(console->waitFor(
        [&](const Screen& now) { return now.at(17, 20, 40) == kVertical + repeat(kBlock, 38) + kVertical; }, &s))
        << describe(s);
    console->type("+");
    // At 1.0, + stays at 1.0 but is still sent.
    expectVolume(1.0, false);
    push(volume(0.5, true));
    // A muted report writes 0 to the mixer and empties the bar, while the level 0.5 is echoed
    // back.
    expectVolume(0.5, true);
    EXPECT_EQ(cards.masterValues("stereo"), "0,0");
    ASSERT_TRUE(waitBar(0)) << describe(s);
    quit(*console);
}

TEST_F(ConsolePeerTest, WithoutAMixerTheErrorShowsAndNothingIsSent) {
    TmuxConsole::Options options;
    options.args = {"nosuch"};
    // Names a card that does not exist, so attaching the mixer fails.
    options.stderrOnScreen = true;  // ALSA's own lines would land on it
    peer.reset();                   // no daemon yet: the mixer error stays on the status row
    auto console = startConsole(options);
    Screen s;
    ASSERT_TRUE(console->waitRow(0, "Could not attach to card: No such file or directory", &s)) << describe(s);
    peer = std::make_unique<ScriptedPeer>(kSocketPath);
    ASSERT_TRUE(peer->accept(link, milliseconds(20000)));
    // With no mixer to read, the first volume sent is 0.0.
    expectVolume(0.0, false);  // the shown volume all the same
    ASSERT_TRUE(console->waitRow(0, "Connected", &s)) << describe(s);

    // Each volume key fails against the missing card, shows the error again on row 0 and sends
    // nothing, so the next command read is l's next.
    for (const char* key : {"+", "-", "m"}) {
        console->type(key);
        ASSERT_TRUE(console->waitRow(0, "Could not attach to card: No such file or directory", &s)) << key << "\n"
                                                                                                    << describe(s);
        console->type("l");
        expectCommand({{"command", "next"}});
        push(service(1));  // redraws the status rows
        ASSERT_TRUE(console->waitRow(0, "Connected", &s)) << describe(s);
        push(service(0));
    }
    // Nothing from ALSA itself reached the screen.
    EXPECT_FALSE(s.contains("ALSA")) << describe(s);
    EXPECT_FALSE(s.contains("Invalid")) << describe(s);
    quit(*console);
}

// ---- reports ---------------------------------------------------------------------------

TEST_F(ConsolePeerTest, ReportsAreShownWithinTheirWindows) {
    auto console = startConnected();
    Screen s;
    // Control characters, a wide script and more than fits.
    const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // 日本語
    // \n, \t and \b each show as one blank, ESC shows as a blank before "[31mRed", and the
    // two-byte control in the album shows as one blank.
    push(media("T\n\t\b" + wide + std::string(60, 'x'), {"A\x1b[31mRed", "B"},
               "\xc2\x85"
               "C1",
               200000));
    EXPECT_TRUE(screenShows(*console, [&](Checks& c) {
        // "Title: T   " is 11 cells and the three wide characters take 6, so 17 cells leave 21 of
        // the 38 inner columns for the x's.
        c.at(5, 0, kVertical + ("Title: T   " + wide) + std::string(21, 'x') + kVertical);
        c.at(4, 1, "Artists: A [31mRed, B").at(6, 1, "Album:  C1").at(7, 1, "Duration: 200000");
        for (int row = 3; row <= 13; ++row) {
            c.at(row, 39, kVertical).at(row, 40, kVertical);
        }
    }));
    // A media of duration 0 and a format of rate 0 change nothing.
    push(format(5, 48000, 24, 6));
    ASSERT_TRUE(console->waitText("Codec: HE_AAC", &s)) << describe(s);
    push(media("Other", {}, "Other", 0));
    push(format(2, 0, 8, 1));
    // A playback error puts its code on row 0.
    push({{"command", "notifyPlaybackError"}, {"errorCode", 42}});
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.row(0, "Error on playback: 42").at(7, 1, "Duration: 200000 ").at(8, 1, "Codec: HE_AAC ");
        c.at(9, 1, "Sampling Rate: 48000 ").at(10, 1, "Bits Per Sample: 24 ").at(11, 1, "Channels: 6 ");
    }));
    // Codec 0 shows as UNKNOWN; a rate of 8000 is non-zero, so this format is applied.
    push(format(0, 8000, 8, 1));
    ASSERT_TRUE(console->waitText("Codec: UNKNOWN", &s)) << describe(s);

    // Sessions: a state outside the table shows as nothing, and nothing
    // else reaches the terminal.
    push(session(3, "app\tid", "Phone\n"));
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.at(4, 41, "sessionState: SessionState::SWITCHING").at(5, 41, "appId: app id ").at(6, 41, "appName: Phone ");
    }));
    // State 7 is outside the table, so the field after "sessionState:" stays blank.
    push(session(7, "x", "y"));
    ASSERT_TRUE(console->waitFor([](const Screen& now) { return now.at(4, 41, 20) == "sessionState:       "; }, &s))
        << describe(s);
    EXPECT_FALSE(s.contains("Unknown")) << describe(s);

    // Request results: only failures show.
    push({{"command", "notifyRequestResult"}, {"requestId", 7}, {"resultCode", 1002}});
    ASSERT_TRUE(console->waitRow(0, "Request 7 failed with result ResultCode::ILLEGAL_STATE", &s)) << describe(s);
    // A success shows nothing, so row 0 keeps the failure of request 7 while row 1 shows the
    // service state.
    push({{"command", "notifyRequestResult"}, {"requestId", 8}, {"resultCode", 0}});
    push(service(1));
    EXPECT_TRUE(screenShows(*console, [](Checks& c) {
        c.row(1, "Service state: STARTED").row(0, "Request 7 failed with result ResultCode::ILLEGAL_STATE");
    }));
    // Result code 1101 shows as INTERNAL_ERROR.
    push({{"command", "notifyRequestResult"}, {"requestId", 9}, {"resultCode", 1101}});
    ASSERT_TRUE(console->waitRow(0, "Request 9 failed with result ResultCode::INTERNAL_ERROR", &s)) << describe(s);
    quit(*console);
}

// ---- the link ----------------------------------------------------------------------------

TEST_F(ConsolePeerTest, ALostLinkIsShownAndConnectedAgainNoSoonerThanASecondLater) {
    auto console = startConnected();
    Screen s;
    // Timed from the close, so the wait until the next accept measures the console's reconnect
    // delay.
    const Clock::time_point closed = Clock::now();
    link.close();
    ASSERT_TRUE(console->waitRow(0, "Disconnected: Reason::DISCONNECTED", &s)) << describe(s);
    // Keys work while the console waits.
    console->type("h");
    ASSERT_TRUE(console->waitText("Usage Information", &s)) << describe(s);
    // The peer still listens and accepts the console's new connection.
    ASSERT_TRUE(peer->accept(link, milliseconds(20000)));
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - closed);
    EXPECT_GE(waited.count(), 1000);
    expectVolume(0.2, false);
    // A second h removes the help window, so row 0 is visible again.
    console->type("h");
    ASSERT_TRUE(console->waitRow(0, "Connected", &s)) << describe(s);
    quit(*console);
}

TEST_F(ConsoleProgramTest, WithoutADaemonTheConsoleSaysWhyAndKeepsTrying) {
    auto console = startConsole();
    Screen s;
    // No peer listens, so the console shows the reason and goes on retrying; it must connect once
    // the peer appears.
    ASSERT_TRUE(console->waitRow(0, "Could not connect: Reason::CONNECTION_ERROR", &s, milliseconds(30000)))
        << describe(s);
    ScriptedPeer peer(kSocketPath);
    RawSpkconClient link;
    ASSERT_TRUE(peer.accept(link, milliseconds(20000)));
    ASSERT_TRUE(console->waitRow(0, "Connected", &s)) << describe(s);
    quit(*console);
}

// ---- the real daemon ---------------------------------------------------------------------

class ConsoleStreamdTest : public ConsoleProgramTest {
protected:
    void SetUp() override {
        ConsoleProgramTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The debug port makes the daemon read commands from the FIFO /tmp/scdport, which
        // dumpShows writes to.
        daemon = std::make_unique<testsupport::StreamdProcess>(STREAMD_BINARY, 5, kSocketPath,
                                                               std::vector<std::string>{"--enable-debug-port", "true"});
        ASSERT_TRUE(daemon->running());
        ASSERT_TRUE(daemon->waitListening()) << daemon->output();
    }
    void TearDown() override {
        // The daemon's output is printed only when the test failed.
        if (HasFailure() && daemon) {
            std::cerr << "streamd output:\n" << daemon->output();
        }
    }

    /// Asks the debug console for the speaker state until its answer
    /// contains `text`.
    bool dumpShows(const std::string& text, milliseconds timeout = milliseconds(30000)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Opening a FIFO write-only with O_NONBLOCK fails while no reader has it open, so the
            // dump is requested again on the next round, 100 ms later.
            const int fifo = ::open("/tmp/scdport", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo >= 0) {
                const std::string command = "dump speaker state\n";
                EXPECT_EQ(::write(fifo, command.data(), command.size()), static_cast<ssize_t>(command.size()));
                ::close(fifo);
            }
            // The whole output so far is searched, so a match printed by an earlier dump also
            // counts.
            const std::string output = daemon->output();
            if (output.find(text) != std::string::npos) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    }

    bool outputShows(const std::string& text, milliseconds timeout = milliseconds(20000)) {
        return testsupport::waitUntil([&] { return daemon->output().find(text) != std::string::npos; }, timeout);
    }

    std::unique_ptr<testsupport::StreamdProcess> daemon;
};

TEST_F(ConsoleStreamdTest, TheDaemonGetsTheVolumeAndTheServiceKeys) {
    auto console = startConsole();
    Screen s;
    ASSERT_TRUE(console->waitRow(0, "Connected", &s, milliseconds(30000))) << describe(s);
    ASSERT_TRUE(console->waitText("Repeat Mode: OFF", &s)) << describe(s);
    // The daemon's state follows the console: 0.2 from the mixer, 0.3 after +, and mute 1 after m.
    EXPECT_TRUE(dumpShows("volume-level      : 0.200000"));
    console->type("+");
    EXPECT_TRUE(dumpShows("volume-level      : 0.300000"));
    console->type("m");
    EXPECT_TRUE(dumpShows("volume-mute       : 1"));

    // The first z is refused by the library (nothing reported yet), the
    // second starts, the third stops.
    console->type("z");
    // l follows the refused z, so once next is logged, no stopService ahead of it means the z sent
    // nothing.
    console->type("l");
    ASSERT_TRUE(outputShows("msg_command:next"));
    EXPECT_EQ(daemon->output().find("msg_command:stopService"), std::string::npos);
    console->type("z");
    ASSERT_TRUE(console->waitRow(1, "Service state: STARTED", &s)) << describe(s);
    EXPECT_TRUE(outputShows("msg_command:startService"));
    console->type("z");
    ASSERT_TRUE(console->waitRow(1, "Service state: STOPPED", &s, milliseconds(30000))) << describe(s);
    EXPECT_TRUE(outputShows("msg_command:stopService"));
    quit(*console);
}

/// Milliseconds of the day of each daemon log line containing `text`.
std::vector<long> logTimes(const std::string& output, const std::string& text) {
    // Returns the milliseconds of the day from the "[date time.ms]" prefix of each line containing
    // text; lines without that prefix are skipped.
    std::vector<long> times;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        int millis = 0;
        if (line.find(text) != std::string::npos &&
            std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &hours, &minutes, &seconds, &millis) == 4) {
            // For example, 12:00:01.250 gives ((12 * 60 + 0) * 60 + 1) * 1000 + 250 = 43201250.
            times.push_back(((hours * 60L + minutes) * 60L + seconds) * 1000L + millis);
        }
    }
    return times;
}

TEST_F(ConsoleStreamdTest, TwoConsolesReplaceEachOtherNoFasterThanTheDelay) {
    auto first = startConsole({}, "one");
    auto second = startConsole({}, "two");
    // Six connections: the two first ones plus four replacements.
    constexpr std::size_t kConnections = 6;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return logTimes(daemon->output(), "[onOpen] Connected.").size() >= kConnections; }, milliseconds(60000)))
        << daemon->output();
    const std::vector<long> times = logTimes(daemon->output(), "[onOpen] Connected.");
    // The first two connect at once; every replacement after them waits for
    // the delay of the console that was dropped.
    for (std::size_t i = 2; i < times.size(); ++i) {
        // Consecutive replacements must be at least 900 ms apart.
        EXPECT_GE(times[i] - times[i - 1], 900) << "connection " << i;
    }
    Screen s;
    // The first console was dropped at least once, and it shows the reason.
    EXPECT_TRUE(first->waitText("Disconnected: Reason::DISCONNECTED", &s)) << describe(s);
    quit(*first);
    quit(*second);
}

}  // namespace
