/*
 * Implements the player as three cooperating threads around one ring buffer. Caller operations
 * change state, queue play and pause commands or set a pending seek under `mutex_`, then wake the
 * decode task. The decode task (`decodeTask` → `playStream` → `runLoop` → `fill`) loads the
 * decoder module on first use, opens the stream and the sink, keeps the ring filled and carries
 * out the commands. The sink's feed thread drains the ring in `onFramesRequested`, works out the
 * position, switches between PLAYING and BUFFERING and marks the stream drained at its end.
 * `endTask` sets `stopRequested_` and joins, so `prepare`, `stop` and `deinit` must never run on
 * the decode task.
 */
#include "example/example_player/ExamplePlayer.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "example/example_player/DecoderModule.h"
#include "framework/log/Log.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

using velmo::sink::IPcmSink;

// Bytes of one interleaved frame as the decoder defines it; ring byte counts become frame counts
// by dividing by it.
constexpr uint32_t kFrameBytes = IAudioDecoder::kFrameBytes;

// Given to the module as `host.log`; it swallows every exception so none crosses into module code,
// and any level other than the three named logs at debug.
void logFromDecoder(int level, const char* text) noexcept {
    try {
        switch (level) {
            case AudioDecoderHost::kError:
                QLOG_ERROR("{}", text);
                break;
            case AudioDecoderHost::kWarning:
                QLOG_WARN("{}", text);
                break;
            case AudioDecoderHost::kInfo:
                QLOG_INFO("{}", text);
                break;
            default:
                QLOG_DEBUG("{}", text);
                break;
        }
    } catch (...) {
        // A log line is not worth a failure.
    }
}

/// Only plain http and https URLs are opened (no files, pipes or lists).
bool allowedUrl(const std::string& url) {
    std::string scheme;
    for (char c : url.substr(0, 8)) {
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0;
}

}  // namespace

// Holding `reportMutex_` through the call serialises reports and keeps `removeDelegate` from
// returning mid-report; the delegate passed may be null, so every caller checks it, and any
// exception it throws is logged here rather than propagated.
template <typename Report>
void ExamplePlayer::report(Report&& call) noexcept {
    try {
        std::lock_guard<std::mutex> lock(reportMutex_);
        call(delegate_);
    } catch (const std::exception& e) {
        QLOG_ERROR("ExamplePlayer: a report failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("ExamplePlayer: a report failed");
    }
}

std::shared_ptr<ExamplePlayer> ExamplePlayer::getInstance() noexcept {
    // Runs once; if creation throws, the static stays null and every later call returns null as
    // well.
    static const std::shared_ptr<ExamplePlayer> instance = []() noexcept -> std::shared_ptr<ExamplePlayer> {
        try {
            return std::make_shared<ExamplePlayer>(decoderModuleBesideProgram(), velmo::sink::createPcmSink());
        } catch (const std::exception& e) {
            QLOG_ERROR("ExamplePlayer: cannot be created: {}", e.what());
            return nullptr;
        }
    }();
    return instance;
}

ExamplePlayer::ExamplePlayer(std::string decoderModule, std::shared_ptr<IPcmSink> sink, std::string caFile)
    : modulePath_(std::move(decoderModule)), sink_(std::move(sink)), caFile_(std::move(caFile)), ring_(kRingBytes) {}

// `endTask` joins the decode task, which closes the sink, before the sink's delegate is cleared,
// so the sink stops calling back into this player.
ExamplePlayer::~ExamplePlayer() {
    endTask();
    if (sink_) {
        sink_->setDelegate(nullptr);
    }
}

// `stat` follows links, so a link to a regular file is accepted; `caFile_` is set under `mutex_`
// because `playStream` copies it under the same lock.
void ExamplePlayer::setCaFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        QLOG_WARN("ExamplePlayer: {} is not a CA file; https streams keep their trust store", path);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    caFile_ = path;
}

// Always succeeds: a refused module is only logged here, and `loadDecoder` checks again before
// `dlopen`.
status_t ExamplePlayer::init() {
    // Only a look: the module is loaded by the first stream.
    const ModuleFileCheck module = checkModuleFile(modulePath_, ::geteuid());
    if (!module.ok()) {
        QLOG_ERROR("ExamplePlayer: cannot load the decoder module {}: {}; every stream will fail to open", modulePath_,
                   module.refusal);
    }
    if (sink_) {
        sink_->init(nullptr);
        // From here on the sink's feed thread may call `onFramesRequested`.
        sink_->setDelegate(this);
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::deinit() {
    // `stop` joins the decode task first, so `decoder_` is touched only once no task runs.
    stop();
    if (decoder_) {
        decoder_->close();
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::setDelegate(Delegate* delegate) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    delegate_ = delegate;
    return status_t::kSuccess;
}

status_t ExamplePlayer::removeDelegate() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    delegate_ = nullptr;
    return status_t::kSuccess;
}

status_t ExamplePlayer::prepare(const MediaInfo& media) {
    endTask();  // a live task would keep the sink and the ring
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.clear();
        media_ = media;
        wake_ = false;
        drained_ = false;
    }
    // These atomics are set before the new thread starts, so the task sees them; `stopRequested_`
    // must be cleared or the new task would return at once.
    pendingSeek_ = -1;  // a seek of the previous media does not move this one
    lastReportedMs_ = 0;
    stopRequested_ = false;
    setPlayerState(PlayerState::PAUSED);
    try {
        task_ = std::thread(&ExamplePlayer::decodeTask, this, media.url);
    } catch (const std::system_error& e) {
        QLOG_ERROR("ExamplePlayer: no decode task: {}", e.what());
        // A task that cannot start is reported as a player error, yet the call still returns
        // success and the state stays PAUSED.
        reportError();
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::prepareNext(const MediaInfo& /*media*/) {
    return status_t::kSuccess;
}

// Only PAUSED can start playing: the state goes to BUFFERING at once and the feed thread moves it
// to PLAYING once enough is buffered; IDLE gives `kInvalidState`.
status_t ExamplePlayer::play() {
    const PlayerState state = state_.load();
    if (state == PlayerState::PLAYING || state == PlayerState::BUFFERING) {
        return status_t::kSuccess;
    }
    if (state != PlayerState::PAUSED) {
        return status_t::kInvalidState;
    }
    setPlayerState(PlayerState::BUFFERING);
    queueCommand(Command::kPlay);
    return status_t::kSuccess;
}

status_t ExamplePlayer::pause() {
    const PlayerState state = state_.load();
    if (state == PlayerState::PAUSED) {
        return status_t::kSuccess;
    }
    if (state != PlayerState::PLAYING && state != PlayerState::BUFFERING) {
        return status_t::kInvalidState;
    }
    // The state becomes PAUSED only when `runLoop` takes this command and pauses the sink.
    queueCommand(Command::kPause);
    return status_t::kSuccess;
}

status_t ExamplePlayer::stop() {
    endTask();
    MediaInfo media;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.clear();
        // `media_` is copied before it is cleared so the IDLE report still names the stopped
        // media; the exchange inside `report` reports only a real change.
        media = media_;
    }
    pendingSeek_ = -1;
    report([&](Delegate* delegate) {
        if (state_.exchange(PlayerState::IDLE) != PlayerState::IDLE && delegate != nullptr) {
            delegate->onStatusUpdated(PlayerState::IDLE, media);
        }
    });
    std::lock_guard<std::mutex> lock(mutex_);
    media_ = MediaInfo();
    return status_t::kSuccess;
}

status_t ExamplePlayer::seekTo(uint64_t positionMs) {
    // Clamped so the later millisecond arithmetic cannot overflow: e.g. UINT64_MAX becomes
    // 9223372036854775. Only the latest seek survives, since `runLoop` swaps it out for -1.
    pendingSeek_ = static_cast<int64_t>(std::min<uint64_t>(positionMs, std::numeric_limits<int64_t>::max() / 1000));
    wake();
    return status_t::kSuccess;
}

status_t ExamplePlayer::getPlayerState(PlayerState& state) {
    state = state_.load();
    return status_t::kSuccess;
}

status_t ExamplePlayer::interrupt(bool /*on*/) {
    // Not supported: always fails.
    return status_t::kError;
}

// The ring is read under `ringMutex_` so a seek's reset cannot slip between the read and the
// position computed from it.
uint64_t ExamplePlayer::onFramesRequested(uint8_t* buffer, uint64_t frames, bool fillSilence) {
    try {
        uint64_t served = 0;
        uint64_t buffered = 0;
        int64_t position = 0;
        const bool ended = eof_.load();
        {
            std::lock_guard<std::mutex> lock(ringMutex_);
            buffered = ring_.available() / kFrameBytes;
            // While BUFFERING and the stream has not ended, nothing is served until more than
            // `kResumeFrames` (192000) frames are buffered; e.g. 150000 buffered frames serve
            // none.
            if (state_.load() == PlayerState::BUFFERING && buffered <= kResumeFrames && !ended) {
                buffered = 0;
            }
            served = std::min(frames, buffered);
            if (served > 0) {
                ring_.read(buffer, served * kFrameBytes);
                framesRead_ += served;
            }
            const int64_t rate = sampleRate_.load();
            position = basePositionMs_.load();
            if (rate > 0) {
                // Position is the base plus frames read: base 5000 ms, 96000 frames at 48000 Hz →
                // 7000 ms.
                position += static_cast<int64_t>(framesRead_ * 1000 / static_cast<uint64_t>(rate));
            }
        }
        // A shortfall padded with silence before the end drops PLAYING to BUFFERING; every other
        // case, including `fillSilence` false, lifts BUFFERING to PLAYING.
        if (served < frames && fillSilence) {
            std::memset(buffer + served * kFrameBytes, 0, (frames - served) * kFrameBytes);
            if (!ended) {
                changeState(PlayerState::PLAYING, PlayerState::BUFFERING);
            }
        } else {
            changeState(PlayerState::BUFFERING, PlayerState::PLAYING);
        }
        const int64_t last = lastReportedMs_.load();
        // Progress goes out at most once per second of position, or whenever it moves back (after
        // a seek): last 3000, position 3999 → none; 4000 → report.
        if (position - last >= 1000 || position < last) {
            lastReportedMs_ = position;
            const int64_t duration = durationMs_.load();
            report([&](Delegate* delegate) {
                if (delegate != nullptr) {
                    delegate->onProgressUpdated(position, duration);
                }
            });
        }
        if (ended && served == 0) {
            // Played out: a request after the one that took the last frames
            // found nothing left.
            std::lock_guard<std::mutex> lock(mutex_);
            // Checked again under `mutex_`, where `eof_` changes; `drained_` makes this wake
            // happen once per drain, and `runLoop` ends the stream on seeing it.
            if (eof_.load() && ring_.available() == 0 && !drained_) {
                drained_ = true;
                wake_ = true;
                cond_.notify_all();
            }
        } else if (buffered < kLowWaterFrames) {
            wake();
        }
        return served;
    } catch (...) {
        // On any exception nothing is served and the buffer is left as it was.
        return 0;
    }
}

void ExamplePlayer::decodeTask(std::string url) noexcept {
    try {
        playStream(url);
    } catch (const std::exception& e) {
        QLOG_ERROR("ExamplePlayer: decode task failed: {}", e.what());
        reportError();
    } catch (...) {
        QLOG_ERROR("ExamplePlayer: decode task failed");
        reportError();
    }
    // Runs however `playStream` ended, after it has returned, so no player lock is held while the
    // feed thread is joined.
    if (sink_ && sink_->isOpen()) {
        sink_->stop();
        sink_->close();  // joins the feed thread: never under a player lock
    }
    if (decoder_) {
        decoder_->close();  // no connection stays open between streams
    }
}

void ExamplePlayer::playStream(const std::string& url) {
    // Reset before the decoder loads, so a stream that fails here shows no stale end, duration or
    // position.
    eof_ = false;
    durationMs_ = -1;
    {
        std::lock_guard<std::mutex> lock(ringMutex_);
        ring_.reset();
        framesRead_ = 0;
        basePositionMs_ = 0;
    }
    if (!loadDecoder()) {
        reportError();
        return;
    }
    if (decoder_->isOpen()) {
        decoder_->close();
    }
    if (!allowedUrl(url)) {
        QLOG_ERROR("ExamplePlayer: refused stream URL {} (only http and https)", secret::maskUrl(url));
        reportError();
        return;
    }
    AudioDecoderOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options.caFile = caFile_;
    }
    // `endTask` sets this flag, which lets it cut short a blocking open; a failure seen after a
    // stop is not reported.
    options.abort = &stopRequested_;
    const int opened = decoder_->open(url, options);
    if (opened < 0) {
        if (stopRequested_) {
            return;  // stopped while opening
        }
        QLOG_ERROR("ExamplePlayer: cannot open {}: {}", secret::maskUrl(url), decoder_->errorText(opened));
        reportError();
        return;
    }
    AudioStreamInfo info;
    decoder_->streamInfo(info);
    AudioFormat format;
    format.audioCodec = info.codec;
    format.audioChannels = info.channels;
    // Always 16 bits because the sink is opened as S16LE; the bitrate is clamped to the `int32_t`
    // range, so a negative rate becomes 0.
    format.audioBitPerSample = 16;
    format.audioSamplingRate = info.sampleRate;
    format.audioBitrate =
        static_cast<int32_t>(std::clamp<int64_t>(info.bitRate, 0, std::numeric_limits<int32_t>::max()));
    durationMs_ = decoder_->durationMs();
    sampleRate_ = info.sampleRate;
    QLOG_INFO("ExamplePlayer: opened {}: codec {}, {} channels, {} Hz", secret::maskUrl(url), info.codec, info.channels,
              info.sampleRate);
    report([&](Delegate* delegate) {
        if (delegate != nullptr) {
            delegate->onAudioFormatUpdated(format);
        }
    });
    if (!sink_) {
        reportError();
        return;
    }
    const int sinkResult = sink_->open(info.sampleRate, IPcmSink::kSampleS16LE);
    if (sinkResult != IPcmSink::kOk) {
        QLOG_ERROR("ExamplePlayer: the sink refused the stream ({})", sinkResult);
        reportError();
        setPlayerState(PlayerState::IDLE);
        return;
    }
    runLoop();
}

void ExamplePlayer::runLoop() {
    // `block` lives across passes so a partly written block resumes where it stopped; `failures`
    // and `errorReported` span the whole stream, so a read error reaches the delegate at most once
    // per stream.
    Block block;
    int failures = 0;
    bool errorReported = false;
    bool newBase = true;  // the next block written sets the ring's base time
    for (;;) {
        // A seek first: one asked for while paused is in place before a
        // play queued behind it starts the output.
        if (stopRequested_) {
            return;
        }
        // Taking the seek before commands puts a seek made while paused in place before a queued
        // play starts output; the old block belongs to the old position and is dropped.
        const int64_t target = pendingSeek_.exchange(-1);
        if (target >= 0) {
            applySeek(target);
            block = Block();
            newBase = true;
            continue;
        }
        bool haveCommand = false;
        Command command = Command::kPlay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopRequested_) {
                return;
            }
            if (!commands_.empty()) {
                command = commands_.front();
                commands_.pop_front();
                haveCommand = true;
            }
        }
        if (haveCommand) {
            if (command == Command::kPlay) {
                // The state stays BUFFERING here; `onFramesRequested` moves it to PLAYING once
                // enough is buffered.
                sink_->start();
            } else {
                sink_->pause();
                setPlayerState(PlayerState::PAUSED);
            }
            continue;
        }
        bool drained = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Drained only after the feed thread found the end with an empty ring.
            drained = eof_ && drained_;
        }
        if (drained) {
            // Closing lets the sink play out what it holds; a stop would drop it.
            sink_->close();
            report([](Delegate* delegate) {
                if (delegate != nullptr) {
                    delegate->onPlaybackCompleted(false);
                }
            });
            setPlayerState(PlayerState::IDLE);
            return;
        }
        // Filling stops at the end of the stream; giving up leaves the state untouched, and
        // `decodeTask` then closes the sink.
        if (!eof_ && fill(block, failures, errorReported, newBase) == Fill::kGiveUp) {
            QLOG_ERROR("ExamplePlayer: giving the stream up after {} failed reads", failures);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers every source of work: a full ring (`Fill::kFull`) sleeps here until
        // the feed thread drops below low water and calls `wake`.
        cond_.wait(lock, [this] { return wake_ || stopRequested_ || !commands_.empty() || pendingSeek_ >= 0; });
        wake_ = false;
    }
}

// Alternates reading a block and copying it into the ring until the ring is full, something
// interrupts, the stream ends or reads keep failing; a good read resets `failures`, so only
// `kMaxReadFailures` (8) failures in a row give up.
ExamplePlayer::Fill ExamplePlayer::fill(Block& block, int& failures, bool& errorReported, bool& newBase) {
    for (;;) {
        if (fillInterrupted()) {
            return Fill::kInterrupted;
        }
        if (block.remaining() == 0) {
            int64_t position = 0;
            const int result = decoder_->read(block.pcm, position);
            block.offset = 0;
            if (result == IAudioDecoder::kEndOfStream) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Set under `mutex_` so the feed thread's drain check and `runLoop`'s drained
                // check read it in step with `drained_`.
                eof_ = true;
                return Fill::kEnd;
            }
            if (result < 0) {
                block.pcm.clear();
                if (stopRequested_) {
                    return Fill::kInterrupted;
                }
                QLOG_WARN("ExamplePlayer: read failed: {}", decoder_->errorText(result));
                if (!errorReported) {
                    errorReported = true;
                    reportError();
                }
                if (++failures >= kMaxReadFailures) {
                    return Fill::kGiveUp;
                }
                continue;
            }
            failures = 0;
            if (newBase && !block.pcm.empty()) {
                // Nothing of this position has been read yet: the reader
                // counts from the block's own time.
                std::lock_guard<std::mutex> lock(ringMutex_);
                // The block's time becomes the base only while nothing is buffered or read yet;
                // otherwise the base set by the reset, e.g. a seek's target, stays.
                if (ring_.available() == 0 && framesRead_ == 0) {
                    basePositionMs_ = position;
                }
                newBase = false;
            }
            continue;
        }
        // Whole blocks only, so that the ring never holds part of a block
        // while the rest is lost; a block too large for half the ring goes
        // in frame by frame.
        size_t count = block.remaining();
        const size_t space = ring_.free();
        if (count > space) {
            // A block that fits in half the ring waits for room instead of going in split; a
            // larger one takes the free space rounded down to whole frames, and none at all means
            // waiting.
            if (count <= ring_.capacity() / 2) {
                return Fill::kFull;
            }
            count = space - space % kFrameBytes;
            if (count == 0) {
                return Fill::kFull;
            }
        }
        // `write` returns the bytes taken; any rest stays in the block for the next pass.
        block.offset += ring_.write(block.pcm.data() + block.offset, count);
    }
}

bool ExamplePlayer::fillInterrupted() {
    // Lets a long fill yield at once to a stop, a seek or a queued command; the two atomics are
    // read without the lock.
    if (stopRequested_ || pendingSeek_ >= 0) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !commands_.empty();
}

void ExamplePlayer::applySeek(int64_t targetMs) {
    // The decoder moves first, then the end flags clear, then the ring restarts with the target as
    // its base, so the position reads target plus frames played.
    decoder_->seek(targetMs);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        eof_ = false;
        drained_ = false;
    }
    std::lock_guard<std::mutex> lock(ringMutex_);
    ring_.reset();
    framesRead_ = 0;
    basePositionMs_ = targetMs;
}

bool ExamplePlayer::loadDecoder() {
    if (decoder_) {
        return true;
    }
    // The module is opened once and kept; the path loaded is the checked, resolved one, and
    // `RTLD_NOW` fails the load at once if any symbol is missing.
    if (module_ == nullptr) {
        const ModuleFileCheck check = checkModuleFile(modulePath_, ::geteuid());
        if (!check.ok()) {
            QLOG_ERROR("ExamplePlayer: cannot load the decoder module {}: {}", modulePath_, check.refusal);
            return false;
        }
        module_ = ::dlopen(check.resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) {
            const char* error = ::dlerror();
            QLOG_ERROR("ExamplePlayer: cannot load the decoder module {}: {}", modulePath_,
                       error != nullptr ? error : "unknown error");
            return false;
        }
    }
    // Looked up whenever no decoder exists, so a module that once made no decoder is asked again
    // by the next stream.
    void* symbol = ::dlsym(module_, kAudioDecoderFactory);
    if (symbol == nullptr) {
        const char* error = ::dlerror();
        QLOG_ERROR("ExamplePlayer: the decoder module {} has no factory: {}", modulePath_,
                   error != nullptr ? error : "unknown error");
        return false;
    }
    AudioDecoderFactory factory = nullptr;
    static_assert(sizeof(factory) == sizeof(symbol), "function and object pointers differ");
    // The object pointer from `dlsym` is copied bit for bit into the function pointer; the assert
    // guarantees the sizes match.
    std::memcpy(&factory, &symbol, sizeof(factory));
    AudioDecoderHost host;
    host.log = &logFromDecoder;
    decoder_.reset(factory(&host));
    if (!decoder_) {
        QLOG_ERROR("ExamplePlayer: the decoder module {} made no decoder", modulePath_);
        return false;
    }
    return true;
}

void ExamplePlayer::endTask() {
    if (!task_.joinable()) {
        return;
    }
    // Joining itself would never return, so a call from the decode task is refused.
    if (task_.get_id() == std::this_thread::get_id()) {
        QLOG_ERROR("ExamplePlayer: the decode task cannot wait for itself");
        return;
    }
    // `stopRequested_` stays set until the next `prepare` clears it.
    stopRequested_ = true;  // also ends a blocking open or read
    wake();
    task_.join();
}

void ExamplePlayer::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under `mutex_` so a waiter between its predicate check and sleep cannot miss the
        // wake.
        wake_ = true;
    }
    cond_.notify_all();
}

void ExamplePlayer::queueCommand(Command command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
    }
    cond_.notify_all();
}

void ExamplePlayer::setPlayerState(PlayerState state) {
    MediaInfo media;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        media = media_;
    }
    report([&](Delegate* delegate) {
        // The exchange is made inside `report`, so state changes and their reports keep one order,
        // and an unchanged state reports nothing.
        if (state_.exchange(state) != state && delegate != nullptr) {
            delegate->onStatusUpdated(state, media);
        }
    });
}

void ExamplePlayer::changeState(PlayerState from, PlayerState to) {
    // A cheap early exit; the compare-exchange inside `report` is what decides, so a state changed
    // in between is left alone.
    if (state_.load() != from) {
        return;
    }
    MediaInfo media;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        media = media_;
    }
    report([&](Delegate* delegate) {
        PlayerState expected = from;
        if (state_.compare_exchange_strong(expected, to) && delegate != nullptr) {
            delegate->onStatusUpdated(to, media);
        }
    });
}

void ExamplePlayer::reportError() {
    report([](Delegate* delegate) {
        if (delegate != nullptr) {
            // Every error reaches the delegate as a default `PlaybackError`; the detail goes only
            // to the log.
            delegate->onPlayerError(PlaybackError());
        }
    });
}

}  // namespace quarn
