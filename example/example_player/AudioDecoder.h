// The example player's view of its decoder: demuxing, decoding and
// conversion of one stream URL to interleaved signed 16-bit stereo PCM.
//
// The implementation (`FFmpegDecode`) lives in a loadable module of its own,
// so that only a process that plays something maps the decoding libraries.
// This header names none of them. The module exports one C function,
// `kAudioDecoderFactory`, of type `AudioDecoderFactory`.
//
// Threads: one thread at a time uses a decoder (the player's decode task);
// `open` and `read` may block on the network until the abort flag given to
// `open` is set, which any thread may do. Log lines come through the host's
// `log` on the thread of the call that causes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

/// What the host gives a new decoder.
struct AudioDecoderHost {
    /// Levels of `log`.
    static constexpr int kError = 2;
    static constexpr int kWarning = 3;
    static constexpr int kInfo = 4;
    static constexpr int kDebug = 5;
    /// Writes one log line (no line end). Called on the decoding thread; must
    /// not throw.
    void (*log)(int level, const char* text) noexcept = nullptr;
};

/// How `open` reaches the stream.
struct AudioDecoderOptions {
    /// Protocols the demuxer may use, also for redirects and nested inputs.
    std::string protocolWhitelist = "http,https,tcp,tls";
    /// TLS: verify the server's certificate and name.
    bool tlsVerify = true;
    /// TLS: trusted CA certificates (PEM); empty: the system's trust store.
    std::string caFile;
    /// A network read or write that stays blocked this long fails.
    int64_t readTimeoutMs = 10000;
    /// Set by another thread: the blocking call in progress gives up.
    const std::atomic<bool>* abort = nullptr;
};

/// The opened stream's format as the container tells it.
struct AudioStreamInfo {
    int32_t codec = 0;  ///< 0 other, 2 MP3, 3 AAC, 4 FLAC
    int32_t channels = 0;
    int32_t sampleRate = 0;  ///< also the rate of the PCM that `read` delivers
    int64_t bitRate = 0;
};

class IAudioDecoder {
public:
    /// Results of `read` besides 0 and negative errors.
    static constexpr int kEndOfStream = 1;
    /// Bytes of one delivered PCM frame: two channels of 16 bits.
    static constexpr uint32_t kFrameBytes = 4;

    /// Opens `url`: reads the container and its stream information and opens
    /// the decoder of the first stream, which must be audio. 0 or a negative
    /// error; a failed open leaves the decoder closed. The decoder must be
    /// closed before.
    virtual int open(const std::string& url, const AudioDecoderOptions& options) = 0;
    virtual bool isOpen() const = 0;
    /// Decodes the next frame of the first stream and replaces `pcm` with it
    /// as interleaved signed 16-bit stereo at `AudioStreamInfo::sampleRate`:
    /// 0 with a block (possibly empty), `kEndOfStream` once the decoder has
    /// given out everything, or a negative error. `positionMs` is the time of
    /// the block's first frame counted from the stream's start.
    virtual int read(std::vector<uint8_t>& pcm, int64_t& positionMs) = 0;
    /// Moves to `positionMs` from the stream's start; a failed seek changes
    /// nothing.
    virtual void seek(int64_t positionMs) = 0;
    virtual void close() noexcept = 0;
    /// False when not open.
    virtual bool streamInfo(AudioStreamInfo& info) const = 0;
    /// ms; -1 when unknown or not open.
    virtual int64_t durationMs() const = 0;
    /// The decoding library's text for an error of `open` or `read`.
    virtual std::string errorText(int error) const = 0;

    virtual ~IAudioDecoder() = default;
};

/// The module's one export: a new closed decoder owned by the caller, or
/// null. Throws nothing.
using AudioDecoderFactory = IAudioDecoder* (*)(const AudioDecoderHost* host);
inline constexpr char kAudioDecoderFactory[] = "quarn_create_audio_decoder";

}  // namespace quarn
