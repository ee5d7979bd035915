// PCM output of the example player.
//
// A sink opens one output stream and pulls interleaved PCM from its delegate
// on a feed thread of its own.
//
// Threads: `init` and `setDelegate` come from the player's caller thread;
// `open`, `start`, `pause`, `stop` and `close` come from the player's decode
// task, one at a time. The delegate is called only on the sink's feed thread,
// without any sink lock held, from the first `start` after `open` until `stop`
// (or `close`) returns; no call follows the return of `stop`.
#pragma once

#include <cstdint>
#include <memory>

namespace velmo::sink {

class IPcmSink {
public:
    /// Receives the requests for PCM (the player).
    class Delegate {
    public:
        /// Fills `buffer` with up to `frames` interleaved frames and returns
        /// how many it wrote. With `fillSilence` the delegate zeroes the part
        /// it could not serve itself.
        virtual uint64_t onFramesRequested(uint8_t* buffer, uint64_t frames, bool fillSilence) = 0;

        virtual ~Delegate() = default;
    };

    /// Sample types of `open`.
    static constexpr int kSampleS16LE = 0;
    static constexpr int kSampleS32LE = 1;
    static constexpr int kSampleF32LE = 2;
    static constexpr int kSampleS24LE = 3;

    /// `open` results.
    static constexpr int kOk = 0;
    static constexpr int kUnsupportedSampleType = 2;
    static constexpr int kOutputRefused = 3;

    /// Keeps the device name (null or empty: "default"). Returns 0.
    virtual int init(const char* deviceName) = 0;
    /// Opens the output stream: 0, or 2 (unknown sample type), or 3 (the
    /// audio server refused it).
    virtual int open(int sampleRate, int sampleType) = 0;
    /// Stops and closes the stream. Returns 0.
    virtual int close() = 0;
    /// True while a stream exists.
    virtual bool isOpen() = 0;
    /// Starts feeding, or resumes after `pause`: 0; 1 without a stream.
    virtual int start() = 0;
    /// Ends feeding; the stream stays open. Returns 0.
    virtual int stop() = 0;
    /// Stops feeding until the next `start`. Returns 0.
    virtual int pause() = 0;
    /// The delegate (not owned); null forgets it.
    virtual void setDelegate(Delegate* delegate) = 0;

    virtual ~IPcmSink() = default;
};

/// The sink the player uses: a PipeWire playback stream.
std::shared_ptr<IPcmSink> createPcmSink();

}  // namespace velmo::sink
