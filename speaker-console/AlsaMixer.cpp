/*
 * Opens an ALSA simple mixer on one card, picks the first element that has a playback volume, and
 * maps that element's raw volume range to 0.0..1.0. The constructor runs open, attach, register
 * and load in that order, and `fail` turns any negative return into a `runtime_error`. `set` and
 * `get` read the element's range again on every call. `setAlsaVolume` and `getAlsaVolume` build a
 * fresh `AlsaMixer` on `cardName` for each call, so the handle is closed again before they return.
 */
#include "speaker-console/AlsaMixer.h"

#include <alsa/asoundlib.h>

#include <stdexcept>

#include "speaker-console/TextFunctions.h"

namespace velmo {
namespace spkControl {

std::string cardName = "default";

namespace {

// Drops ALSA's own error lines; the failing call's return value carries the
// reason to the caller.
void ignoreAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/,
                     ...) {}

// The message is the step's prefix followed by ALSA's text for the negative code, for example
// "Could not load: " followed by `snd_strerror(result)`.
[[noreturn]] void fail(const char* step, int code) {
    throw std::runtime_error(std::string(step) + snd_strerror(code));
}

// Both `set` and `get` need the range, because a raw volume only means something relative to this
// element's min and max.
void playbackRange(snd_mixer_elem_t* element, long& min, long& max) {
    const int result = snd_mixer_selem_get_playback_volume_range(element, &min, &max);
    if (result < 0) {
        fail("Could not get playback volume range: ", result);
    }
}

}  // namespace

void silenceAlsaErrors() noexcept {
    snd_lib_error_set_handler(&ignoreAlsaError);
}

void MixerHandle::Closer::operator()(_snd_mixer* handle) const noexcept {
    snd_mixer_close(handle);
}

AlsaMixer::AlsaMixer(const std::string& card) {
    snd_mixer_t* opened = nullptr;
    int result = snd_mixer_open(&opened, 0);
    if (result < 0) {
        fail("Could not open mixer: ", result);
    }
    // The handle goes into its owner straight after opening, so a throw from any later step
    // destroys `handle_` and closes the mixer through `Closer`.
    handle_ = MixerHandle(opened);
    result = snd_mixer_attach(opened, card.c_str());
    if (result < 0) {
        fail("Could not attach to card: ", result);
    }
    result = snd_mixer_selem_register(opened, nullptr, nullptr);
    if (result < 0) {
        fail("Could not register: ", result);
    }
    result = snd_mixer_load(opened);
    if (result < 0) {
        fail("Could not load: ", result);
    }
    // The search follows ALSA's enumeration order, so the first element with a playback volume
    // wins, even when later elements also have one.
    for (snd_mixer_elem_t* element = snd_mixer_first_elem(opened); element != nullptr;
         element = snd_mixer_elem_next(element)) {
        if (snd_mixer_selem_has_playback_volume(element) != 0) {
            element_ = element;
            return;
        }
    }
    throw std::runtime_error("Could not find any mixer element");
}

void AlsaMixer::set(double volume) {
    long min = 0;
    long max = 0;
    playbackRange(element_, min, max);
    // With min 0, max 255 and volume 0.5, 255 * 0.5 = 127.5 truncates to 127; volume 1.0 gives
    // exactly 255.
    const long value = min + static_cast<long>(static_cast<double>(max - min) * clampVolume(volume));
    const int result = snd_mixer_selem_set_playback_volume_all(element_, value);
    if (result < 0) {
        fail("Could not set playback volume: ", result);
    }
}

double AlsaMixer::get() const {
    long min = 0;
    long max = 0;
    playbackRange(element_, min, max);
    long volume = 0;
    // Only the front-left channel is read, so `get` reports that channel even when other channels
    // hold different values.
    const int result = snd_mixer_selem_get_playback_volume(element_, SND_MIXER_SCHN_FRONT_LEFT, &volume);
    if (result < 0) {
        fail("Could not get playback volume range: ", result);
    }
    if (max == min) {
        return 0.0;
    }
    // With min 0, max 255 and raw 127, the result is 127 / 255 ≈ 0.498, so `set(0.5)` followed by
    // `get()` comes back slightly under 0.5 because of the truncation in `set`.
    return static_cast<double>(volume - min) / static_cast<double>(max - min);
}

void setAlsaVolume(double volume) {
    // A new mixer is opened and closed on every call, so a card change through `cardName` takes
    // effect on the next call.
    AlsaMixer mixer(cardName);
    mixer.set(volume);
}

double getAlsaVolume() {
    AlsaMixer mixer(cardName);
    return mixer.get();
}

}  // namespace spkControl
}  // namespace velmo
