// The contract between the playback engines and a media player.
//
// Header only: a player implementation links this and nothing else of
// playback. Everything here lives in namespace `quarn`.
//
// Threads:
//  - The engine calls the `IMediaPlayer` operations one at a time (it
//    serialises them under a lock of its own); `init` and `deinit` come from
//    the playback service's life cycle, never while an engine call runs.
//  - The player makes its `Delegate` calls from any of its threads, and may
//    make them synchronously on the thread of the operation that caused them
//    (for example `prepare` reporting PAUSED). It must not hold a lock of its
//    own that an `IMediaPlayer` operation waits for while it calls the
//    delegate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

/// Result of player and engine operations (scoped: the names are short).
enum class status_t : int32_t {
    kSuccess = 0,       ///< done or accepted
    kError = 1,         ///< refused or failed; also a stale sequence number or an unsupported operation
    kInvalidState = 2,  ///< the player's state does not allow the operation
};

/// The player's own state. On the wire only as the texts "IDLE", "PLAYING",
/// "PAUSED", "BUFFERING". Scoped: other enums of the namespace use the same
/// value names.
enum class PlayerState : int32_t {
    IDLE = 0,
    PLAYING = 1,
    PAUSED = 2,
    BUFFERING = 3,
};

/// One picture of an item ("images"."low" / "medium" / "high").
struct MetadataImage {
    std::string url;
    int32_t width = 0;
    int32_t height = 0;
};

/// What the app tells about an item ("metadata").
struct Metadata {
    std::string title;
    std::vector<std::string> artists;
    std::string albumTitle;
    int64_t duration = 0;  ///< ms
    MetadataImage low;
    MetadataImage medium;
    MetadataImage high;
};

/// The record a player is prepared with. A record with an empty `url` means
/// no media (withdraws a next item; reported with IDLE after a stop).
struct MediaInfo {
    uint32_t mediaFormat = 0;  ///< format class of the stream; 0 unknown
    uint32_t audioCodec = 0;   ///< 0 unknown, LPCM 1, MP3 2, AAC 3, FLAC 4, HE_AAC 5, VORBIS 6, MPEG_H 7, ATMOS 8
    uint32_t streamType = 0;
    std::string url;  ///< the stream URL the player opens
    std::string keyId;
    /// JSON text describing the stream; the playback service reports a
    /// non-empty text to the apps as the media's "customData".
    std::string streamInfo;
    bool audioNormalization = false;
    double albumReplayGain = 0.0;
    double albumPeakAmplitude = 0.0;
    Metadata metadata;
};

/// The format of the opened stream; forwarded unchanged to the controller
/// (the first field under the key "mediaformat").
struct AudioFormat {
    int32_t mediaFormat = 0;
    int32_t audioCodec = 0;
    int32_t streamType = 0;
    int32_t audioChannels = 0;
    int32_t audioBitPerSample = 0;
    int32_t audioSamplingRate = 0;
    int32_t audioBitrate = 0;
};

/// An error of the player. A player with nothing to say passes it zeroed.
struct PlaybackError {
    int32_t status = 0;    ///< error class 0 to 10
    int32_t httpCode = 0;  ///< HTTP status of a failed stream request; 0 when none
    std::string httpMessage;
};

class IMediaPlayer {
public:
    /// The callbacks of a player, implemented by the playback engines.
    /// Reports come in the order of the player's changes; no call is made
    /// while no delegate is set, and after `removeDelegate` returns none
    /// starts.
    class Delegate {
    public:
        /// The player's state changed; `media` is the record it works on.
        virtual void onStatusUpdated(const PlayerState& state, const MediaInfo& media) = 0;
        /// Position and duration in ms; duration -1 while it is unknown.
        virtual void onProgressUpdated(int64_t position, int64_t duration) = 0;
        virtual void onAudioFormatUpdated(const AudioFormat& format) = 0;
        /// The current item ended; `nextStarted` is true when the player went
        /// on to the item given with `prepareNext` without a stop.
        virtual void onPlaybackCompleted(bool nextStarted) = 0;
        virtual void onPlayerError(const PlaybackError& error) = 0;
        /// The player wants the next item now, to prepare it in time.
        virtual void onRequestNextMedia() = 0;
        virtual ~Delegate() = default;
    };

    virtual ~IMediaPlayer() = default;

    /// Sets up audio output.
    virtual status_t init() = 0;
    /// Stops and releases everything.
    virtual status_t deinit() = 0;
    /// Keeps `delegate` as the only callback target (not owned).
    virtual status_t setDelegate(Delegate* delegate) = 0;
    virtual status_t removeDelegate() = 0;
    /// Opens the item and gets ready to play it, reporting through the delegate.
    virtual status_t prepare(const MediaInfo& media) = 0;
    /// The item to play after the current one; an empty url withdraws it.
    virtual status_t prepareNext(const MediaInfo& media) = 0;
    virtual status_t play() = 0;
    virtual status_t pause() = 0;
    virtual status_t stop() = 0;
    virtual status_t seekTo(uint64_t positionMs) = 0;
    virtual status_t getPlayerState(PlayerState& state) = 0;
    /// Another audio source takes the speaker (true) or gives it back (false);
    /// `kError` when the player has no such feature.
    virtual status_t interrupt(bool on) = 0;
};

}  // namespace quarn
