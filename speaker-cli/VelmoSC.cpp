// The C binding over `Controller`. Every function catches at its edge: a
// C++ exception becomes a line on standard error and the failure value.
#include "speaker-cli/VelmoSC.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "controller/Controller.h"
#include "speaker-cli/ControllerDelegateImp.h"

using quarn::Controller;
using quarn::cbinding::ArtistArray;
using quarn::cbinding::ControllerDelegateImp;

/// One handle. The delegate is shared with the controller, which keeps it
/// until the controller itself is gone (see `velmoSC_destroy`).
struct velmoSC_Handle {
    std::shared_ptr<ControllerDelegateImp> delegate;
    std::shared_ptr<Controller> controller;
    bool shared = false;

    /// The texts handed out by `velmoSC_getAppName` and
    /// `velmoSC_getMediaInfo`: copies of the library's cache that only the
    /// next call of the same getter on this handle replaces.
    std::mutex copies_mutex;
    std::string app_name;
    quarn::MediaInfo media;
};

namespace {

constexpr int kFailure = -1;

// Handles made with `shared` set that are alive: at most one, so that no
// handle uses a shared controller that reports to another handle's table.
std::mutex shared_mutex;
int shared_handles = 0;

bool complete(const velmoSC_Callbacks& table) noexcept {
    return table.onConnected != nullptr && table.onDisconnected != nullptr && table.onConnectionFailed != nullptr &&
           table.onServiceStateChanged != nullptr && table.onResourcesRequested != nullptr &&
           table.onResourcesReleased != nullptr && table.onSessionStateChanged != nullptr &&
           table.onMediaChanged != nullptr && table.onAudioFormatUpdated != nullptr &&
           table.onPlayerStatusChanged != nullptr && table.onPlaybackError != nullptr &&
           table.onVolumeChanged != nullptr && table.onShuffleChanged != nullptr &&
           table.onRepeatModeChanged != nullptr && table.onInterrupted != nullptr && table.onRequestResult != nullptr;
}

/// Runs `operation` on the handle's controller inside the binding's handler:
/// its result, or `failure` for a missing handle (silently) or an exception
/// (reported on standard error).
template <typename Result, typename Operation>
Result guarded(velmoSC_Handle* handle, Result failure, Operation&& operation) noexcept {
    if (handle == nullptr || !handle->controller) {
        return failure;
    }
    try {
        return operation(*handle->controller);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Exception caught: %s\n", error.what());
    } catch (...) {
        std::fputs("Unknown exception caught.\n", stderr);
    }
    return failure;
}

template <typename Operation>
int guarded(velmoSC_Handle* handle, Operation&& operation) noexcept {
    return guarded(handle, kFailure, std::forward<Operation>(operation));
}

/// A request: its id goes to *requestId, and the result is 0 whether or not
/// the library sent it.
template <typename Operation>
int request(velmoSC_Handle* handle, int* requestId, Operation&& operation) noexcept {
    if (requestId == nullptr) {
        return kFailure;
    }
    return guarded(handle, [&](Controller& controller) {
        *requestId = operation(controller);
        return 0;
    });
}

int status(bool accepted) noexcept {
    return accepted ? 0 : kFailure;
}

/// The configuration record as the library takes it; both names must be set.
quarn::ServiceConfig toServiceConfig(const velmoSC_Config& config) {
    quarn::ServiceConfig converted;
    converted.model_name_ = config.modelName;
    converted.friendly_name_ = config.friendlyName;
    converted.volume = config.volume;
    converted.mute = config.mute != 0;
    return converted;
}

bool namesSet(const velmoSC_Config& config) noexcept {
    return config.modelName != nullptr && config.friendlyName != nullptr;
}

quarn::RepeatMode toRepeatMode(int mode) noexcept {
    switch (mode) {
        case velmoSC_RepeatMode_ALL:
            return quarn::RepeatMode::ALL;
        case velmoSC_RepeatMode_ONE:
            return quarn::RepeatMode::ONE;
        default:
            return quarn::RepeatMode::OFF;
    }
}

}  // namespace

// ---- life cycle ------------------------------------------------------------

velmoSC_Handle* velmoSC_create(const char* socketPath, const velmoSC_Callbacks* callbacks, int shared) noexcept {
    if (callbacks == nullptr || socketPath == nullptr || !complete(*callbacks)) {
        return nullptr;
    }
    try {
        auto handle = std::make_unique<velmoSC_Handle>();
        handle->delegate = std::make_shared<ControllerDelegateImp>(callbacks);
        if (shared != 0) {
            std::lock_guard<std::mutex> lock(shared_mutex);
            if (shared_handles > 0) {
                return nullptr;
            }
            handle->controller = Controller::createOwning(socketPath, handle->delegate, true);
            if (!handle->controller) {
                return nullptr;
            }
            handle->shared = true;
            ++shared_handles;
        } else {
            handle->controller = Controller::createOwning(socketPath, handle->delegate, false);
            if (!handle->controller) {
                return nullptr;
            }
        }
        return handle.release();
    } catch (...) {
        // Whatever was made has been released by the owners above.
        return nullptr;
    }
}

void velmoSC_destroy(velmoSC_Handle* handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    std::unique_ptr<velmoSC_Handle> owned(handle);
    const bool shared = owned->shared;
    // The table is not called from here on, also when C++ code still holds
    // the shared controller: the delegate stays with that controller, calling
    // nothing, until it is gone.
    owned->delegate->detach();
    // With the last reference the library disconnects and joins its threads
    // (inside a callback it lets them end) and releases the delegate.
    owned->controller.reset();
    owned.reset();
    if (shared) {
        try {
            std::lock_guard<std::mutex> lock(shared_mutex);
            --shared_handles;
        } catch (...) {
            // A failing mutex leaves the count up: no further shared handle.
        }
    }
}

int velmoSC_validateConfig(const velmoSC_Config* config) noexcept {
    if (config == nullptr || !namesSet(*config)) {
        return kFailure;
    }
    try {
        return status(toServiceConfig(*config).isValid());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Exception caught: %s\n", error.what());
    } catch (...) {
        std::fputs("Unknown exception caught.\n", stderr);
    }
    return kFailure;
}

// ---- link and service ------------------------------------------------------

int velmoSC_connect(velmoSC_Handle* handle) noexcept {
    return guarded(handle, [](Controller& controller) { return status(controller.connect()); });
}

int velmoSC_disconnect(velmoSC_Handle* handle) noexcept {
    return guarded(handle, [](Controller& controller) { return status(controller.disconnect()); });
}

int velmoSC_startService(velmoSC_Handle* handle, const velmoSC_Config* config) noexcept {
    if (config != nullptr && !namesSet(*config)) {
        return kFailure;
    }
    return guarded(handle, [config](Controller& controller) {
        if (config == nullptr) {
            return status(controller.startService());
        }
        return status(controller.startService(toServiceConfig(*config)));
    });
}

int velmoSC_stopService(velmoSC_Handle* handle) noexcept {
    return guarded(handle, [](Controller& controller) { return status(controller.stopService()); });
}

// ---- requests --------------------------------------------------------------

int velmoSC_grantResources(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.grantResources(); });
}

int velmoSC_revokeResources(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.revokeResources(); });
}

int velmoSC_play(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.play(); });
}

int velmoSC_pause(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.pause(); });
}

int velmoSC_previous(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.previous(); });
}

int velmoSC_next(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.next(); });
}

int velmoSC_stop(velmoSC_Handle* handle, int* requestId) noexcept {
    return request(handle, requestId, [](Controller& controller) { return controller.stop(); });
}

int velmoSC_setVolumeMute(velmoSC_Handle* handle, int* requestId, int mute, double volume) noexcept {
    return request(handle, requestId,
                   [&](Controller& controller) { return controller.setVolumeMute(mute != 0, volume); });
}

int velmoSC_seek(velmoSC_Handle* handle, int* requestId, uint64_t position) noexcept {
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    const auto sent = static_cast<int32_t>(position > kLargest ? kLargest : position);
    return request(handle, requestId, [sent](Controller& controller) { return controller.seek(sent); });
}

int velmoSC_setShuffle(velmoSC_Handle* handle, int* requestId, int shuffle) noexcept {
    return request(handle, requestId, [&](Controller& controller) { return controller.setShuffle(shuffle != 0); });
}

int velmoSC_setRepeatMode(velmoSC_Handle* handle, int* requestId, int mode) noexcept {
    return request(handle, requestId,
                   [&](Controller& controller) { return controller.setRepeatMode(toRepeatMode(mode)); });
}

int velmoSC_changeFriendlyName(velmoSC_Handle* handle, int* requestId, const char* name) noexcept {
    return request(handle, requestId, [name](Controller& controller) {
        if (name == nullptr) {
            // Reported as the string library would for a null text.
            throw std::logic_error("basic_string: construction from null is not valid");
        }
        return controller.changeFriendlyName(name);
    });
}

int velmoSC_interrupt(velmoSC_Handle* handle, int on) noexcept {
    return guarded(handle, [on](Controller& controller) {
        controller.interrupt(on != 0);
        return 0;
    });
}

int velmoSC_setLogLevel(velmoSC_Handle* handle, int level) noexcept {
    return guarded(handle, [level](Controller& controller) {
        controller.setLogLevel(level);
        return 0;
    });
}

// ---- what the daemon last reported -----------------------------------------

const char* velmoSC_getAppName(velmoSC_Handle* handle) noexcept {
    return guarded(handle, static_cast<const char*>(nullptr), [handle](Controller& controller) {
        std::string name = controller.getAppName();
        std::lock_guard<std::mutex> lock(handle->copies_mutex);
        handle->app_name = std::move(name);
        return handle->app_name.c_str();
    });
}

int velmoSC_getMediaInfo(velmoSC_Handle* handle, velmoSC_MediaInfo* out) noexcept {
    if (out == nullptr) {
        return kFailure;
    }
    return guarded(handle, [handle, out](Controller& controller) {
        quarn::MediaInfo media = controller.getMediaInfo();
        std::lock_guard<std::mutex> lock(handle->copies_mutex);
        handle->media = std::move(media);
        velmoSC_MediaInfo record{};
        ArtistArray artists;
        quarn::cbinding::convertMediaInfo(handle->media, record, artists);
        *out = record;
        static_cast<void>(artists.release());  // the caller frees it
        return 0;
    });
}

int velmoSC_getPlaybackState(velmoSC_Handle* handle, int* state) noexcept {
    if (state == nullptr) {
        return kFailure;
    }
    return guarded(handle, [state](Controller& controller) {
        *state = static_cast<int>(controller.getPlaybackState());
        return 0;
    });
}

int velmoSC_getProgress(velmoSC_Handle* handle, uint64_t out[2]) noexcept {
    if (out == nullptr) {
        return kFailure;
    }
    return guarded(handle, [out](Controller& controller) {
        const std::pair<uint64_t, uint64_t> progress = controller.getProgress();
        out[0] = progress.first;
        out[1] = progress.second;
        return 0;
    });
}
