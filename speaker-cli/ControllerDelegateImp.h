// The C binding's `Controller::Delegate`: turns each library callback into a
// call of the program's C callback table, converting enums to their numbers,
// bools to 0 or 1 and records to the C records of VelmoSC.h.
//
// Threads: the callbacks run on the library's threads (see Controller.h) and
// call the table's entries on that thread. `detach` may be called from any
// program thread (not inside a callback); once it has returned no entry of
// the table is called any more. The controller owns the object (see
// `Controller::createOwning`), so that a controller that lives on after the
// binding's handle is gone (C++ code holding the shared instance) still
// calls a live object, which then calls nothing. `convertMediaInfo` and
// `repeatModeNumber` may be called from any thread.
#pragma once

#include <cstdlib>
#include <memory>

#include "controller/Controller.h"
#include "speaker-cli/VelmoSC.h"

namespace quarn {
namespace cbinding {

/// Frees what malloc allocated.
struct FreeDeleter {
    void operator()(const char** array) const noexcept { std::free(static_cast<void*>(array)); }
};

/// Owner of a malloc'd artists array until it is handed to the C caller.
using ArtistArray = std::unique_ptr<const char*, FreeDeleter>;

/// Converts `media` into `out`: every string points into `media` (which must
/// outlive the use of `out`), `out.artists` is a new malloc'd array owned by
/// `artists` (empty and NULL without artists). Throws std::bad_alloc when the
/// array cannot be allocated, leaving `out` untouched.
void convertMediaInfo(const MediaInfo& media, velmoSC_MediaInfo& out, ArtistArray& artists);

/// As `convertMediaInfo`, with no artists (count 0, NULL array).
void convertMediaInfoWithoutArtists(const MediaInfo& media, velmoSC_MediaInfo& out) noexcept;

/// The number the C side receives for a repeat mode: 1 ALL, 2 ONE, 0 for
/// anything else.
int repeatModeNumber(RepeatMode mode) noexcept;

class ControllerDelegateImp final : public Controller::Delegate {
public:
    /// `callbacks` must be complete and stay valid until `detach` has
    /// returned; not owned. Throws std::bad_alloc.
    explicit ControllerDelegateImp(const velmoSC_Callbacks* callbacks);
    ~ControllerDelegateImp() override;

    /// Ends the calls of the table: waits until the entries running now have
    /// returned, and makes every later callback do nothing. Not inside a
    /// callback (it would wait for itself).
    void detach() noexcept;

    ControllerDelegateImp(const ControllerDelegateImp&) = delete;
    ControllerDelegateImp& operator=(const ControllerDelegateImp&) = delete;

    void onConnected() noexcept override;
    void onDisconnected(Reason reason) noexcept override;
    void onConnectionFailed(Reason reason) noexcept override;
    void onServiceStateChanged(ServiceState state) noexcept override;
    void onResourcesRequested() noexcept override;
    void onResourcesReleased() noexcept override;
    void onSessionStateChanged(SessionState state, const std::string& appId,
                               const std::string& appName) noexcept override;
    /// When the artists array cannot be allocated, the entry still runs, with
    /// no artists.
    void onMediaChanged(const MediaInfo& media) noexcept override;
    void onAudioFormatUpdated(const AudioFormat& format) noexcept override;
    void onPlayerStatusChanged(PlaybackState state, uint64_t progress) noexcept override;
    void onPlaybackError(int32_t errorCode) noexcept override;
    /// The C entry takes (mute, volume): the opposite order of this call.
    void onVolumeChanged(double level, bool mute) noexcept override;
    void onShuffleChanged(bool shuffle) noexcept override;
    void onRepeatModeChanged(RepeatMode mode) noexcept override;
    void onInterrupted(bool interrupt_on) noexcept override;
    void onRequestResult(int32_t requestId, ResultCode code) noexcept override;

private:
    struct Gate;

    /// Runs `call` with the table unless detached.
    template <typename Call>
    void callTable(Call&& call) noexcept;

    /// The table and its calls in progress. Each callback holds a copy while
    /// it runs: when the program releases the controller's last reference
    /// inside a call of the table, this object goes before the call returns,
    /// the gate not.
    const std::shared_ptr<Gate> gate_;
};

}  // namespace cbinding
}  // namespace quarn
