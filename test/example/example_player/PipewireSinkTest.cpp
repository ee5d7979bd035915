// The PipeWire sink where no server is needed: the device names of `init`,
// refused opens and the exact form of their log lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <regex>
#include <string>

#include "example/example_player/PipewireSink.h"
#include "support/TempDir.h"

namespace {

using velmo::sink::IPcmSink;
using velmo::sink::PipewireSink;

/// The whole line the sink writes for `level` and `text`.
std::regex logLine(const std::string& level, const std::string& text) {
    // Every regex metacharacter; the replacement "\$&" puts a backslash before each match so the
    // text is matched literally, e.g. "init()" becomes "init\(\)".
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // The line must start with a bracketed date and time, the logger name and the level, then the
    // source file with any line number, then the escaped text and a newline; regex_search lets it
    // sit anywhere in the captured output.
    return std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[quarn\] \[)" + level +
                      R"(\] \[PipewireSink\.cpp:\d+\] )" + std::regex_replace(text, special, R"(\$&)") + "\n");
}

bool hasLine(const std::string& out, const std::string& level, const std::string& text) {
    return std::regex_search(out, logLine(level, text));
}

// One init case: the name given (none means a null pointer), whether the unknown-device warning is
// expected, and the name deviceName() should then report.
struct InitCase {
    std::optional<std::string> name;
    bool warns;
    std::string kept;
};

TEST(PipewireSinkTest, InitKeepsTheNameAndWarnsAboutUnknownDevices) {
    // An empty name is treated like no name and becomes "default"; only "hdmi" warns, and it is
    // still kept.
    const InitCase cases[] = {
        {std::nullopt, false, "default"},           {std::string(), false, "default"},
        {std::string("default"), false, "default"}, {std::string("system"), false, "system"},
        {std::string("hdmi"), true, "hdmi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("(none)"));
        PipewireSink sink;
        // Stdout is captured around init alone, so each case's lines are checked in isolation.
        testing::internal::CaptureStdout();
        EXPECT_EQ(sink.init(c.name ? c.name->c_str() : nullptr), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sink.deviceName(), c.kept);
        EXPECT_TRUE(hasLine(out, "info", "PipewireSink::init()")) << out;
        EXPECT_EQ(out.find("Could not find device") != std::string::npos, c.warns) << out;
        if (c.warns) {
            EXPECT_TRUE(hasLine(out, "warning",
                                "Could not find device: hdmi. If there is no audio, try using one of 'default' "
                                "'system' "))
                << out;
        }
    }
}

TEST(PipewireSinkTest, UnknownSampleTypeIsRefusedWithoutTouchingPipewire) {
    PipewireSink sink;
    sink.init(nullptr);
    testing::internal::CaptureStdout();
    // The refusal must come before any connection attempt, so neither an error line nor the
    // success line appears, and start still finds no stream (1).
    EXPECT_EQ(sink.open(48000, 4), IPcmSink::kUnsupportedSampleType);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ(out.find("[error]"), std::string::npos) << out;
    EXPECT_EQ(out.find("connected successfully"), std::string::npos) << out;
    EXPECT_EQ(sink.start(), 1);
}

TEST(PipewireSinkTest, StartBeforeOpenFindsNoStream) {
    PipewireSink sink;
    sink.init(nullptr);
    // Without open, start reports 1 while pause, stop and close still return 0.
    EXPECT_EQ(sink.start(), 1);
    EXPECT_EQ(sink.pause(), 0);
    EXPECT_EQ(sink.stop(), 0);
    EXPECT_EQ(sink.close(), 0);
    EXPECT_FALSE(sink.isOpen());
}

TEST(PipewireSinkTest, OpenWithoutServerReturns3) {
    // An empty runtime directory, with the PipeWire overrides unset, gives open no server to
    // reach; setenv changes this process's environment for any later test too.
    testsupport::TempDir empty;
    ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PIPEWIRE_REMOTE");
    PipewireSink sink;
    sink.init(nullptr);
    testing::internal::CaptureStdout();
    // The failed connection maps to kOutputRefused, logged as an info line for open and then the
    // error line.
    EXPECT_EQ(sink.open(48000, IPcmSink::kSampleS16LE), IPcmSink::kOutputRefused);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(hasLine(out, "info", "PipewireSink::open()")) << out;
    EXPECT_TRUE(hasLine(out, "error", "Failed to connect to Pipewire core")) << out;
    EXPECT_EQ(out.find("connected successfully"), std::string::npos) << out;
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ(sink.start(), 1);
}

}  // namespace
