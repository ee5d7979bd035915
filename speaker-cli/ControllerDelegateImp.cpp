/*
 * Forwards each library callback to the program's C callback table, converting values on the way.
 * Every callback goes through `callTable`, which reads the table and counts the call under the
 * gate's mutex, runs the entry unlocked, then counts down and wakes `detach`. `detach` clears the
 * table and waits for that count to reach zero, so no entry starts or runs after it returns. Media
 * records borrow their strings from the library's `MediaInfo`, and the artists array lives only
 * for the callback that built it.
 */
#include "speaker-cli/ControllerDelegateImp.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace quarn {
namespace cbinding {

// The C enums carry the library's numbers, so enums cross as plain casts.
#define SAME_NUMBER(type, value) \
    static_assert(static_cast<int>(type::value) == velmoSC_##type##_##value, #type "::" #value)
// A renumbered enum on either side fails to compile here instead of silently sending a wrong
// number through the plain casts below.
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

// `url` borrows the buffer of `image.url`, so the result is valid only while `image` lives
// unchanged.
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

// Sets every named field with no artists, so it serves both as the base of `convertMediaInfo` and
// as the fallback when the artists array cannot be allocated.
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

// Builds the array in a local owner so a failed malloc throws before `out` or `artists` is
// touched. With two artists it mallocs 2 * sizeof(const char*) bytes, pointing at
// `media.artists[0]` and `[1]`; with none the pointer stays null and the count is 0. Moving into
// `artists` frees whatever that owner held before.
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

// A switch rather than a cast, so any value outside ALL and ONE reaches the C side as OFF.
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

struct ControllerDelegateImp::Gate {
    explicit Gate(const velmoSC_Callbacks* callbacks) noexcept : table(callbacks) {}

    std::mutex mutex;
    std::condition_variable idle;    ///< signalled when a call of the table ends
    const velmoSC_Callbacks* table;  ///< null once detached
    int calls = 0;                   ///< calls of the table in progress
};

ControllerDelegateImp::ControllerDelegateImp(const velmoSC_Callbacks* callbacks)
    : gate_(std::make_shared<Gate>(callbacks)) {}

// The table belongs to the program: nothing to release.
ControllerDelegateImp::~ControllerDelegateImp() = default;

// Clearing the table first stops new calls from starting; `wait` releases the mutex while blocked
// and rechecks the count, returning at once if no call is running. Inside a callback its own call
// is counted, so it would never return.
void ControllerDelegateImp::detach() noexcept {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    gate_->table = nullptr;
    gate_->idle.wait(lock, [&] { return gate_->calls == 0; });
}

template <typename Call>
void ControllerDelegateImp::callTable(Call&& call) noexcept {
    // The local copy keeps the gate alive if this object is destroyed during `call`; after the
    // call only `gate` is used, never `gate_` or `this`.
    const std::shared_ptr<Gate> gate = gate_;
    const velmoSC_Callbacks* table = nullptr;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        table = gate->table;
        if (table == nullptr) {
            return;
        }
        ++gate->calls;
    }
    // Runs without the lock, so a slow entry blocks neither other callbacks nor the check in
    // `detach`, which waits on the count instead.
    call(*table);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        --gate->calls;
    }
    // Notifies after unlocking; `detach` rechecks the count itself, so waking every waiter is
    // harmless.
    gate->idle.notify_all();
}

void ControllerDelegateImp::onConnected() noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onConnected(); });
}

void ControllerDelegateImp::onDisconnected(Reason reason) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onDisconnected(static_cast<int>(reason)); });
}

void ControllerDelegateImp::onConnectionFailed(Reason reason) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onConnectionFailed(static_cast<int>(reason)); });
}

void ControllerDelegateImp::onServiceStateChanged(ServiceState state) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onServiceStateChanged(static_cast<int>(state)); });
}

void ControllerDelegateImp::onResourcesRequested() noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onResourcesRequested(); });
}

void ControllerDelegateImp::onResourcesReleased() noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onResourcesReleased(); });
}

void ControllerDelegateImp::onSessionStateChanged(SessionState state, const std::string& appId,
                                                  const std::string& appName) noexcept {
    callTable([&](const velmoSC_Callbacks& table) {
        table.onSessionStateChanged(static_cast<int>(state), appId.c_str(), appName.c_str());
    });
}

void ControllerDelegateImp::onMediaChanged(const MediaInfo& media) noexcept {
    // Value-initialised so any field the converters do not set reaches the program as zero.
    velmoSC_MediaInfo record{};
    ArtistArray artists;
    try {
        // On `bad_alloc` the record is still untouched, and the catch fills it again without
        // artists.
        convertMediaInfo(media, record, artists);
    } catch (const std::bad_alloc&) {
        // The rest of the record still reaches the program.
        convertMediaInfoWithoutArtists(media, record);
    }
    // `record` and `artists` end when this method returns, so the pointers the entry receives are
    // valid only during its call.
    callTable([&](const velmoSC_Callbacks& table) { table.onMediaChanged(&record); });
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
    callTable([&](const velmoSC_Callbacks& table) { table.onAudioFormatUpdated(&record); });
}

void ControllerDelegateImp::onPlayerStatusChanged(PlaybackState state, uint64_t progress) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onPlayerStatusChanged(static_cast<int>(state), progress); });
}

void ControllerDelegateImp::onPlaybackError(int32_t errorCode) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onPlaybackError(errorCode); });
}

void ControllerDelegateImp::onVolumeChanged(double level, bool mute) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onVolumeChanged(flag(mute), level); });
}

void ControllerDelegateImp::onShuffleChanged(bool shuffle) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onShuffleChanged(flag(shuffle)); });
}

void ControllerDelegateImp::onRepeatModeChanged(RepeatMode mode) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onRepeatModeChanged(repeatModeNumber(mode)); });
}

void ControllerDelegateImp::onInterrupted(bool interrupt_on) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onInterrupted(flag(interrupt_on)); });
}

void ControllerDelegateImp::onRequestResult(int32_t requestId, ResultCode code) noexcept {
    callTable([&](const velmoSC_Callbacks& table) { table.onRequestResult(requestId, static_cast<int>(code)); });
}

}  // namespace cbinding
}  // namespace quarn
