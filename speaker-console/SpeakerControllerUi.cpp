/*
 * Runs the terminal controller's key loop and turns library callbacks into screen updates.
 * Callbacks post tasks keyed by kind into `tasks_`. On every pass, `run` drains them, attempts a
 * reconnect when one is due, refreshes every window and polls one key, sleeping when none waits.
 * Keys become `Controller` commands, local volume changes that pass through `applyVolume` to the
 * mixer and then the daemon, or screen actions such as help and the friendly-name prompt.
 * `relayout` recomputes the layout from the terminal size and redraws everything, and runs after
 * resizes, after closing help and after prompts.
 */
#include "speaker-console/SpeakerControllerUi.h"

#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "speaker-console/AlsaMixer.h"
#include "speaker-console/TextFunctions.h"

namespace velmo {
namespace spkControl {

namespace {

// One press of < or > moves by this many progress units.
constexpr int64_t kSeekStepMs = 10000;
constexpr double kVolumeStep = 0.1;
// Counted in bytes, so a multi-byte character uses several of the 79.
constexpr std::size_t kPromptLength = 79;

/// `enumName` text of a value known to the library's table; "" without
/// asking the table for anything else (it would print a line of its own on
/// the terminal).
std::string knownName(const char* type, int32_t value, int32_t count) {
    // A value outside 0..count-1, for example 7 with count 4, gives "" without any call to
    // `enumName`.
    return value >= 0 && value < count ? quarn::enumName(type, value) : std::string();
}

std::string buildKeyLine() {
    static const std::pair<char, const char*> kKeys[] = {
        {'p', ": play / pause, "}, {'l', ": next, "}, {'k', ": previous, "}, {'h', ": show help, "}, {'q', ": quit"},
    };
    std::string line;
    for (const auto& [key, text] : kKeys) {
        line += key;
        line += text;
    }
    return line;
}

/// Removes the last UTF-8 character of `text` (its continuation bytes and
/// the byte before them).
void eraseLastCharacter(std::string& text) noexcept {
    // For "ab" followed by é (bytes C3 A9), the loop drops A9 and the final pop drops C3, leaving
    // "ab".
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
        text.pop_back();
    }
    if (!text.empty()) {
        text.pop_back();
    }
}

int64_t addSaturated(int64_t a, int64_t b) noexcept {
    int64_t sum = 0;
    // Overflow needs both operands to have the same sign, so the sign of `b` alone picks which
    // bound to return.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

}  // namespace

SpeakerControllerUi::SpeakerControllerUi() : keyLine_(buildKeyLine()) {
    // The layout must exist before the windows are created from its geometries, and the background
    // is painted first so the windows end up over it.
    computeLayout();
    paintBackground();
    trackWindow_.create(layout_.track, 0, kPairWhiteOnBlue, "Now playing");
    sessionWindow_.create(layout_.session, 0, kPairWhiteOnBlue, "Session info");
    volumeWindow_.create(layout_.volume, 0, kPairWhiteOnBlack, "");
    try {
        // The bar starts at the local mixer level; on failure the text waits in `statusText_`
        // until `relayout`'s `drawStatus` prints it.
        volumeWindow_.setVolume(getAlsaVolume());
    } catch (const std::runtime_error& error) {
        statusText_ = error.what();
    }
    controller_ = quarn::Controller::create(kSocketPath, this, true);
    // The result is not checked here; a retry only follows `onDisconnected` or
    // `onConnectionFailed`.
    controller_->connect();
    relayout();
}

SpeakerControllerUi::~SpeakerControllerUi() {
    try {
        controller_->disconnect();
    } catch (...) {
        // The platform failed; releasing the controller below still ends
        // the link and its threads.
    }
    // No callback can arrive once the last reference is gone.
    controller_.reset();
}

int SpeakerControllerUi::run() {
    for (;;) {
        // Tasks run before the refresh, so each pass shows the latest reports.
        if (!tasks_.empty()) {
            tasks_.runAll();
        }
        reconnectWhenDue();
        refreshAll();
        // The loop relies on `stdscr` being in no-delay mode, which `promptLine` restores; ERR
        // then means no key is waiting.
        const int key = wgetch(stdscr);
        if (key == ERR) {
            usleep(kIdleSleepMicros);
            continue;
        }
        // q is handled here rather than in `handleKey` because it must leave the loop.
        if (key == 'q') {
            return 0;
        }
        handleKey(key);
    }
}

void SpeakerControllerUi::handleKey(int key) {
    switch (key) {
        case 'p':
            // Any state other than PAUSED, including the initial IDLE, sends pause.
            if (playbackState_ == quarn::PlaybackState::PAUSED) {
                controller_->play();
            } else {
                controller_->pause();
            }
            break;
        case 'l':
            controller_->next();
            break;
        case 'k':
            controller_->previous();
            break;
        case 'o':
            controller_->stop();
            break;
        case 'h':
            toggleHelp();
            break;
        case '+':
            changeVolumeBy(kVolumeStep);
            break;
        case '-':
            changeVolumeBy(-kVolumeStep);
            break;
        case '<':
            seekBy(-kSeekStepMs);
            break;
        case '>':
            seekBy(kSeekStepMs);
            break;
        case 'm':
            volumeWindow_.setMute(!volumeWindow_.mute());
            applyVolume();
            break;
        case 'x':
            controller_->revokeResources();
            break;
        case 's':
            // The request inverts the last reported shuffle; `shuffle_` only changes in
            // `onShuffleChanged`, so two presses before a report send the same request twice.
            controller_->setShuffle(!shuffle_);
            break;
        case 'r':
            // Cycles OFF to ALL to ONE to OFF; any other mode goes to OFF.
            controller_->setRepeatMode(repeatMode_ == quarn::RepeatMode::OFF   ? quarn::RepeatMode::ALL
                                       : repeatMode_ == quarn::RepeatMode::ALL ? quarn::RepeatMode::ONE
                                                                               : quarn::RepeatMode::OFF);
            break;
        case 'z':
            // The library refuses a stop before the daemon reported STARTED
            // and a start while it reports STARTED; the key means the other
            // one next time whatever the call returned.
            if (serviceStarted_) {
                controller_->stopService();
            } else {
                controller_->startService();
            }
            serviceStarted_ = !serviceStarted_;
            break;
        case 'f':
            // Only nothing (the terminal could not be read) skips the call; an empty line is sent
            // as an empty name.
            if (const std::optional<std::string> name = promptLine(0, "Friendly Name: ")) {
                controller_->changeFriendlyName(*name);
            }
            break;
        case KEY_RESIZE:
            relayout();
            break;
        default:
            break;
    }
}

void SpeakerControllerUi::toggleHelp() {
    // `relayout` repaints the background and the windows that help covered.
    if (helpShown_) {
        helpWindow_.hide();
        relayout();
        helpShown_ = false;
    } else {
        helpWindow_.create(layout_.help, 0, kPairWhiteOnBlue, "Usage Information");
        helpWindow_.draw();
        helpShown_ = true;
    }
}

void SpeakerControllerUi::seekBy(int64_t offset) {
    // Signed, so that a step back from near the start stops at 0.
    const auto position = static_cast<int64_t>(progress_);
    const auto duration = static_cast<int64_t>(media_.duration);
    // With progress 4000 and offset -10000 the target is 0; with progress 170000, offset 10000 and
    // duration 175000 it is 175000.
    const int64_t target = std::min(std::max<int64_t>(0, addSaturated(position, offset)), duration);
    // Targets beyond the int32 range become its bound before the narrowing cast.
    controller_->seek(static_cast<int32_t>(
        std::clamp<int64_t>(target, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
}

void SpeakerControllerUi::changeVolumeBy(double step) {
    // Any step unmutes, so + or - while muted restores sound at the new level.
    volumeWindow_.setVolume(volumeWindow_.volume() + step);
    volumeWindow_.setMute(false);
    applyVolume();
}

void SpeakerControllerUi::applyVolume() {
    try {
        // Muting writes 0.0 to the mixer but keeps `volume()`, so unmuting returns to the previous
        // level.
        setAlsaVolume(volumeWindow_.mute() ? 0.0 : volumeWindow_.volume());
    } catch (const std::runtime_error& error) {
        // Printed directly rather than stored in `statusText_`, so the next `drawStatus`
        // overwrites it.
        printLine(layout_.statusRow, 0, error.what());
        return;
    }
    volumeWindow_.draw();
    // The daemon is only told after the mixer has accepted the level.
    controller_->setVolumeMute(volumeWindow_.mute(), volumeWindow_.volume());
}

void SpeakerControllerUi::linkLost(const std::string& text, Clock::time_point when) {
    statusText_ = text;
    reconnectPending_ = true;
    // The delay counts from the callback's time, so time the task spent queued already counts
    // toward the second.
    reconnectAt_ = when + kReconnectDelay;
    drawStatus();
}

void SpeakerControllerUi::reconnectWhenDue() {
    // `connect` is only tried once the delay has passed; while it returns false, every later pass
    // tries again.
    if (reconnectPending_ && Clock::now() >= reconnectAt_ && controller_->connect()) {
        reconnectPending_ = false;
    }
}

// ---- callbacks -----------------------------------------------------------------

void SpeakerControllerUi::onConnected() {
    post(kConnectedTask, [this] {
        statusText_ = "Connected";
        // Pushes the local volume so the daemon matches the mixer; the z key next means stop.
        controller_->setVolumeMute(volumeWindow_.mute(), volumeWindow_.volume());
        serviceStarted_ = true;
        drawStatus();
    });
}

void SpeakerControllerUi::onDisconnected(quarn::Reason reason) {
    // Taken on the library's thread so the delay counts from the report itself.
    const Clock::time_point when = Clock::now();
    post(kDisconnectedTask, [this, reason, when] {
        linkLost("Disconnected: " + knownName("Reason", static_cast<int32_t>(reason), 4), when);
    });
}

void SpeakerControllerUi::onConnectionFailed(quarn::Reason reason) {
    const Clock::time_point when = Clock::now();
    post(kConnectionFailedTask, [this, reason, when] {
        linkLost("Could not connect: " + knownName("Reason", static_cast<int32_t>(reason), 4), when);
    });
}

void SpeakerControllerUi::onServiceStateChanged(quarn::ServiceState state) {
    post(kServiceStateTask, [this, state] {
        // Every state other than STARTED is shown and stored as stopped.
        const bool started = state == quarn::ServiceState::STARTED;
        serviceText_ = std::string("Service state: ") + (started ? "STARTED" : "STOPPED");
        serviceStarted_ = started;
        drawStatus();
    });
}

void SpeakerControllerUi::onResourcesRequested() {
    // Always granted, at once and on this thread.
    try {
        controller_->grantResources();
    } catch (...) {
        // Only the platform fails here; the request stays unanswered.
    }
}

void SpeakerControllerUi::onResourcesReleased() {}

void SpeakerControllerUi::onSessionStateChanged(quarn::SessionState state, const std::string& appId,
                                                const std::string& appName) {
    // The strings are copied into the task because the references only live for this call.
    post(kSessionStateTask, [this, state, appId, appName] {
        sessionWindow_.setLine(SessionInfoWindow::kSessionState,
                               knownName("SessionState", static_cast<int32_t>(state), 5));
        sessionWindow_.setLine(SessionInfoWindow::kAppId, appId);
        sessionWindow_.setLine(SessionInfoWindow::kAppName, appName);
        sessionWindow_.draw();
    });
}

void SpeakerControllerUi::onMediaChanged(const quarn::MediaInfo& media) {
    if (media.duration == 0) {
        return;  // changes nothing
    }
    // `media_` also sets the progress bar's length and the seek limit.
    post(kMediaTask, [this, media] {
        media_ = media;
        trackWindow_.setLine(TrackInfoWindow::kArtists, joinArtists(media.artists));
        trackWindow_.setLine(TrackInfoWindow::kTitle, media.title);
        trackWindow_.setLine(TrackInfoWindow::kAlbum, media.albumTitle);
        trackWindow_.setLine(TrackInfoWindow::kDuration, std::to_string(media.duration));
        trackWindow_.draw();
    });
}

void SpeakerControllerUi::onAudioFormatUpdated(const quarn::AudioFormat& format) {
    if (format.audioSamplingRate == 0) {
        return;  // changes nothing
    }
    post(kAudioFormatTask, [this, format] {
        trackWindow_.setLine(TrackInfoWindow::kSamplingRate, std::to_string(format.audioSamplingRate));
        trackWindow_.setLine(TrackInfoWindow::kBitsPerSample, std::to_string(format.audioBitPerSample));
        trackWindow_.setLine(TrackInfoWindow::kChannels, std::to_string(format.audioChannels));
        trackWindow_.setLine(TrackInfoWindow::kCodec, codecName(format.audioCodec));
        trackWindow_.draw();
    });
}

void SpeakerControllerUi::onPlayerStatusChanged(quarn::PlaybackState state, uint64_t progress) {
    post(kPlayerStatusTask, [this, state, progress] {
        // `progress_` is also the base position that `seekBy` moves from.
        playbackState_ = state;
        progress_ = progress;
        drawStatus();
    });
}

void SpeakerControllerUi::onPlaybackError(int32_t errorCode) {
    post(kPlaybackErrorTask, [this, errorCode] {
        statusText_ = "Error on playback: " + std::to_string(errorCode);
        drawStatus();
    });
}

void SpeakerControllerUi::onVolumeChanged(double level, bool mute) {
    post(kVolumeTask, [this, level, mute] {
        volumeWindow_.setVolume(level);
        volumeWindow_.setMute(mute);
        // This also sends the daemon's own level back to it through `setVolumeMute`, once the
        // mixer has accepted it.
        applyVolume();
    });
}

void SpeakerControllerUi::onShuffleChanged(bool shuffle) {
    post(kShuffleTask, [this, shuffle] {
        shuffle_ = shuffle;
        trackWindow_.setLine(TrackInfoWindow::kShuffleMode, onOffName(shuffle));
        trackWindow_.draw();
    });
}

void SpeakerControllerUi::onRepeatModeChanged(quarn::RepeatMode mode) {
    post(kRepeatModeTask, [this, mode] {
        repeatMode_ = mode;
        trackWindow_.setLine(TrackInfoWindow::kRepeatMode, repeatModeName(static_cast<int32_t>(mode)));
        trackWindow_.draw();
    });
}

void SpeakerControllerUi::onInterrupted(bool /*interrupt_on*/) {}

void SpeakerControllerUi::onRequestResult(int32_t requestId, quarn::ResultCode code) {
    if (code == quarn::ResultCode::SUCCESS) {
        return;  // changes nothing
    }
    post(kRequestResultTask, [this, requestId, code] {
        statusText_ = "Request " + std::to_string(requestId) + " failed with result " +
                      knownName("ResultCode", static_cast<int32_t>(code), 6);
        drawStatus();
    });
}

// ---- screen ----------------------------------------------------------------------

void SpeakerControllerUi::computeLayout() {
    // `getmaxx` gives the columns and `getmaxy` the rows.
    layout_ = layoutFor(getmaxx(stdscr), getmaxy(stdscr));
}

void SpeakerControllerUi::paintBackground() {
    wclear(stdscr);
    wbkgd(stdscr, COLOR_PAIR(kPairWhiteOnBlack));
    wattron(stdscr, A_BOLD);
    // With 80 columns and the 60-character key line the text starts at column 40 - 30 = 10;
    // `fitCells` trims it to the columns left.
    const int column = layout_.cols / 2 - static_cast<int>(keyLine_.size()) / 2;
    if (wmove(stdscr, layout_.keyRow, column) != ERR) {
        waddstr(stdscr, fitCells(keyLine_, layout_.cols - column).c_str());
    }
    wattroff(stdscr, A_BOLD);
}

void SpeakerControllerUi::drawStatus() {
    printLine(layout_.playerStateRow, 0, knownName("PlaybackState", static_cast<int32_t>(playbackState_), 4));
    printLine(layout_.statusRow, 0, statusText_);
    printLine(layout_.serviceRow, 0, serviceText_);
    // The progress bar and time appear only after a media with a nonzero duration has arrived.
    if (media_.duration != 0) {
        printLine(layout_.progressRow, 0, makeProgressBar(progress_, media_.duration, layout_.cols));
        // The time text starts four columns left of the centre.
        printLine(layout_.progressRow + 1, layout_.cols / 2 - 4, progressTimeText(progress_, media_.duration));
    }
}

std::optional<std::string> SpeakerControllerUi::promptLine(int column, const std::string& label) {
    printLine(layout_.keyRow, column, label);
    // Reads block while prompting, so ERR can only mean the terminal cannot be read; no-delay mode
    // comes back for `run` afterwards.
    nodelay(stdscr, FALSE);
    // Starts as "" so a failed cursor move returns an empty line instead of nothing.
    std::optional<std::string> text = std::string();
    if (wmove(stdscr, layout_.keyRow, column + static_cast<int>(label.size())) != ERR) {
        text = readPromptText(column, label);
    }
    nodelay(stdscr, TRUE);
    // Repaints the key row, removing the prompt.
    relayout();
    return text;
}

std::optional<std::string> SpeakerControllerUi::readPromptText(int column, const std::string& label) {
    std::string text;
    for (;;) {
        const int key = wgetch(stdscr);
        if (key == ERR) {
            return std::nullopt;
        }
        if (key == '\n' || key == '\r' || key == KEY_ENTER) {
            return text;
        }
        if (key == KEY_RESIZE) {
            relayout();
            printLine(layout_.keyRow, column, label + text);
            refreshAll();
            continue;
        }
        // Left arrow also erases, since there is no cursor movement inside the text.
        if (key == KEY_BACKSPACE || key == KEY_LEFT || key == erasechar()) {
            eraseLastCharacter(text);
        } else if (key == killchar()) {
            text.clear();
        } else if (key < KEY_MIN && text.size() < kPromptLength) {
            text += static_cast<char>(key);
        } else {
            continue;  // a function key, or the line is full
        }
        // Drawn by hand: the terminal echoes nothing.
        printLine(layout_.keyRow, column, label + text);
    }
}

void SpeakerControllerUi::refreshAll() {
    // `stdscr` is staged first so the windows staged after it overlay it; `doupdate` then sends
    // everything staged in one write.
    wnoutrefresh(stdscr);
    trackWindow_.refresh();
    sessionWindow_.refresh();
    volumeWindow_.refresh();
    if (helpShown_) {
        helpWindow_.refresh();
    }
    doupdate();
}

void SpeakerControllerUi::relayout() {
    computeLayout();
    paintBackground();
    trackWindow_.resize(layout_.track);
    sessionWindow_.resize(layout_.session);
    volumeWindow_.resize(layout_.volume);
    // Help is resized and drawn even while hidden; `refreshAll` only puts it on the screen when
    // `helpShown_` is set.
    helpWindow_.resize(layout_.help);
    trackWindow_.draw();
    sessionWindow_.draw();
    volumeWindow_.draw();
    helpWindow_.draw();
    drawStatus();
}

}  // namespace spkControl
}  // namespace velmo
