// FFmpegDecode: the example player's decoder on FFmpeg, built as a loadable
// module (see AudioDecoder.h). Nothing else of the project is linked in; log
// lines go to the host's callback.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "example/example_player/AudioDecoder.h"

namespace quarn {
namespace {

// One owner per FFmpeg handle.
struct FormatCloser {
    // `avformat_close_input` takes the pointer's address and nulls it; the deleter's own copy
    // absorbs that.
    void operator()(AVFormatContext* ctx) const noexcept { avformat_close_input(&ctx); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

struct CodecFreer {
    void operator()(AVCodecContext* ctx) const noexcept { avcodec_free_context(&ctx); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecFreer>;

struct SwrFreer {
    void operator()(SwrContext* ctx) const noexcept { swr_free(&ctx); }
};
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;

struct FrameFreer {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

/// An option dictionary; FFmpeg takes and gives back the pointer it holds.
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary() { av_dict_free(&dict_); }
    // Moving transfers the single dictionary pointer and leaves the source empty, so only one
    // destructor frees it.
    Dictionary(Dictionary&& other) noexcept : dict_(other.dict_) { other.dict_ = nullptr; }
    Dictionary& operator=(Dictionary&& other) noexcept {
        if (this != &other) {
            av_dict_free(&dict_);
            dict_ = other.dict_;
            other.dict_ = nullptr;
        }
        return *this;
    }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    // With flags 0 FFmpeg copies both key and value, so the temporary string can go after the
    // call; false means the entry could not be stored.
    bool set(const char* key, const std::string& value) noexcept {
        return av_dict_set(&dict_, key, value.c_str(), 0) >= 0;
    }
    // Handed to FFmpeg calls that consume the entries they recognise and leave the rest in the
    // dictionary, which the destructor then frees.
    AVDictionary** address() noexcept { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

/// A channel layout that frees what it allocated.
class ChannelLayout {
public:
    ChannelLayout() = default;
    ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ChannelLayout(ChannelLayout&&) = delete;
    ChannelLayout& operator=(ChannelLayout&&) = delete;

    /// A copy of `from`; a layout without a channel order becomes the default
    /// layout of its channel count.
    bool assign(const AVChannelLayout& from) noexcept {
        // Releases any previous allocation before the new copy, so reassigning does not leak.
        av_channel_layout_uninit(&layout_);
        // A layout with unspecified order or one that fails the check becomes the default for its
        // count: 2 unordered channels become the default stereo, and 0 channels returns false.
        if (from.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&from) == 0) {
            av_channel_layout_default(&layout_, from.nb_channels);
            return from.nb_channels > 0;
        }
        return av_channel_layout_copy(&layout_, &from) == 0;
    }
    const AVChannelLayout& get() const noexcept { return layout_; }
    AVChannelLayout* data() noexcept { return &layout_; }

private:
    AVChannelLayout layout_{};
};

// Atomic because FFmpeg may log from its own threads while the factory stores the host's callback.
std::atomic<void (*)(int, const char*) noexcept> gLog{nullptr};

void logLine(int level, const std::string& text) noexcept {
    auto* log = gLog.load();
    if (log != nullptr) {
        log(level, text.c_str());
    }
}

/// FFmpeg's own messages (errors and warnings) go to the host's log, one
/// line at a time.
void routeAvLog(void* avcl, int level, const char* format, va_list args) noexcept {
    // Higher FFmpeg levels are less severe, so only warnings and worse get through.
    if (level > AV_LOG_WARNING) {
        return;
    }
    // Per thread, so pieces of a message from one thread are not mixed with another's;
    // `printPrefix` is kept across calls so the prefix is added only at the start of a line.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char line[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, level, format, copy, line, sizeof(line), &printPrefix);
    va_end(copy);
    try {
        pending += line;
        const auto end = pending.find('\n');
        if (end == std::string::npos) {
            return;
        }
        // Errors and worse reach the host as warnings, FFmpeg warnings as debug lines.
        logLine(level <= AV_LOG_ERROR ? AudioDecoderHost::kWarning : AudioDecoderHost::kDebug,
                "ffmpeg: " + pending.substr(0, end));
        pending.clear();
    } catch (...) {
        pending.clear();
    }
}

// Other codecs map to 0.
int32_t codecNumber(AVCodecID id) noexcept {
    switch (id) {
        case AV_CODEC_ID_MP3:
            return 2;
        case AV_CODEC_ID_AAC:
            return 3;
        case AV_CODEC_ID_FLAC:
            return 4;
        default:
            return 0;
    }
}

// Reported by `open` when the first stream is not audio.
constexpr int kNotAudio = AVERROR(EPROTONOSUPPORT);
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

class FFmpegDecode final : public IAudioDecoder {
public:
    // Either allocation can fail; `valid` reports it and the factory then returns null.
    FFmpegDecode() : frame_(av_frame_alloc()), packet_(av_packet_alloc()) {}
    ~FFmpegDecode() override { close(); }
    FFmpegDecode(const FFmpegDecode&) = delete;
    FFmpegDecode& operator=(const FFmpegDecode&) = delete;

    bool valid() const noexcept { return frame_ && packet_; }

    int open(const std::string& url, const AudioDecoderOptions& options) override {
        // An open decoder must be closed before it can open again.
        if (isOpen()) {
            return AVERROR(EINVAL);
        }
        abort_ = options.abort;
        FormatContext fmt(avformat_alloc_context());
        if (!fmt) {
            return AVERROR(ENOMEM);
        }
        // Installed before opening, so blocking network reads can already be cancelled through the
        // abort flag.
        fmt->interrupt_callback.callback = &FFmpegDecode::interrupted;
        fmt->interrupt_callback.opaque = this;
        Dictionary dict;
        // `rw_timeout` is in microseconds: 5000 ms becomes "5000000". The CA file is set only when
        // one is given.
        const bool set = dict.set("scan_all_pmts", "1") && dict.set("protocol_whitelist", options.protocolWhitelist) &&
                         dict.set("rw_timeout", std::to_string(options.readTimeoutMs * 1000)) &&
                         dict.set("tls_verify", options.tlsVerify ? "1" : "0") &&
                         (options.caFile.empty() || dict.set("ca_file", options.caFile));
        if (!set) {
            return AVERROR(ENOMEM);
        }
        // `avformat_open_input` frees the context and nulls the pointer when it fails, so
        // ownership is given up for the call and taken back afterwards.
        AVFormatContext* raw = fmt.release();
        int result = avformat_open_input(&raw, url.c_str(), nullptr, dict.address());
        fmt.reset(raw);  // null after a failure: FFmpeg freed it
        if (result != 0) {
            return result;
        }
        // The stream information first: some demuxers (MP3, ADTS, MPEG-TS)
        // know the rate and layout only after it.
        result = avformat_find_stream_info(fmt.get(), nullptr);
        if (result < 0) {
            return result;
        }
        if (fmt->nb_streams < 1) {
            return AVERROR_STREAM_NOT_FOUND;
        }
        // Only the first stream is decoded.
        AVStream* stream = fmt->streams[0];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            return kNotAudio;
        }
        // Other streams are discarded, so the demuxer drops their packets.
        for (unsigned i = 1; i < fmt->nb_streams; ++i) {
            fmt->streams[i]->discard = AVDISCARD_ALL;
        }
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) {
            return AVERROR_DECODER_NOT_FOUND;
        }
        CodecContext codecCtx(avcodec_alloc_context3(codec));
        if (!codecCtx) {
            return AVERROR(ENOMEM);
        }
        result = avcodec_parameters_to_context(codecCtx.get(), stream->codecpar);
        if (result < 0) {
            return result;
        }
        // Lets the decoder interpret packet timestamps in the stream's time base.
        codecCtx->pkt_timebase = stream->time_base;
        result = avcodec_open2(codecCtx.get(), codec, nullptr);
        if (result != 0) {
            return result;
        }
        if (codecCtx->sample_rate <= 0) {
            return AVERROR_INVALIDDATA;
        }
        // Output keeps the decoder's rate, so the resampler converts the rate only when a frame's
        // own rate differs.
        outRate_ = codecCtx->sample_rate;
        startUs_ = 0;
        if (stream->start_time != AV_NOPTS_VALUE) {
            // The stream's start offset in microseconds; positions and seeks are counted from it.
            startUs_ = av_rescale_q(stream->start_time, stream->time_base, kMicroseconds);
        }
        nextPositionMs_ = 0;
        draining_ = false;
        flushed_ = false;
        // Handles move into members only on full success; every earlier return frees them through
        // the locals.
        fmt_ = std::move(fmt);
        codec_ = std::move(codecCtx);
        return 0;
    }

    bool isOpen() const override { return fmt_ || codec_; }

    // Returns 0 with converted PCM (possibly empty when the conversion holds every sample back),
    // `kEndOfStream` once input and buffers are drained, or an FFmpeg error.
    int read(std::vector<uint8_t>& pcm, int64_t& positionMs) override {
        pcm.clear();
        if (!fmt_ || !codec_) {
            return AVERROR(EINVAL);
        }
        for (;;) {
            // Every frame the decoder holds comes out before the next packet
            // goes in, so a packet is never refused for a full decoder.
            int result = avcodec_receive_frame(codec_.get(), frame_.get());
            if (result == 0) {
                positionMs = framePosition();
                result = convert(frame_->extended_data, frame_->nb_samples, pcm);
                av_frame_unref(frame_.get());
                return result;
            }
            if (result == AVERROR_EOF || (result == AVERROR(EAGAIN) && draining_)) {
                // Once the decoder is empty, the resampler is flushed a single time; its remaining
                // samples carry the position that follows the last frame.
                if (!flushed_ && resampler_) {
                    // The conversion may hold samples back (rate changes).
                    flushed_ = true;
                    positionMs = nextPositionMs_;
                    result = convert(nullptr, 0, pcm);
                    if (result < 0 || !pcm.empty()) {
                        return result;
                    }
                }
                // Every later call returns here again until a seek resets the state.
                return kEndOfStream;
            }
            if (result != AVERROR(EAGAIN)) {
                return result;
            }
            // Reached only when the decoder needs input.
            result = av_read_frame(fmt_.get(), packet_.get());
            if (result < 0) {
                logLine(result == AVERROR_EOF ? AudioDecoderHost::kDebug : AudioDecoderHost::kError,
                        "error reading frame: " + errorText(result));
                if (result != AVERROR_EOF) {
                    return result;
                }
                // End of input: drain the decoder.
                draining_ = true;
                // A null packet starts the decoder's drain; the loop then receives the remaining
                // frames and finally EOF.
                avcodec_send_packet(codec_.get(), nullptr);
                continue;
            }
            if (packet_->stream_index == 0) {
                // A packet the decoder rejects as broken is skipped.
                avcodec_send_packet(codec_.get(), packet_.get());
            }
            av_packet_unref(packet_.get());
        }
    }

    void seek(int64_t positionMs) override {
        if (!fmt_ || !codec_) {
            return;
        }
        // With stream index -1 the target is in microseconds: 1500 ms with a 200000 µs start gives
        // 1700000.
        const int64_t target = std::max<int64_t>(positionMs, 0) * 1000 + startUs_;
        // The range from the minimum up to the target lets the demuxer land at or before the
        // target.
        if (avformat_seek_file(fmt_.get(), -1, std::numeric_limits<int64_t>::min(), target, target, 0) < 0) {
            logLine(AudioDecoderHost::kWarning, "seek to " + std::to_string(positionMs) + " ms failed");
            return;
        }
        // Decoder, resampler and drain flags are reset only after a successful seek; on failure
        // decoding continues from the old position.
        avcodec_flush_buffers(codec_.get());
        resampler_.reset();  // drops samples held for the old position
        draining_ = false;
        flushed_ = false;
        // Used for frames without a timestamp until one with a time arrives.
        nextPositionMs_ = std::max<int64_t>(positionMs, 0);
    }

    void close() noexcept override {
        // Leaves `isOpen` false so `open` can be called again.
        codec_.reset();
        fmt_.reset();
        resampler_.reset();
        abort_ = nullptr;
    }

    bool streamInfo(AudioStreamInfo& info) const override {
        if (!fmt_ || !codec_) {
            return false;
        }
        const AVCodecParameters* par = fmt_->streams[0]->codecpar;
        info.codec = codecNumber(par->codec_id);
        info.channels = par->ch_layout.nb_channels;
        // The decoder's sample rate, which is also the output rate.
        info.sampleRate = outRate_;
        // Falls back to the container's overall bit rate when the stream has none.
        info.bitRate = par->bit_rate > 0 ? par->bit_rate : fmt_->bit_rate;
        return true;
    }

    int64_t durationMs() const override {
        if (!fmt_ || fmt_->duration == AV_NOPTS_VALUE) {
            return -1;
        }
        // FFmpeg's duration is in microseconds; 2500000 gives 2500 ms.
        return fmt_->duration / 1000;
    }

    std::string errorText(int error) const override {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        // A negative result means FFmpeg has no description for the code.
        if (av_strerror(error, text, sizeof(text)) < 0) {
            return "unknown error";
        }
        return text;
    }

private:
    // FFmpeg polls this during blocking calls; a nonzero return aborts the call.
    static int interrupted(void* opaque) noexcept {
        const auto* self = static_cast<const FFmpegDecode*>(opaque);
        return self->abort_ != nullptr && self->abort_->load() ? 1 : 0;
    }

    /// The frame's time from the stream's start, in ms; a frame without a
    /// time follows the previous one.
    int64_t framePosition() noexcept {
        const AVStream* stream = fmt_->streams[0];
        int64_t position = nextPositionMs_;
        const int64_t ts = frame_->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE && stream->time_base.den != 0) {
            // With a 1/90000 time base, a timestamp of 90000 is 1000000 µs, so 1000 ms after a
            // zero start; times before the start clamp to 0.
            const int64_t us = av_rescale_q(ts, stream->time_base, kMicroseconds) - startUs_;
            position = std::max<int64_t>(us / 1000, 0);
        }
        if (frame_->sample_rate > 0) {
            // A frame of 1152 samples at 44100 Hz at 1000 ms moves the next position to 1000 +
            // 1152000 / 44100 = 1026.
            nextPositionMs_ = position + int64_t{frame_->nb_samples} * 1000 / frame_->sample_rate;
        }
        return position;
    }

    /// (Re)configures the conversion for the frame's own format: the
    /// container's figures may differ from what the decoder delivers.
    int configure() {
        const auto format = static_cast<AVSampleFormat>(frame_->format);
        // The existing resampler is reused while format, rate and layout match the frame.
        if (resampler_ && format == inFormat_ && frame_->sample_rate == inRate_ &&
            av_channel_layout_compare(&frame_->ch_layout, &inLayout_.get()) == 0) {
            return 0;
        }
        // Dropped first, so a failure below leaves no resampler and the next frame reconfigures.
        resampler_.reset();
        if (!inLayout_.assign(frame_->ch_layout) || frame_->sample_rate <= 0) {
            return AVERROR_INVALIDDATA;
        }
        AVChannelLayout stereo{};
        av_channel_layout_default(&stereo, 2);
        SwrContext* raw = nullptr;
        // The output is always stereo 16-bit at `outRate_`, whatever the input.
        int result = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, outRate_, inLayout_.data(), format,
                                         frame_->sample_rate, 0, nullptr);
        // Owned before the result is checked, so whatever was allocated is freed on every failure
        // path.
        Resampler resampler(raw);
        if (result < 0) {
            return result;
        }
        result = swr_init(resampler.get());
        if (result < 0) {
            return result;
        }
        resampler_ = std::move(resampler);
        inFormat_ = format;
        inRate_ = frame_->sample_rate;
        return 0;
    }

    /// Converts `samples` input samples (none: flushes) into `pcm`, keeping
    /// only the frames the conversion returned.
    int convert(uint8_t** input, int samples, std::vector<uint8_t>& pcm) {
        if (input != nullptr) {
            const int result = configure();
            if (result < 0) {
                return result;
            }
        }
        // An upper bound on the output for this input plus what the resampler still holds.
        const int room = swr_get_out_samples(resampler_.get(), samples);
        if (room < 0) {
            return room;
        }
        pcm.resize(static_cast<size_t>(room) * kFrameBytes);
        uint8_t* out = pcm.data();
        // A null input with 0 samples flushes the resampler's held samples.
        const int converted =
            swr_convert(resampler_.get(), &out, room, const_cast<const uint8_t**>(input), input ? samples : 0);
        if (converted < 0) {
            pcm.clear();
            return converted;
        }
        // Shrinks to the frames actually produced, `kFrameBytes` bytes each.
        pcm.resize(static_cast<size_t>(converted) * kFrameBytes);
        return 0;
    }

    FormatContext fmt_;
    CodecContext codec_;
    Resampler resampler_;
    Frame frame_;
    Packet packet_;
    // These three describe the input `resampler_` was built for; `configure` compares frames
    // against them.
    ChannelLayout inLayout_;
    AVSampleFormat inFormat_ = AV_SAMPLE_FMT_NONE;
    int inRate_ = 0;
    int outRate_ = 0;
    int64_t startUs_ = 0;
    // Where the next frame starts in ms, for frames without a timestamp and for the flushed tail.
    int64_t nextPositionMs_ = 0;
    // True once the null packet has been sent.
    bool draining_ = false;
    // True once the resampler has been flushed after the end of input.
    bool flushed_ = false;
    // The caller's abort flag, not owned; null means `interrupted` never aborts.
    const std::atomic<bool>* abort_ = nullptr;
};

}  // namespace
}  // namespace quarn

extern "C" __attribute__((visibility("default"))) quarn::IAudioDecoder* quarn_create_audio_decoder(
    const quarn::AudioDecoderHost* host) noexcept {
    try {
        if (host != nullptr && host->log != nullptr) {
            // Installs the log route for the whole process, and only when the host supplies a
            // callback.
            quarn::gLog.store(host->log);
            av_log_set_callback(&quarn::routeAvLog);
        }
        auto decoder = std::make_unique<quarn::FFmpegDecode>();
        // The caller owns the returned decoder; null means allocation failed.
        return decoder->valid() ? decoder.release() : nullptr;
    } catch (...) {
        return nullptr;
    }
}
