/* speaker-cli: a key-driven controller of streamd over the C binding.
 *
 * Reads single characters from standard input and turns each into one
 * controller command; prints one line on standard output for every library
 * event. Connects to "/tmp/quarn-controller" when the user presses c.
 *
 * Threads: the main thread runs the key loop; the handlers run on the
 * library's threads. They share only the atomics below and standard output
 * (line-buffered, every line written by one call). Each handler stores what
 * it reports before it prints, so a key typed after a line acts on the
 * state that line shows. The SIGINT handler only sets a flag. */
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "speaker-cli/VelmoSC.h"

static const char* const kSocketPath = "/tmp/quarn-controller";
static const double kVolumeStep = 0.1;
static const int64_t kSeekStepMs = 10000;

/* What the daemon last reported, or the keys last set. */
static atomic_int player_state;
static atomic_int connected;
static _Atomic double volume;
static atomic_int mute;
static atomic_int shuffle;
static atomic_int repeat_mode;

static const char* const kFriendlyNames[] = {"VC one", "VC two", "VC three"};
static int friendly_name_index = -1; /* main thread only */

/* ---- names ---------------------------------------------------------------- */

#define NAME_CASE(value) \
    case value:          \
        return #value

static const char* reasonName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_Reason_NO_ERROR);
        NAME_CASE(velmoSC_Reason_CONNECTION_ERROR);
        NAME_CASE(velmoSC_Reason_DISCONNECTED);
        NAME_CASE(velmoSC_Reason_RECEIVE_ERROR);
        NAME_CASE(velmoSC_Reason_SERVICE_FINISH);
        default:
            return "UNKNOWN";
    }
}

static const char* serviceStateName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_ServiceState_STOPPED);
        NAME_CASE(velmoSC_ServiceState_STARTED);
        default:
            return "UNKNOWN";
    }
}

static const char* sessionStateName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_SessionState_IDLE);
        NAME_CASE(velmoSC_SessionState_STARTING);
        NAME_CASE(velmoSC_SessionState_CASTING);
        NAME_CASE(velmoSC_SessionState_SWITCHING);
        NAME_CASE(velmoSC_SessionState_CANCELING);
        default:
            return "UNKNOWN";
    }
}

static const char* playbackStateName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_PlaybackState_IDLE);
        NAME_CASE(velmoSC_PlaybackState_BUFFERING);
        NAME_CASE(velmoSC_PlaybackState_PLAYING);
        NAME_CASE(velmoSC_PlaybackState_PAUSED);
        default:
            return "UNKNOWN";
    }
}

static const char* resultCodeName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_ResultCode_SUCCESS);
        NAME_CASE(velmoSC_ResultCode_REPLACED);
        NAME_CASE(velmoSC_ResultCode_CANCELED);
        NAME_CASE(velmoSC_ResultCode_ILLEGAL_STATE);
        NAME_CASE(velmoSC_ResultCode_INVALID_REQUEST);
        NAME_CASE(velmoSC_ResultCode_INTERNAL_ERROR);
        default:
            return "UNKNOWN";
    }
}

static const char* repeatModeName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_RepeatMode_OFF);
        NAME_CASE(velmoSC_RepeatMode_ALL);
        NAME_CASE(velmoSC_RepeatMode_ONE);
        default:
            return "UNKNOWN";
    }
}

/* 5 has no name. */
static const char* audioCodecName(int value) {
    switch (value) {
        NAME_CASE(velmoSC_AudioCodec_LPCM);
        NAME_CASE(velmoSC_AudioCodec_MP3);
        NAME_CASE(velmoSC_AudioCodec_AAC);
        NAME_CASE(velmoSC_AudioCodec_FLAC);
        NAME_CASE(velmoSC_AudioCodec_VORBIS);
        NAME_CASE(velmoSC_AudioCodec_MPEG_H);
        NAME_CASE(velmoSC_AudioCodec_ATMOS);
        default:
            return "UNKNOWN";
    }
}

#undef NAME_CASE

static const char* flagText(int value) {
    return value != 0 ? "TRUE" : "FALSE";
}

/* ---- texts from the daemon ------------------------------------------------ */

/* Writes `text` (NULL reads as empty) to `out` with every character that a
 * terminal would act on replaced by '?': C0 controls, DEL and the C1
 * controls U+0080 to U+009F (as UTF-8, or as a byte outside a UTF-8
 * sequence). `out` needs strlen(text) + 1 bytes; returns the length written,
 * never more than strlen(text). */
static size_t cleanText(const char* text, char* out) {
    const unsigned char* at = (const unsigned char*)(text != NULL ? text : "");
    size_t length = 0;
    int continuations = 0; /* bytes still due in the current UTF-8 sequence */
    for (; *at != 0; ++at) {
        const unsigned char byte = *at;
        if (byte >= 0x80 && byte <= 0xBF) {
            if (continuations > 0) {
                --continuations;
                out[length++] = (char)byte;
            } else {
                out[length++] = byte <= 0x9F ? '?' : (char)byte;
            }
            continue;
        }
        continuations = 0;
        if (byte < 0x20 || byte == 0x7F) {
            out[length++] = '?';
        } else if (byte == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F) {
            out[length++] = '?';
            ++at;
        } else {
            out[length++] = (char)byte;
            if (byte >= 0xC2 && byte <= 0xDF) {
                continuations = 1;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                continuations = 2;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                continuations = 3;
            }
        }
    }
    out[length] = '\0';
    return length;
}

/* A cleaned copy of `text` to free, or NULL when memory ran out. */
static char* cleanCopy(const char* text) {
    char* copy = malloc(strlen(text != NULL ? text : "") + 1);
    if (copy != NULL) {
        cleanText(text, copy);
    }
    return copy;
}

static const char* orEmpty(const char* text) {
    return text != NULL ? text : "";
}

/* ---- handlers ------------------------------------------------------------- */

static void onConnected(void) {
    atomic_store(&connected, 1);
    puts("Connected");
}

static void onDisconnected(int reason) {
    atomic_store(&connected, 0);
    printf("Disconnected: %s\n", reasonName(reason));
}

static void onConnectionFailed(int reason) {
    printf("Could not connect: %s\n", reasonName(reason));
}

static void onServiceStateChanged(int state) {
    printf("Service state is %s\n", serviceStateName(state));
}

static void onResourcesRequested(void) {
    printf("Resources requested from VELMO Connect. Press %c to grant.\n", 'v');
}

static void onResourcesReleased(void) {
    puts("Resources released by VELMO Connect");
}

static void onSessionStateChanged(int state, const char* appId, const char* appName) {
    char* id = cleanCopy(appId);
    char* name = cleanCopy(appName);
    printf("Session info changed. State: %s, App ID: %s, App Name: %s\n", sessionStateName(state), orEmpty(id),
           orEmpty(name));
    free(id);
    free(name);
}

static void onMediaChanged(const velmoSC_MediaInfo* media) {
    const uint64_t count = media->artists != NULL ? media->artistCount : 0;
    /* Each artist followed by ", ", the last one too. */
    size_t size = 1;
    for (uint64_t i = 0; i < count; ++i) {
        size += strlen(orEmpty(media->artists[i])) + 2;
    }
    char* artists = malloc(size);
    char* title = cleanCopy(media->title);
    char* album = cleanCopy(media->albumTitle);
    if (artists != NULL) {
        char* at = artists;
        *at = '\0';
        for (uint64_t i = 0; i < count; ++i) {
            at += cleanText(media->artists[i], at);
            *at++ = ',';
            *at++ = ' ';
            *at = '\0';
        }
    }
    printf("Artists: %sTitle: %s, Album: %s\n", orEmpty(artists), orEmpty(title), orEmpty(album));
    free(artists);
    free(title);
    free(album);
}

static void onAudioFormatUpdated(const velmoSC_AudioFormat* format) {
    if (format->audioSamplingRate != 0) {
        printf("Audio Sampling Rate: %d, Bits per Sample: %d, Audio Codec: %s\n", format->audioSamplingRate,
               format->audioBitPerSample, audioCodecName(format->audioCodec));
    }
}

static void onPlayerStatusChanged(int state, uint64_t progress) {
    if (atomic_exchange(&player_state, state) != state) {
        printf("Player status changed to %s, progress is %" PRIu64 "\n", playbackStateName(state), progress);
    }
}

static void onPlaybackError(int errorCode) {
    printf("There was an error during playback. Error Code: %d\n", errorCode);
}

static void onVolumeChanged(int muted, double level) {
    atomic_store(&mute, muted);
    atomic_store(&volume, level);
    printf("Requesting volume set to %f, and mute to %s\n", level, flagText(muted));
}

static void onShuffleChanged(int on) {
    atomic_store(&shuffle, on);
    printf("Shuffle changed to: %s\n", flagText(on));
}

static void onRepeatModeChanged(int mode) {
    atomic_store(&repeat_mode, mode);
    printf("Repeat mode changed to: %s\n", repeatModeName(mode));
}

static void onInterrupted(int on) {
    (void)on;
}

static void onRequestResult(int requestId, int result) {
    printf("Request %d responded with result %s\n", requestId, resultCodeName(result));
}

static const velmoSC_Callbacks kCallbacks = {
    onConnected,          onDisconnected,        onConnectionFailed,    onServiceStateChanged,
    onResourcesRequested, onResourcesReleased,   onSessionStateChanged, onMediaChanged,
    onAudioFormatUpdated, onPlayerStatusChanged, onPlaybackError,       onVolumeChanged,
    onShuffleChanged,     onRepeatModeChanged,   onInterrupted,         onRequestResult,
};

/* ---- keys ----------------------------------------------------------------- */

static void printHelp(void) {
    puts("\nEnter a command followed with the return key\n");
    printf("%c: print this section\n", 'h');
    printf("%c: connect/disconnect to VELMO Connect\n", 'c');
    printf("%c: toggle play/pause\n", 'p');
    printf("%c: next track\n", 'l');
    printf("%c: previous track\n", 'k');
    printf("%c: stop playback\n", 'o');
    printf("%c: toggle shuffle mode\n", 's');
    printf("%c: toggle repeat mode\n", 'r');
    printf("%c: increase volume\n", '+');
    printf("%c: decrease volume\n", '-');
    printf("%c: seek left\n", '<');
    printf("%c: seek right\n", '>');
    printf("%c: toggle mute\n", 'm');
    printf("%c: revoke resources\n", 'x');
    printf("%c: grant resources\n", 'v');
    printf("%c: start VELMO Connect\n", 'i');
    printf("%c: stop VELMO Connect\n", 'u');
    printf("%c: change friendly name\n", 'f');
    puts("ctrl+c to quit");
}

/* Seeks by `step` ms from the reported position, within 0 and the duration. */
static void seekBy(velmoSC_Handle* handle, int* requestId, int64_t step) {
    uint64_t progress[2] = {0, 0};
    velmoSC_getProgress(handle, progress);
    int64_t target = (int64_t)progress[0] + step;
    if (target < 0) {
        target = 0;
    }
    if (target > (int64_t)progress[1]) {
        target = (int64_t)progress[1];
    }
    velmoSC_seek(handle, requestId, (uint64_t)target);
}

static void setVolume(velmoSC_Handle* handle, int* requestId, double level) {
    if (level > 1.0) {
        level = 1.0;
    } else if (level < 0.0) {
        level = 0.0;
    }
    atomic_store(&volume, level);
    velmoSC_setVolumeMute(handle, requestId, atomic_load(&mute), level);
}

static void onKey(velmoSC_Handle* handle, int key, int* requestId) {
    switch (key) {
        case 'h':
            printHelp();
            break;
        case 'c':
            if (atomic_load(&connected) != 0) {
                velmoSC_disconnect(handle);
            } else {
                velmoSC_connect(handle);
            }
            break;
        case 'p': {
            const int state = atomic_load(&player_state);
            if (state == velmoSC_PlaybackState_PAUSED) {
                velmoSC_play(handle, requestId);
            } else if (state == velmoSC_PlaybackState_PLAYING) {
                velmoSC_pause(handle, requestId);
            }
            break;
        }
        case 'l':
            velmoSC_next(handle, requestId);
            break;
        case 'k':
            velmoSC_previous(handle, requestId);
            break;
        case 'o':
            velmoSC_stop(handle, requestId);
            break;
        case 's':
            velmoSC_setShuffle(handle, requestId, atomic_load(&shuffle) == 0);
            break;
        case 'r': {
            const int mode = atomic_load(&repeat_mode);
            const int next = mode == velmoSC_RepeatMode_OFF   ? velmoSC_RepeatMode_ALL
                             : mode == velmoSC_RepeatMode_ALL ? velmoSC_RepeatMode_ONE
                                                              : velmoSC_RepeatMode_OFF;
            velmoSC_setRepeatMode(handle, requestId, next);
            break;
        }
        case '+':
            setVolume(handle, requestId, atomic_load(&volume) + kVolumeStep);
            break;
        case '-':
            setVolume(handle, requestId, atomic_load(&volume) - kVolumeStep);
            break;
        case '<':
            seekBy(handle, requestId, -kSeekStepMs);
            break;
        case '>':
            seekBy(handle, requestId, kSeekStepMs);
            break;
        case 'm': {
            const int muted = atomic_load(&mute) == 0;
            atomic_store(&mute, muted);
            velmoSC_setVolumeMute(handle, requestId, muted, atomic_load(&volume));
            break;
        }
        case 'x':
            velmoSC_revokeResources(handle, requestId);
            break;
        case 'v':
            velmoSC_grantResources(handle, requestId);
            break;
        case 'i':
            if (velmoSC_startService(handle, NULL) != 0) {
                puts("Starting service failed");
            }
            break;
        case 'u':
            if (velmoSC_stopService(handle) != 0) {
                puts("Stopping service failed");
            }
            break;
        case 'f':
            friendly_name_index = (friendly_name_index + 1) % 3;
            velmoSC_changeFriendlyName(handle, requestId, kFriendlyNames[friendly_name_index]);
            break;
        default:
            break;
    }
}

/* Set by Ctrl+C, which also ends a waiting read; the key loop ends on it
 * even when the signal came while a key was being handled. */
static volatile sig_atomic_t interrupted = 0;

static void onSigint(int signal) {
    (void)signal;
    interrupted = 1;
}

int main(void) {
    /* The handlers print from the library's threads: without line buffering
     * a pipe would hold every line until exit. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* No SA_RESTART: Ctrl+C ends a waiting getchar with EOF. */
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, NULL);

    const velmoSC_Callbacks callbacks = kCallbacks;
    printHelp();
    /* NULL leaves every command below failing without effect. */
    velmoSC_Handle* handle = velmoSC_create(kSocketPath, &callbacks, 1);

    int key;
    while (interrupted == 0 && (key = getchar()) > 0) {
        int requestId = 0;
        onKey(handle, key, &requestId);
        if (requestId != 0) {
            printf("Performed request id %d\n", requestId);
        }
    }

    velmoSC_disconnect(handle);
    velmoSC_destroy(handle);
    return 0;
}
