// Public face of the controller client library: a program on the speaker
// follows and drives `streamd` over the local spkcon Unix socket.
//
// `Controller::create` makes (or, shared, finds) the one `ControllerImpl`;
// the program implements `Controller::Delegate` to receive the daemon's
// notifications as typed calls. Everything lives in namespace `quarn`.
//
// Threads:
//  - `Controller::create`, `enumName`, `ServiceConfig::isValid` and the
//    logger functions (ControllerLog.h) may be called from any thread.
//  - `connect` and `disconnect` are called from the program's own threads
//    (they are serialised inside); called from inside a delegate callback they
//    return false without doing anything.
//  - Every other operation may be called from any thread, delegate callbacks
//    included. Requests only queue their text: they never wait for the socket.
//  - Getters return copies taken under the library's state lock.
//
// Delegate callbacks arrive on the library's own threads, never on the
// caller's: `onConnected`, `onConnectionFailed` and `onDisconnected` on the
// connection thread, every other callback on the dispatcher thread, one at a
// time and in the order the daemon sent them. Per link the order is:
// `onConnected`, the notifications, then `onDisconnected` after the last of
// them; or `onConnectionFailed` alone. Nothing is called once the last
// reference to the controller has been released (see `create`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/spkcon/SpkconTypes.h"

namespace quarn {

// Link enums shared with the daemon: `Reason` (NO_ERROR 0, CONNECTION_ERROR 1,
// DISCONNECTED 2, RECEIVE_ERROR 3; SERVICE_FINISH 4 is never reported by the
// library) and `ConnectionState` (DISCONNECTED 0, CONNECTING 1, CONNECTED 2,
// DISCONNECTING 3) come from util/spkcon/SpkconTypes.h.
//
// The enums below are scoped because their value names overlap (IDLE in
// `PlaybackState` and `SessionState`). Their numbers are what travels on the
// link and through the C binding (static_cast to and from the number).

/// State of the daemon's player; on the link "IDLE", "BUFFERING", "PLAYING", "PAUSED".
enum class PlaybackState : int32_t { IDLE = 0, BUFFERING = 1, PLAYING = 2, PAUSED = 3 };

/// State of the casting session (the number in "state").
enum class SessionState : int32_t { IDLE = 0, STARTING = 1, CASTING = 2, SWITCHING = 3, CANCELING = 4 };

/// Whether the daemon's streaming services run (the number in "serviceState").
enum class ServiceState : int32_t { STOPPED = 0, STARTED = 1 };

/// Repeat mode of the play queue; on the link "OFF", "ALL", "ONE".
enum class RepeatMode : int32_t { OFF = 0, ALL = 1, ONE = 2 };

/// Codec number in `AudioFormat::audioCodec`; 0 and other numbers have no name.
enum class AudioCodec : int32_t { LPCM = 1, MP3 = 2, AAC = 3, FLAC = 4, HE_AAC = 5, VORBIS = 6, MPEG_H = 7, ATMOS = 8 };

/// Outcome of a request, from "resultCode": 0 SUCCESS, 1001 INVALID_REQUEST,
/// 1002 ILLEGAL_STATE, 1003 CANCELED, 1004 REPLACED, any other INTERNAL_ERROR.
enum class ResultCode : int32_t {
    SUCCESS = 0,
    REPLACED = 1,
    CANCELED = 2,
    ILLEGAL_STATE = 3,
    INVALID_REQUEST = 4,
    INTERNAL_ERROR = 5,
};

struct Image {
    std::string url;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const Image& other) const {
        return url == other.url && width == other.width && height == other.height;
    }
};

struct Images {
    Image low;
    Image medium;
    Image high;

    bool operator==(const Images& other) const {
        return low == other.low && medium == other.medium && high == other.high;
    }
};

/// The track now playing, as the daemon describes it.
struct MediaInfo {
    std::string title;
    std::vector<std::string> artists;  ///< in the order received
    std::string albumTitle;
    uint64_t duration = 0;  ///< milliseconds
    Images images;

    bool operator==(const MediaInfo& other) const {
        return title == other.title && artists == other.artists && albumTitle == other.albumTitle &&
               duration == other.duration && images == other.images;
    }
};

/// Format of the playing stream: the integers of "notifyAudioFormatUpdated", unchanged.
struct AudioFormat {
    int32_t mediaformat = 0;
    int32_t audioCodec = 0;  ///< an `AudioCodec` number
    int32_t streamType = 0;
    int32_t audioChannels = 0;
    int32_t audioBitPerSample = 0;
    int32_t audioSamplingRate = 0;
    int32_t audioBitrate = 0;

    bool operator==(const AudioFormat& other) const {
        return mediaformat == other.mediaformat && audioCodec == other.audioCodec && streamType == other.streamType &&
               audioChannels == other.audioChannels && audioBitPerSample == other.audioBitPerSample &&
               audioSamplingRate == other.audioSamplingRate && audioBitrate == other.audioBitrate;
    }
};

/// What `startService` with a configuration asks the daemon to start with.
struct ServiceConfig {
    static constexpr std::size_t kMaxNameSize = 255;

    std::string model_name_;     ///< fewer than 256 bytes
    std::string friendly_name_;  ///< fewer than 256 bytes
    double volume = 0.0;         ///< 0.0 to 1.0 inclusive
    bool mute = false;

    /// True when both names are shorter than 256 bytes and `volume` lies in
    /// [0.0, 1.0] (NaN does not). Checked in the order model name, friendly
    /// name, volume.
    bool isValid() const noexcept;
};

/// "Type::VALUE" for the enums ConnectionState, SessionState, PlaybackState,
/// Reason, ServiceState and ResultCode (type given by its bare name), for
/// example "PlaybackState::PAUSED". An unknown type or value writes
/// "Unknown state. enum_name:<type> value:<value>" and a newline to standard
/// output and gives "". Any thread.
std::string enumName(const std::string& type, int32_t value);

class Controller {
public:
    /// Implemented by the program. Callbacks run on the library's threads (see
    /// the file comment); the string and record arguments are valid for the
    /// duration of the call. A callback may call every `Controller` operation
    /// except `connect` and `disconnect`. Exceptions thrown by a callback are
    /// swallowed by the library.
    class Delegate {
    public:
        /// The link is up.
        virtual void onConnected() = 0;
        /// An established link has ended: `DISCONNECTED` (closed by either
        /// end) or `RECEIVE_ERROR`. The cache still shows the old values
        /// during the call and is emptied right after.
        virtual void onDisconnected(Reason reason) = 0;
        /// No connection could be made (`CONNECTION_ERROR`).
        virtual void onConnectionFailed(Reason reason) = 0;
        /// The daemon reported a service state different from the cached one.
        virtual void onServiceStateChanged(ServiceState state) = 0;
        /// The daemon asks for the speaker's audio resources.
        virtual void onResourcesRequested() = 0;
        /// The daemon gives the audio resources back.
        virtual void onResourcesReleased() = 0;
        /// Every "notifySessionState"; appId and appName are empty unless the
        /// state is CASTING or SWITCHING.
        virtual void onSessionStateChanged(SessionState state, const std::string& appId,
                                           const std::string& appName) = 0;
        virtual void onMediaChanged(const MediaInfo& media) = 0;
        virtual void onAudioFormatUpdated(const AudioFormat& format) = 0;
        /// Every accepted "notifyPlayerStatusChanged"; progress in ms.
        virtual void onPlayerStatusChanged(PlaybackState state, uint64_t progress) = 0;
        virtual void onPlaybackError(int32_t errorCode) = 0;
        virtual void onVolumeChanged(double level, bool mute) = 0;
        virtual void onShuffleChanged(bool shuffle) = 0;
        virtual void onRepeatModeChanged(RepeatMode mode) = 0;
        virtual void onInterrupted(bool interrupt_on) = 0;
        virtual void onRequestResult(int32_t requestId, ResultCode code) = 0;
        virtual ~Delegate() = default;
    };

    virtual ~Controller() = default;

    /// Makes a controller for the socket at `path` ("" selects
    /// "/tmp/quarn-controller") reporting to `delegate`, and (re)initialises
    /// the library logger at level 4 with its pattern.
    ///
    /// With `shared` true, a live instance from an earlier shared creation is
    /// returned unchanged: the given path and delegate are then NOT applied,
    /// and the first shared creator's delegate keeps receiving every callback.
    /// That delegate must therefore outlive every reference to the shared
    /// instance, whoever holds it. With `shared` false a new, unremembered
    /// instance is made.
    ///
    /// A null `delegate` gives an empty pointer. The delegate is not owned.
    ///
    /// Release: call `disconnect` before dropping the last reference. If the
    /// last reference is dropped on a program thread without it, the link is
    /// shut down and its threads joined first, without callbacks; no callback
    /// runs once that release has returned. If it is dropped inside a
    /// callback, the library's threads end on their own shortly after.
    static std::shared_ptr<Controller> create(const std::string& path, Delegate* delegate, bool shared);

    /// As `create`, except that a controller made here shares the ownership
    /// of `delegate` and keeps it until the controller itself is destroyed:
    /// the delegate then lives as long as anyone holds the controller, a
    /// shared instance included. With `shared` true and a live instance,
    /// `delegate` is neither applied nor kept. When the last reference goes
    /// inside a callback, the delegate is destroyed before that callback
    /// returns: after such a release the callback must not touch its object.
    static std::shared_ptr<Controller> createOwning(const std::string& path, std::shared_ptr<Delegate> delegate,
                                                    bool shared);

    /// Starts connecting; true when accepted (the outcome arrives as
    /// `onConnected` or `onConnectionFailed`), false while a connection
    /// exists or is under way.
    virtual bool connect() = 0;
    /// Shuts an open link down and waits until `onDisconnected` has run; true
    /// when an open link was shut down. While still connecting, the attempts
    /// end at once, `onConnectionFailed(CONNECTION_ERROR)` is reported before
    /// it returns, and the result is false.
    virtual bool disconnect() = 0;
    /// False without sending while the cached service state is STARTED or
    /// when not connected.
    virtual bool startService() = 0;
    /// As above, and false when `config` is not valid.
    virtual bool startService(const ServiceConfig& config) = 0;
    /// False without sending while the cached service state is STOPPED (so on
    /// a fresh link until the daemon reports STARTED) or when not connected.
    virtual bool stopService() = 0;

    // Requests: each takes the next request id (used up even when nothing is
    // sent) and returns it, or 0 when nothing was sent. Ids start at 1 after
    // creation and after every disconnection.
    virtual int32_t grantResources() = 0;
    virtual int32_t revokeResources() = 0;
    virtual int32_t play() = 0;
    virtual int32_t pause() = 0;
    virtual int32_t previous() = 0;
    virtual int32_t next() = 0;
    virtual int32_t stop() = 0;
    /// `position` in milliseconds.
    virtual int32_t seek(int32_t position) = 0;
    /// The daemon checks the range; a non-finite level is not sent (0).
    virtual int32_t setVolumeMute(bool mute, double level) = 0;
    virtual int32_t setShuffle(bool on) = 0;
    /// A number outside the enum is sent as the empty word.
    virtual int32_t setRepeatMode(RepeatMode mode) = 0;

    /// appName of the last "notifySessionState"; empty unless its state was
    /// CASTING or SWITCHING.
    virtual std::string getAppName() = 0;
    /// Media of the last "notifyMediaChanged".
    virtual MediaInfo getMediaInfo() = 0;
    /// State of the last accepted "notifyPlayerStatusChanged".
    virtual PlaybackState getPlaybackState() = 0;
    /// Progress and duration in milliseconds.
    virtual std::pair<uint64_t, uint64_t> getProgress() = 0;

    /// Request id or 0 (a name whose message exceeds the frame limit is not sent).
    virtual int32_t changeFriendlyName(const std::string& name) = 0;
    /// Takes a request id but returns nothing; the daemon answers with
    /// `onInterrupted`.
    virtual void interrupt(bool on) = 0;
    /// Level of the library logger: 2 error, 3 warning, 4 info, 5 debug,
    /// 6 trace, any other number off.
    virtual void setLogLevel(int32_t level) = 0;
};

}  // namespace quarn
