// speaker-console: the full-screen terminal controller of the speaker.
//
//   speaker-console [deviceName]
//
// deviceName is the ALSA card whose mixer follows the volume ("default").
#include <curses.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "speaker-console/AlsaMixer.h"
#include "speaker-console/SpeakerControllerUi.h"
#include "speaker-console/Window.h"

using velmo::spkControl::SpeakerControllerUi;

namespace {

void setUpTerminal() {
    std::setlocale(LC_ALL, "");
    initscr();
    noecho();
    cbreak();
    nodelay(stdscr, TRUE);  // key reads do not wait
    curs_set(0);
    keypad(stdscr, TRUE);  // function keys and KEY_RESIZE arrive as key codes
    start_color();
    init_pair(velmo::spkControl::kPairWhiteOnBlack, COLOR_WHITE, COLOR_BLACK);
    init_pair(velmo::spkControl::kPairWhiteOnBlue, COLOR_WHITE, COLOR_BLUE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "Usage: %s [deviceName]\n", argv[0]);
        return 1;
    }
    if (argc == 2) {
        velmo::spkControl::cardName = argv[1];
    }
    // Only curses writes to the terminal.
    velmo::spkControl::silenceAlsaErrors();
    setUpTerminal();

    int status = 1;
    std::optional<std::string> error;
    try {
        SpeakerControllerUi ui;
        status = ui.run();
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown exception";
    }
    // Restored first: on a terminal with an alternate screen, text written
    // before would vanish with it.
    endwin();
    if (error) {
        std::fprintf(stderr, "%s\n", error->c_str());
        status = 1;
    }
    return status;
}
