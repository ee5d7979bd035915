// The mixer volume against sound cards of the fakemixer control plugin, and
// checked with amixer and the cards' state files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "speaker-console/AlsaMixer.h"
#include "speaker-console/FakeMixer.h"
#include "support/TempDir.h"

namespace velmo {
namespace spkControl {
namespace {

using testsupport::FakeMixer;

class AlsaMixerTest : public ::testing::Test {
protected:
    // ALSA_CONFIG_PATH makes ALSA load the fake cards' configuration instead of the system's, so
    // names such as "stereo" and "nosuch" resolve against them; the 1 replaces any value already
    // in the environment.
    void SetUp() override { ::setenv("ALSA_CONFIG_PATH", cards.configPath().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("ALSA_CONFIG_PATH");
        // cardName is program-wide state that getAlsaVolume and setAlsaVolume read, and
        // ProgramWideCardName changes it, so it goes back to "default" before the next test.
        cardName = "default";
    }

    /// The text of the runtime_error that `action` throws ("" for none).
    static std::string failureOf(const std::function<void()>& action) {
        // Only std::runtime_error is caught; any other exception escapes and fails the test as an
        // error.
        try {
            action();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return std::string();
    }

    // amixer is a separate ALSA client, so its output shows what the card holds, not what
    // AlsaMixer reports about itself.
    std::string amixer(const std::string& card) {
        return testsupport::commandOutput("amixer -D " + card + " sget Master");
    }

    testsupport::TempDir dir;
    FakeMixer cards{dir.path(), FAKEMIXER_PLUGIN};
};

TEST_F(AlsaMixerTest, SetWritesTruncatedValuesOnEveryChannel) {
    // Each value is volume * 255 truncated: 0.5 gives 127.5 → 127 and 0.999 gives 254.745 → 254;
    // NaN writes 0 and 7.0 is held at 255.
    const std::pair<double, const char*> cases[] = {
        {0.5, "127,127"}, {1.0, "255,255"}, {0.0, "0,0"}, {0.999, "254,254"}, {std::nan(""), "0,0"}, {7.0, "255,255"},
    };
    for (const auto& [volume, values] : cases) {
        AlsaMixer("stereo").set(volume);
        EXPECT_EQ(cards.masterValues("stereo"), values) << volume;
    }
    // Both channels of the Master control get the same value, and amixer reports each one on its
    // own line.
    AlsaMixer("stereo").set(0.5);
    const std::string shown = amixer("stereo");
    EXPECT_NE(shown.find("Front Left: Playback 127"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Front Right: Playback 127"), std::string::npos) << shown;
}

TEST_F(AlsaMixerTest, GetReadsFrontLeftAsAFraction) {
    // Only the first channel is read: "255,0" gives 1.0 and "0,255" gives 0.0, and 51 / 255 = 0.2.
    const std::pair<const char*, double> cases[] = {{"255,0", 1.0}, {"0,255", 0.0}, {"51,51", 0.2}};
    for (const auto& [values, volume] : cases) {
        cards.setState("stereo", FakeMixer::kMaster, values);
        EXPECT_DOUBLE_EQ(AlsaMixer("stereo").get(), volume) << values;
    }
    // What amixer sets, the mixer reads.
    testsupport::commandOutput("amixer -D stereo sset Master 102");
    // amixer stored 102, and 102 / 255 = 0.4.
    EXPECT_DOUBLE_EQ(AlsaMixer("stereo").get(), 0.4);
}

TEST_F(AlsaMixerTest, TheFirstElementInMixerOrderIsUsed) {
    // The pcm_master card has more than one volume element; only the first in mixer order is
    // written, so PCM keeps its 50,50.
    AlsaMixer("pcm_master").set(1.0);
    EXPECT_EQ(cards.masterValues("pcm_master"), "255,255");
    EXPECT_EQ(cards.values("pcm_master", "PCM Playback Volume"), "50,50");
    const std::string shown = amixer("pcm_master");
    EXPECT_NE(shown.find("Front Left: Playback 255"), std::string::npos) << shown;
}

TEST_F(AlsaMixerTest, AnEmptyRangeReadsAsZero) {
    // The flat card stores a single value, 5; get gives 0 and set leaves the stored value
    // unchanged.
    cards.setState("flat", FakeMixer::kMaster, "5");
    AlsaMixer flat("flat");
    EXPECT_EQ(flat.get(), 0.0);
    flat.set(0.7);
    EXPECT_EQ(flat.get(), 0.0);
    EXPECT_EQ(cards.masterValues("flat"), "5");
}

TEST_F(AlsaMixerTest, FailuresNameTheStep) {
    // Each message carries the text of the failing step, followed by the system error text when
    // there is one.
    EXPECT_EQ(failureOf([] { AlsaMixer("nosuch"); }), "Could not attach to card: No such file or directory");
    EXPECT_EQ(failureOf([] { AlsaMixer("capture"); }), "Could not find any mixer element");
    cards.setState("failing", FakeMixer::kMaster, "9,9");
    AlsaMixer failing("failing");
    EXPECT_EQ(failureOf([&] { failing.set(1.0); }), "Could not set playback volume: Input/output error");
    EXPECT_EQ(cards.masterValues("failing"), "9,9");
    // The failed write did not reach the card, so get still reads 9 out of 255.
    EXPECT_DOUBLE_EQ(failing.get(), 9.0 / 255.0);
}

TEST_F(AlsaMixerTest, SilencedAlsaWritesNothingOnStandardError) {
    testsupport::TempDir capture;
    const std::string path = capture.file("stderr");
    // Standard error goes to a file while the mixer fails, and it is restored from saved before
    // the expectations run.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    // Called after the redirect and before the failing attach, so that any ALSA diagnostic would
    // land in the captured file.
    silenceAlsaErrors();
    const std::string failure = failureOf([] { AlsaMixer("nosuch"); });
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    EXPECT_EQ(failure, "Could not attach to card: No such file or directory");
    std::ifstream in(path);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), "");
}

TEST_F(AlsaMixerTest, ProgramWideCardName) {
    cards.setState("stereo", FakeMixer::kMaster, "255,255");
    EXPECT_EQ(getAlsaVolume(), 1.0);  // "default" shares the stereo card's state
    // Each call opens the card named by the global cardName; 0.2 * 255 = 51.
    cardName = "pcm_master";
    setAlsaVolume(0.2);
    EXPECT_EQ(cards.masterValues("pcm_master"), "51,51");
    cardName = "capture";
    EXPECT_EQ(failureOf([] { getAlsaVolume(); }), "Could not find any mixer element");
    EXPECT_EQ(failureOf([] { setAlsaVolume(0.5); }), "Could not find any mixer element");
}

}  // namespace
}  // namespace spkControl
}  // namespace velmo
