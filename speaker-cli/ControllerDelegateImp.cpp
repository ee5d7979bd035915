#include "speaker-cli/ControllerDelegateImp.h"

#include <new>

namespace quarn {
namespace cbinding {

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
