// The daemon's media player: decodes one http or https stream URL at a time
// into a 1 MiB ring of interleaved signed 16-bit stereo PCM and hands it to a
// PCM sink, whose feed thread pulls it through `onFramesRequested`.
//
// The decoder is a loadable module (AudioDecoder.h) that the first decode
// task opens and that stays loaded. `init` only looks at the module file
// (DecoderModule.h) and logs an error when it is missing or refused; the first
// decode task looks again before it opens the file. A module that is missing,
// refused or cannot be loaded makes every stream fail like a stream that
// cannot be opened.
//
// Threads:
//  - The `IMediaPlayer` operations come from one caller thread at a time (the
//    playback engine serialises them). `stop`, `prepare` and `deinit` wait
//    until the running decode task has ended.
//  - One decode task per `prepare` (a thread of the player) opens the stream,
//    fills the ring and runs the queued play and pause commands and seeks; it
//    opens, starts, pauses, stops and closes the sink.
//  - The sink's feed thread calls `onFramesRequested`.
// Reports to the delegate come on all three and are serialised: each is made
// whole before the next starts, none under the lock that operations or the
// feed thread wait for, and none starts after `removeDelegate` returns. A
// delegate must not call the player from a report.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example/example_player/AudioDecoder.h"
#include "example/example_player/IPcmSink.h"
#include "example/example_player/RingBuffer.h"
#include "playback/IMediaPlayer.h"

namespace quarn {

class ExamplePlayer : public IMediaPlayer, public velmo::sink::IPcmSink::Delegate {
public:
    /// The player's report target (the sink's delegate is this player).
    using Delegate = IMediaPlayer::Delegate;

    static constexpr size_t kRingBytes = 1u << 20;
    /// Below this many buffered frames the decode task is woken.
    static constexpr uint64_t kLowWaterFrames = 96000;
    /// While BUFFERING nothing is served until more than this is buffered.
    static constexpr uint64_t kResumeFrames = 2 * kLowWaterFrames;
    /// Consecutive failed reads after which a stream is given up.
    static constexpr int kMaxReadFailures = 8;

    /// The one process-wide player (the decoder module beside the running
    /// program, the PipeWire sink, the system's trust store), created on the
    /// first call and destroyed at process exit; null only when it could not
    /// be created.
    static std::shared_ptr<ExamplePlayer> getInstance() noexcept;

    /// `decoderModule`: path of the decoder module; `sink`: the PCM output;
    /// `caFile`: trusted CA certificates for https (empty: the system's).
    ExamplePlayer(std::string decoderModule, std::shared_ptr<velmo::sink::IPcmSink> sink, std::string caFile = {});
    /// Stops like `stop` and lets go of the sink.
    ~ExamplePlayer() override;

    ExamplePlayer(const ExamplePlayer&) = delete;
    ExamplePlayer& operator=(const ExamplePlayer&) = delete;

    /// Trusted CA certificates for https stream URLs (the daemon's web CA
    /// path). A regular file is used; anything else is logged and leaves the
    /// constructor's choice in place. Caller thread, before the first
    /// `prepare`; a stream already opening keeps the file it was given.
    void setCaFile(const std::string& path);

    status_t init() override;
    status_t deinit() override;
    status_t setDelegate(Delegate* delegate) override;
    status_t removeDelegate() override;
    status_t prepare(const MediaInfo& media) override;
    status_t prepareNext(const MediaInfo& media) override;
    status_t play() override;
    status_t pause() override;
    status_t stop() override;
    status_t seekTo(uint64_t positionMs) override;
    status_t getPlayerState(PlayerState& state) override;
    status_t interrupt(bool on) override;

    /// Feed thread of the sink. Never throws.
    uint64_t onFramesRequested(uint8_t* buffer, uint64_t frames, bool fillSilence) override;

private:
    enum class Command { kPlay, kPause };
    /// A decoded block not yet (wholly) in the ring.
    struct Block {
        std::vector<uint8_t> pcm;
        size_t offset = 0;
        size_t remaining() const { return pcm.size() - offset; }
    };
    enum class Fill { kFull, kInterrupted, kEnd, kGiveUp };

    void decodeTask(std::string url) noexcept;
    void playStream(const std::string& url);
    void runLoop();
    Fill fill(Block& block, int& failures, bool& errorReported, bool& newBase);
    bool fillInterrupted();
    void applySeek(int64_t targetMs);
    bool loadDecoder();
    void endTask();
    void wake();
    void queueCommand(Command command);
    void setPlayerState(PlayerState state);
    /// Moves from `from` to `to` only while the state is `from`.
    void changeState(PlayerState from, PlayerState to);
    void reportError();
    template <typename Report>
    void report(Report&& call) noexcept;

    const std::string modulePath_;
    const std::shared_ptr<velmo::sink::IPcmSink> sink_;

    // Decode task only (and the caller once no task runs).
    std::unique_ptr<IAudioDecoder> decoder_;
    void* module_ = nullptr;  // stays loaded for the life of the process

    std::mutex mutex_;  // commands_, media_, caFile_, wake_, drained_; eof_ changes
    std::string caFile_;
    std::condition_variable cond_;
    std::deque<Command> commands_;
    MediaInfo media_;
    bool wake_ = false;
    bool drained_ = false;

    std::mutex reportMutex_;  // delegate_, and held through each report
    Delegate* delegate_ = nullptr;

    std::atomic<PlayerState> state_{PlayerState::IDLE};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> eof_{false};
    std::atomic<int64_t> pendingSeek_{-1};
    std::atomic<int64_t> lastReportedMs_{0};
    std::atomic<int64_t> durationMs_{-1};
    std::atomic<int32_t> sampleRate_{0};

    std::mutex ringMutex_;  // the reader's read and position against a reset
    RingBuffer ring_;
    std::atomic<int64_t> basePositionMs_{0};  // time of the ring's first frame since the last reset
    uint64_t framesRead_ = 0;                 // since the last reset; under ringMutex_

    std::thread task_;
};

}  // namespace quarn
