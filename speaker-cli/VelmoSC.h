/* C binding of the controller client library: an opaque handle, plain C
 * records, C enums with the library's numbers, functions that return 0 or -1
 * (NULL for pointers) and a table of sixteen C callbacks. Compiles as C11 and
 * as C++; no C++ exception leaves any of these functions.
 *
 * Threads:
 *  - Every function may be called from any thread of the program, except
 *    `velmoSC_connect`, `velmoSC_disconnect` and `velmoSC_destroy`, which are
 *    not for use inside a callback (there connect and disconnect fail with
 *    -1). A handle must not be destroyed while another thread still uses it.
 *  - Callbacks run on the library's threads, one at a time, concurrently
 *    with the program's threads: `onConnected`, `onDisconnected` and
 *    `onConnectionFailed` on its connection thread, every other entry on its
 *    dispatcher thread, in the order the daemon sent them. Per link the order
 *    is `onConnected`, the notifications, then `onDisconnected`; or
 *    `onConnectionFailed` alone.
 *  - Once `velmoSC_destroy` has returned, no callback of that handle runs or
 *    is still running; a handle destroyed while connected is disconnected
 *    first without a further callback.
 *
 * Failures: a NULL handle gives the failure value without output. A C++
 * exception from the library writes "Exception caught: <what>" (or
 * "Unknown exception caught.") and a newline to standard error and gives the
 * failure value. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define VELMOSC_NOEXCEPT noexcept
extern "C" {
#else
#define VELMOSC_NOEXCEPT
#endif

typedef struct velmoSC_Handle velmoSC_Handle;

typedef enum velmoSC_ConnectionState {
    velmoSC_ConnectionState_DISCONNECTED = 0,
    velmoSC_ConnectionState_CONNECTING = 1,
    velmoSC_ConnectionState_CONNECTED = 2,
    velmoSC_ConnectionState_DISCONNECTING = 3
} velmoSC_ConnectionState;

typedef enum velmoSC_SessionState {
    velmoSC_SessionState_IDLE = 0,
    velmoSC_SessionState_STARTING = 1,
    velmoSC_SessionState_CASTING = 2,
    velmoSC_SessionState_SWITCHING = 3,
    velmoSC_SessionState_CANCELING = 4
} velmoSC_SessionState;

typedef enum velmoSC_PlaybackState {
    velmoSC_PlaybackState_IDLE = 0,
    velmoSC_PlaybackState_BUFFERING = 1,
    velmoSC_PlaybackState_PLAYING = 2,
    velmoSC_PlaybackState_PAUSED = 3
} velmoSC_PlaybackState;

/* SERVICE_FINISH is never reported by the library. */
typedef enum velmoSC_Reason {
    velmoSC_Reason_NO_ERROR = 0,
    velmoSC_Reason_CONNECTION_ERROR = 1,
    velmoSC_Reason_DISCONNECTED = 2,
    velmoSC_Reason_RECEIVE_ERROR = 3,
    velmoSC_Reason_SERVICE_FINISH = 4
} velmoSC_Reason;

typedef enum velmoSC_ServiceState {
    velmoSC_ServiceState_STOPPED = 0,
    velmoSC_ServiceState_STARTED = 1
} velmoSC_ServiceState;

typedef enum velmoSC_ResultCode {
    velmoSC_ResultCode_SUCCESS = 0,
    velmoSC_ResultCode_REPLACED = 1,
    velmoSC_ResultCode_CANCELED = 2,
    velmoSC_ResultCode_ILLEGAL_STATE = 3,
    velmoSC_ResultCode_INVALID_REQUEST = 4,
    velmoSC_ResultCode_INTERNAL_ERROR = 5
} velmoSC_ResultCode;

typedef enum velmoSC_RepeatMode {
    velmoSC_RepeatMode_OFF = 0,
    velmoSC_RepeatMode_ALL = 1,
    velmoSC_RepeatMode_ONE = 2
} velmoSC_RepeatMode;

/* The value 5 (the library's HE_AAC) has no name here; it passes through
 * unchanged. */
typedef enum velmoSC_AudioCodec {
    velmoSC_AudioCodec_LPCM = 1,
    velmoSC_AudioCodec_MP3 = 2,
    velmoSC_AudioCodec_AAC = 3,
    velmoSC_AudioCodec_FLAC = 4,
    velmoSC_AudioCodec_VORBIS = 6,
    velmoSC_AudioCodec_MPEG_H = 7,
    velmoSC_AudioCodec_ATMOS = 8
} velmoSC_AudioCodec;

/* Start configuration for `velmoSC_startService`. */
typedef struct velmoSC_Config {
    const char* modelName;    /* must not be NULL; fewer than 256 bytes */
    const char* friendlyName; /* must not be NULL; fewer than 256 bytes */
    double volume;            /* 0.0 to 1.0 */
    int mute;                 /* non-zero for muted */
} velmoSC_Config;

typedef struct velmoSC_Image {
    const char* url;
    int width;
    int height;
} velmoSC_Image;

typedef struct velmoSC_Images {
    velmoSC_Image low;
    velmoSC_Image medium;
    velmoSC_Image high;
} velmoSC_Images;

/* The track now playing. `artists` is an array of `artistCount` pointers
 * allocated with malloc (NULL when there are no artists). */
typedef struct velmoSC_MediaInfo {
    const char* title;
    uint64_t artistCount;
    const char** artists;
    const char* albumTitle;
    uint64_t duration; /* milliseconds */
    velmoSC_Images images;
} velmoSC_MediaInfo;

/* The seven integers of the daemon's audio format report, unchanged. */
typedef struct velmoSC_AudioFormat {
    int mediaformat;
    int audioCodec; /* a velmoSC_AudioCodec number, or another number */
    int streamType;
    int audioChannels;
    int audioBitPerSample;
    int audioSamplingRate;
    int audioBitrate;
} velmoSC_AudioFormat;

/* Every entry must be set. Strings and records handed to a callback are valid
 * only during that call. */
typedef struct velmoSC_Callbacks {
    void (*onConnected)(void);
    void (*onDisconnected)(int reason);       /* velmoSC_Reason */
    void (*onConnectionFailed)(int reason);   /* velmoSC_Reason */
    void (*onServiceStateChanged)(int state); /* velmoSC_ServiceState */
    void (*onResourcesRequested)(void);
    void (*onResourcesReleased)(void);
    void (*onSessionStateChanged)(int state, const char* appId, const char* appName); /* velmoSC_SessionState */
    void (*onMediaChanged)(const velmoSC_MediaInfo* media);
    void (*onAudioFormatUpdated)(const velmoSC_AudioFormat* format);
    void (*onPlayerStatusChanged)(int state, uint64_t progress); /* velmoSC_PlaybackState, ms */
    void (*onPlaybackError)(int errorCode);
    void (*onVolumeChanged)(int mute, double volume);   /* 0 or 1, 0.0 to 1.0 */
    void (*onShuffleChanged)(int shuffle);              /* 0 or 1 */
    void (*onRepeatModeChanged)(int mode);              /* velmoSC_RepeatMode */
    void (*onInterrupted)(int on);                      /* 0 or 1 */
    void (*onRequestResult)(int requestId, int result); /* velmoSC_ResultCode */
} velmoSC_Callbacks;

/* ---- life cycle ---------------------------------------------------------- */

/* A handle for the controller socket at `socketPath` ("" selects
 * "/tmp/quarn-controller"); not connected yet. `callbacks` is not copied: it
 * must stay valid and unchanged until `velmoSC_destroy` has returned. NULL,
 * with nothing printed, for a NULL path, a NULL table, a table with a NULL
 * entry, a failure of the library, and for `shared` non-zero while another
 * handle made with `shared` set lives. */
velmoSC_Handle* velmoSC_create(const char* socketPath, const velmoSC_Callbacks* callbacks, int shared) VELMOSC_NOEXCEPT;

/* Disconnects a connected handle (without `onDisconnected`), waits for the
 * library's threads and frees the handle. NULL is ignored. */
void velmoSC_destroy(velmoSC_Handle* handle) VELMOSC_NOEXCEPT;

/* 0 when both names are set and shorter than 256 bytes and the volume lies
 * within 0.0..1.0; -1 otherwise (also for NULL). */
int velmoSC_validateConfig(const velmoSC_Config* config) VELMOSC_NOEXCEPT;

/* ---- link and service ---------------------------------------------------- */

/* 0 when connecting has started (the outcome arrives as `onConnected` or
 * `onConnectionFailed`); -1 while connected or connecting. */
int velmoSC_connect(velmoSC_Handle* handle) VELMOSC_NOEXCEPT;
/* 0 when an open link was shut down (`onDisconnected` has run when it
 * returns); -1 otherwise. */
int velmoSC_disconnect(velmoSC_Handle* handle) VELMOSC_NOEXCEPT;
/* NULL: start without configuration. 0 when sent; -1 while the daemon reports
 * its services started, when not connected, or for an invalid or incomplete
 * configuration. */
int velmoSC_startService(velmoSC_Handle* handle, const velmoSC_Config* config) VELMOSC_NOEXCEPT;
/* 0 when sent; -1 unless the daemon has reported its services started, or
 * when not connected. */
int velmoSC_stopService(velmoSC_Handle* handle) VELMOSC_NOEXCEPT;

/* ---- requests -------------------------------------------------------------
 * Each stores the request id in *requestId and returns 0 once the library
 * ran, also when the id is 0 (the command was not sent). A NULL handle or a
 * NULL requestId gives -1 and leaves *requestId untouched. */

int velmoSC_grantResources(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_revokeResources(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_play(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_pause(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_previous(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_next(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_stop(velmoSC_Handle* handle, int* requestId) VELMOSC_NOEXCEPT;
int velmoSC_setVolumeMute(velmoSC_Handle* handle, int* requestId, int mute, double volume) VELMOSC_NOEXCEPT;
/* `position` in milliseconds; positions beyond 2147483647 are sent as that. */
int velmoSC_seek(velmoSC_Handle* handle, int* requestId, uint64_t position) VELMOSC_NOEXCEPT;
int velmoSC_setShuffle(velmoSC_Handle* handle, int* requestId, int shuffle) VELMOSC_NOEXCEPT;
/* 1 sends ALL, 2 sends ONE, any other value OFF. */
int velmoSC_setRepeatMode(velmoSC_Handle* handle, int* requestId, int mode) VELMOSC_NOEXCEPT;
/* A NULL name writes "Exception caught: basic_string: construction from null
 * is not valid" to standard error and gives -1. */
int velmoSC_changeFriendlyName(velmoSC_Handle* handle, int* requestId, const char* name) VELMOSC_NOEXCEPT;
/* The request id is dropped. */
int velmoSC_interrupt(velmoSC_Handle* handle, int on) VELMOSC_NOEXCEPT;
/* Library log level: 2 error, 3 warning, 4 info, 5 debug, 6 trace, other off. */
int velmoSC_setLogLevel(velmoSC_Handle* handle, int level) VELMOSC_NOEXCEPT;

/* ---- what the daemon last reported --------------------------------------- */

/* The app name of the last session report (empty unless casting), or NULL.
 * The text is the handle's own copy: valid until the next
 * `velmoSC_getAppName` on this handle, at the latest until destroy. */
const char* velmoSC_getAppName(velmoSC_Handle* handle) VELMOSC_NOEXCEPT;
/* The last reported media into *out; the caller frees out->artists with free.
 * The strings are the handle's own copy: valid until the next
 * `velmoSC_getMediaInfo` on this handle, at the latest until destroy. -1 for
 * a NULL out. */
int velmoSC_getMediaInfo(velmoSC_Handle* handle, velmoSC_MediaInfo* out) VELMOSC_NOEXCEPT;
/* A velmoSC_PlaybackState into *state; -1 for a NULL state. */
int velmoSC_getPlaybackState(velmoSC_Handle* handle, int* state) VELMOSC_NOEXCEPT;
/* out[0] the position, out[1] the duration, in ms; -1 for a NULL out. */
int velmoSC_getProgress(velmoSC_Handle* handle, uint64_t out[2]) VELMOSC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
