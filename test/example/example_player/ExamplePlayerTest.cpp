// The example player of this build: the states of a player, no audio, every
// prepared stream reported as failed from the player's own thread.
#include "example/example_player/ExamplePlayer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

using quarn::PlayerState;
using quarn::status_t;

struct Report {
    std::string what;
    std::thread::id thread;
};

class Recorder : public quarn::IMediaPlayer::Delegate {
public:
    void onStatusUpdated(const PlayerState& state, const quarn::MediaInfo& media) override {
        add("status " + std::to_string(static_cast<int>(state)) + " " + media.url);
    }
    void onProgressUpdated(int64_t, int64_t) override { add("progress"); }
    void onAudioFormatUpdated(const quarn::AudioFormat&) override { add("format"); }
    void onPlaybackCompleted(bool) override { add("completed"); }
    void onPlayerError(const quarn::PlaybackError& error) override {
        add("error " + std::to_string(error.status) + " " + std::to_string(error.httpCode) + " " + error.httpMessage);
    }
    void onRequestNextMedia() override { add("requestNext"); }

    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    bool waitCount(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(5), [&] { return reports_.size() >= count; });
    }

private:
    void add(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(Report{std::move(what), std::this_thread::get_id()});
        cond_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Report> reports_;
};

TEST(ExamplePlayer, StatesWithoutAudioAndAFailureForEveryStream) {
    testsupport::LogCapture log;
    auto player = quarn::ExamplePlayer::getInstance();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(quarn::ExamplePlayer::getInstance(), player);
    Recorder recorder;
    EXPECT_EQ(player->init(), status_t::kSuccess);
    EXPECT_EQ(player->setDelegate(&recorder), status_t::kSuccess);

    PlayerState state = PlayerState::PLAYING;
    EXPECT_EQ(player->getPlayerState(state), status_t::kSuccess);
    EXPECT_EQ(state, PlayerState::IDLE);
    EXPECT_EQ(player->play(), status_t::kInvalidState);
    EXPECT_EQ(player->pause(), status_t::kInvalidState);
    EXPECT_EQ(player->interrupt(true), status_t::kError);
    EXPECT_EQ(player->interrupt(false), status_t::kError);
    EXPECT_EQ(player->prepareNext(quarn::MediaInfo()), status_t::kSuccess);

    quarn::MediaInfo media;
    media.url = "https://cdn.example/a.flac";
    EXPECT_EQ(player->prepare(media), status_t::kSuccess);
    ASSERT_TRUE(recorder.waitCount(2));
    EXPECT_EQ(player->play(), status_t::kSuccess);  // PAUSED -> BUFFERING
    EXPECT_EQ(player->play(), status_t::kSuccess);  // no change
    EXPECT_EQ(player->seekTo(1000), status_t::kSuccess);
    ASSERT_TRUE(recorder.waitCount(3));
    auto reports = recorder.reports();
    EXPECT_EQ(reports[0].what, "status 2 https://cdn.example/a.flac");
    EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
    EXPECT_EQ(reports[1].what, "error 0 0 ");
    EXPECT_NE(reports[1].thread, std::this_thread::get_id());
    EXPECT_EQ(reports[2].what, "status 3 https://cdn.example/a.flac");

    // A pause ends on the player's thread.
    EXPECT_EQ(player->pause(), status_t::kSuccess);
    ASSERT_TRUE(recorder.waitCount(4));
    EXPECT_EQ(recorder.reports()[3].what, "status 2 https://cdn.example/a.flac");
    EXPECT_EQ(player->pause(), status_t::kSuccess);

    EXPECT_EQ(player->stop(), status_t::kSuccess);
    ASSERT_TRUE(recorder.waitCount(5));
    EXPECT_EQ(recorder.reports()[4].what, "status 0 ");
    EXPECT_EQ(player->getPlayerState(state), status_t::kSuccess);
    EXPECT_EQ(state, PlayerState::IDLE);

    // A second stream: warned once only; nothing follows removeDelegate.
    EXPECT_EQ(player->prepare(media), status_t::kSuccess);
    ASSERT_TRUE(recorder.waitCount(7));
    EXPECT_EQ(player->removeDelegate(), status_t::kSuccess);
    EXPECT_EQ(player->prepare(media), status_t::kSuccess);
    EXPECT_EQ(player->deinit(), status_t::kSuccess);
    EXPECT_EQ(recorder.reports().size(), 7u);
    EXPECT_EQ(log.find("this build has no audio output").size(), 1u);
}

}  // namespace
