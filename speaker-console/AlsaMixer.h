// The playback volume of one ALSA mixer element, so that the speaker's local
// output follows the volume shown by the terminal controller.
//
// Every access opens the mixer of the card, does one thing and closes it
// again. Volumes are doubles from 0.0 (the element's minimum) to 1.0 (its
// maximum). Failures are `std::runtime_error`s whose text names the failing
// step and ALSA's reason.
//
// Threads: used by the UI thread alone; no locking. `silenceAlsaErrors` is
// called once by `main` before other threads exist.
#pragma once

#include <memory>
#include <string>

// ALSA's handle types (snd_mixer_t, snd_mixer_elem_t).
struct _snd_mixer;
struct _snd_mixer_elem;

namespace velmo {
namespace spkControl {

/// The card whose mixer every access opens: "default" until `main` sets the
/// command-line argument.
extern std::string cardName;

/// Keeps ALSA from printing its own error lines on standard error, which
/// would land in the middle of the screen; the failures still arrive as the
/// texts of the exceptions below.
void silenceAlsaErrors() noexcept;

/// Owner of one ALSA mixer handle; closes it when destroyed. Move-only.
class MixerHandle {
public:
    MixerHandle() = default;
    explicit MixerHandle(_snd_mixer* handle) noexcept : handle_(handle) {}
    _snd_mixer* get() const noexcept { return handle_.get(); }

private:
    struct Closer {
        void operator()(_snd_mixer* handle) const noexcept;
    };
    std::unique_ptr<_snd_mixer, Closer> handle_;
};

/// One open simple mixer and the first of its elements with a playback
/// volume, in the mixer's own element order.
class AlsaMixer {
public:
    /// Opens the mixer of `card` and chooses the element. Throws
    /// `std::runtime_error`: "Could not open mixer: ", "Could not attach to
    /// card: ", "Could not register: ", "Could not load: " with ALSA's text,
    /// or "Could not find any mixer element". A handle opened before the
    /// failing step is closed.
    explicit AlsaMixer(const std::string& card);

    AlsaMixer(const AlsaMixer&) = delete;
    AlsaMixer& operator=(const AlsaMixer&) = delete;

    /// Sets every playback channel to min + (max - min) * volume, truncated
    /// toward zero; `volume` is limited to 0.0..1.0 first (NaN gives 0.0).
    /// Throws "Could not get playback volume range: " or "Could not set
    /// playback volume: " with ALSA's text.
    void set(double volume);

    /// The front-left playback channel as (vol - min) / (max - min); 0.0
    /// when the range is empty (max equal to min). Throws "Could not get
    /// playback volume range: " with ALSA's text, also when reading the
    /// volume fails.
    double get() const;

private:
    MixerHandle handle_;
    _snd_mixer_elem* element_ = nullptr;
};

/// Opens an `AlsaMixer` on `cardName`, sets `volume`, closes it.
void setAlsaVolume(double volume);

/// Opens an `AlsaMixer` on `cardName`, returns its volume, closes it.
double getAlsaVolume();

}  // namespace spkControl
}  // namespace velmo
