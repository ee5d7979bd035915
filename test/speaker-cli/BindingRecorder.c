/* The C side of the binding tests: written in C11 against the C header
 * alone, as a C program uses it. Each callback formats its arguments with the
 * C types of the header and hands the line to recordEvent. */
#define _POSIX_C_SOURCE 200809L

#include "speaker-cli/BindingRecorder.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

/* Formats one line into a stream and records it; lines of any length. */
#define RECORD(...)                                  \
    do {                                             \
        char* line_ = NULL;                          \
        size_t size_ = 0;                            \
        FILE* out_ = open_memstream(&line_, &size_); \
        if (out_ != NULL) {                          \
            fprintf(out_, __VA_ARGS__);              \
            fclose(out_);                            \
            recordEvent(line_);                      \
        }                                            \
        free(line_);                                 \
    } while (0)

/* Each callback records one line, the table entry's name followed by its arguments in parentheses
   and separated by commas, so the C++ tests can compare whole strings. Callbacks without arguments
   record the bare name. */
static void onConnected(void) {
    RECORD("onConnected");
}

static void onDisconnected(int reason) {
    RECORD("onDisconnected(%d)", reason);
}

static void onConnectionFailed(int reason) {
    RECORD("onConnectionFailed(%d)", reason);
}

static void onServiceStateChanged(int state) {
    RECORD("onServiceStateChanged(%d)", state);
}

static void onResourcesRequested(void) {
    RECORD("onResourcesRequested");
}

static void onResourcesReleased(void) {
    RECORD("onResourcesReleased");
}

/* Both strings go straight to %s. For a session report without appInfo, the tests expect
   "onSessionStateChanged(4,,)", so both strings arrive empty in that case. */
static void onSessionStateChanged(int state, const char* appId, const char* appName) {
    RECORD("onSessionStateChanged(%d,%s,%s)", state, appId, appName);
}

/* Writes "url wxh;" with nothing before it, so the three images run together. An image the payload
   leaves out shows as " 0x0;" (empty url, zero sizes), as the tests' medium image does. */
static void writeImage(FILE* out, const velmoSC_Image* image) {
    fprintf(out, "%s %dx%d;", image->url, image->width, image->height);
}

/* "title|count|artist,artist|album|duration|url wxh;url wxh;url wxh;" */
static void onMediaChanged(const velmoSC_MediaInfo* media) {
    /* Built by hand rather than through RECORD because the artist list has a variable length.
       open_memstream grows the buffer as it is written. */
    char* line = NULL;
    size_t size = 0;
    FILE* out = open_memstream(&line, &size);
    /* If no stream can be opened, the event is dropped, and the test waiting for it sees a missing
       line. */
    if (out == NULL) {
        return;
    }
    /* The count comes before the list, so an empty list still reads clearly, e.g. "Song|0||Album". */
    fprintf(out, "onMediaChanged(%s|%" PRIu64 "|", media->title, media->artistCount);
    for (uint64_t i = 0; i < media->artistCount; ++i) {
        /* A comma goes only before the second and later artists, e.g. "A,B". */
        fprintf(out, "%s%s", i > 0 ? "," : "", media->artists[i]);
    }
    fprintf(out, "|%s|%" PRIu64 "|", media->albumTitle, media->duration);
    writeImage(out, &media->images.low);
    writeImage(out, &media->images.medium);
    writeImage(out, &media->images.high);
    fputc(')', out);
    /* fclose must come before recordEvent. Only after it do line and size hold the finished,
       NUL-terminated text. */
    fclose(out);
    recordEvent(line);
    /* recordEvent keeps its own std::string of the line, so the buffer can be freed right away. */
    free(line);
}

static void onAudioFormatUpdated(const velmoSC_AudioFormat* f) {
    /* The seven integer fields are printed in the order the struct declares them. */
    RECORD("onAudioFormatUpdated(%d,%d,%d,%d,%d,%d,%d)", f->mediaformat, f->audioCodec, f->streamType, f->audioChannels,
           f->audioBitPerSample, f->audioSamplingRate, f->audioBitrate);
}

static void onPlayerStatusChanged(int state, uint64_t progress) {
    RECORD("onPlayerStatusChanged(%d,%" PRIu64 ")", state, progress);
}

static void onPlaybackError(int errorCode) {
    RECORD("onPlaybackError(%d)", errorCode);
}

/* Mute comes first, then volume. %f prints six decimals, so a level of 0.3 records as "0.300000". */
static void onVolumeChanged(int mute, double volume) {
    RECORD("onVolumeChanged(%d,%f)", mute, volume);
}

static void onShuffleChanged(int shuffle) {
    RECORD("onShuffleChanged(%d)", shuffle);
}

static void onRepeatModeChanged(int mode) {
    RECORD("onRepeatModeChanged(%d)", mode);
}

static void onInterrupted(int on) {
    RECORD("onInterrupted(%d)", on);
}

static void onRequestResult(int requestId, int result) {
    RECORD("onRequestResult(%d,%d)", requestId, result);
}

/* Has static storage, so the pointer handed out stays valid for the whole process.
   CreateRefusesIncompleteArguments copies this table and clears one entry at a time. */
static const velmoSC_Callbacks kRecorder = {
    .onConnected = onConnected,
    .onDisconnected = onDisconnected,
    .onConnectionFailed = onConnectionFailed,
    .onServiceStateChanged = onServiceStateChanged,
    .onResourcesRequested = onResourcesRequested,
    .onResourcesReleased = onResourcesReleased,
    .onSessionStateChanged = onSessionStateChanged,
    .onMediaChanged = onMediaChanged,
    .onAudioFormatUpdated = onAudioFormatUpdated,
    .onPlayerStatusChanged = onPlayerStatusChanged,
    .onPlaybackError = onPlaybackError,
    .onVolumeChanged = onVolumeChanged,
    .onShuffleChanged = onShuffleChanged,
    .onRepeatModeChanged = onRepeatModeChanged,
    .onInterrupted = onInterrupted,
    .onRequestResult = onRequestResult,
};

/* Returns the same address on every call. A test that needs a table with its own lifetime copies
   it, as the shared-controller test does. */
const velmoSC_Callbacks* recorderCallbacks(void) {
    return &kRecorder;
}
