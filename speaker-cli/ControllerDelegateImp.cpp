#include "speaker-cli/ControllerDelegateImp.h"

#include <new>

namespace quarn {
namespace cbinding {

// The C enums carry the library's numbers, so enums cross as plain casts.
#define SAME_NUMBER(type, value) \
    static_assert(static_cast<int>(type::value) == velmoSC_##type##_##value, #type "::" #value)
SAME_NUMBER(ConnectionState, DISCONNECTED);
SAME_NUMBER(ConnectionState, CONNECTING);
SAME_NUMBER(ConnectionState, CONNECTED);
SAME_NUMBER(ConnectionState, DISCONNECTING);
SAME_NUMBER(SessionState, IDLE);
SAME_NUMBER(SessionState, STARTING);
SAME_NUMBER(SessionState, CASTING);
SAME_NUMBER(SessionState, SWITCHING);
SAME_NUMBER(SessionState, CANCELING);
SAME_NUMBER(PlaybackState, IDLE);
SAME_NUMBER(PlaybackState, BUFFERING);
SAME_NUMBER(PlaybackState, PLAYING);
SAME_NUMBER(PlaybackState, PAUSED);
SAME_NUMBER(Reason, NO_ERROR);
SAME_NUMBER(Reason, CONNECTION_ERROR);
SAME_NUMBER(Reason, DISCONNECTED);
SAME_NUMBER(Reason, RECEIVE_ERROR);
SAME_NUMBER(Reason, SERVICE_FINISH);
SAME_NUMBER(ServiceState, STOPPED);
SAME_NUMBER(ServiceState, STARTED);
SAME_NUMBER(ResultCode, SUCCESS);
SAME_NUMBER(ResultCode, REPLACED);
SAME_NUMBER(ResultCode, CANCELED);
SAME_NUMBER(ResultCode, ILLEGAL_STATE);
SAME_NUMBER(ResultCode, INVALID_REQUEST);
SAME_NUMBER(ResultCode, INTERNAL_ERROR);
SAME_NUMBER(RepeatMode, OFF);
SAME_NUMBER(RepeatMode, ALL);
SAME_NUMBER(RepeatMode, ONE);
SAME_NUMBER(AudioCodec, LPCM);
SAME_NUMBER(AudioCodec, MP3);
SAME_NUMBER(AudioCodec, AAC);
SAME_NUMBER(AudioCodec, FLAC);
SAME_NUMBER(AudioCodec, VORBIS);
SAME_NUMBER(AudioCodec, MPEG_H);
SAME_NUMBER(AudioCodec, ATMOS);
#undef SAME_NUMBER

namespace {

velmoSC_Image convertImage(const Image& image) noexcept {
    velmoSC_Image out;
    out.url = image.url.c_str();
    out.width = image.width;
    out.height = image.height;
    return out;
}

int flag(bool value) noexcept {
    return value ? 1 : 0;
}

}  // namespace

void convertMediaInfoWithoutArtists(const MediaInfo& media, velmoSC_MediaInfo& out) noexcept {
    out.title = media.title.c_str();
    out.artistCount = 0;
    out.artists = nullptr;
    out.albumTitle = media.albumTitle.c_str();
    out.duration = media.duration;
    out.images.low = convertImage(media.images.low);
    out.images.medium = convertImage(media.images.medium);
    out.images.high = convertImage(media.images.high);
}

void convertMediaInfo(const MediaInfo& media, velmoSC_MediaInfo& out, ArtistArray& artists) {
    ArtistArray array;
    if (!media.artists.empty()) {
        array.reset(static_cast<const char**>(std::malloc(media.artists.size() * sizeof(const char*))));
        if (!array) {
            throw std::bad_alloc();
        }
        for (std::size_t i = 0; i < media.artists.size(); ++i) {
            array.get()[i] = media.artists[i].c_str();
        }
    }
    convertMediaInfoWithoutArtists(media, out);
    out.artistCount = media.artists.size();
    out.artists = array.get();
    artists = std::move(array);
}

int repeatModeNumber(RepeatMode mode) noexcept {
    switch (mode) {
        case RepeatMode::ALL:
            return velmoSC_RepeatMode_ALL;
        case RepeatMode::ONE:
            return velmoSC_RepeatMode_ONE;
        default:
            return velmoSC_RepeatMode_OFF;
    }
}

ControllerDelegateImp::ControllerDelegateImp(const velmoSC_Callbacks* callbacks) noexcept : callbacks_(callbacks) {}

// The table belongs to the program: nothing to release.
ControllerDelegateImp::~ControllerDelegateImp() = default;

void ControllerDelegateImp::onConnected() noexcept {
    callbacks_->onConnected();
}

void ControllerDelegateImp::onDisconnected(Reason reason) noexcept {
    callbacks_->onDisconnected(static_cast<int>(reason));
}

void ControllerDelegateImp::onConnectionFailed(Reason reason) noexcept {
    callbacks_->onConnectionFailed(static_cast<int>(reason));
}

void ControllerDelegateImp::onServiceStateChanged(ServiceState state) noexcept {
    callbacks_->onServiceStateChanged(static_cast<int>(state));
}

void ControllerDelegateImp::onResourcesRequested() noexcept {
    callbacks_->onResourcesRequested();
}

void ControllerDelegateImp::onResourcesReleased() noexcept {
    callbacks_->onResourcesReleased();
}

void ControllerDelegateImp::onSessionStateChanged(SessionState state, const std::string& appId,
                                                  const std::string& appName) noexcept {
    callbacks_->onSessionStateChanged(static_cast<int>(state), appId.c_str(), appName.c_str());
}

void ControllerDelegateImp::onMediaChanged(const MediaInfo& media) noexcept {
    velmoSC_MediaInfo record{};
    ArtistArray artists;
    try {
        convertMediaInfo(media, record, artists);
    } catch (const std::bad_alloc&) {
        // The rest of the record still reaches the program.
        convertMediaInfoWithoutArtists(media, record);
    }
    callbacks_->onMediaChanged(&record);
}

void ControllerDelegateImp::onAudioFormatUpdated(const AudioFormat& format) noexcept {
    velmoSC_AudioFormat record;
    record.mediaformat = format.mediaformat;
    record.audioCodec = format.audioCodec;
    record.streamType = format.streamType;
    record.audioChannels = format.audioChannels;
    record.audioBitPerSample = format.audioBitPerSample;
    record.audioSamplingRate = format.audioSamplingRate;
    record.audioBitrate = format.audioBitrate;
    callbacks_->onAudioFormatUpdated(&record);
}

void ControllerDelegateImp::onPlayerStatusChanged(PlaybackState state, uint64_t progress) noexcept {
    callbacks_->onPlayerStatusChanged(static_cast<int>(state), progress);
}

void ControllerDelegateImp::onPlaybackError(int32_t errorCode) noexcept {
    callbacks_->onPlaybackError(errorCode);
}

void ControllerDelegateImp::onVolumeChanged(double level, bool mute) noexcept {
    callbacks_->onVolumeChanged(flag(mute), level);
}

void ControllerDelegateImp::onShuffleChanged(bool shuffle) noexcept {
    callbacks_->onShuffleChanged(flag(shuffle));
}

void ControllerDelegateImp::onRepeatModeChanged(RepeatMode mode) noexcept {
    callbacks_->onRepeatModeChanged(repeatModeNumber(mode));
}

void ControllerDelegateImp::onInterrupted(bool interrupt_on) noexcept {
    callbacks_->onInterrupted(flag(interrupt_on));
}

void ControllerDelegateImp::onRequestResult(int32_t requestId, ResultCode code) noexcept {
    callbacks_->onRequestResult(requestId, static_cast<int>(code));
}

}  // namespace cbinding
}  // namespace quarn
