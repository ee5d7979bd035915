// The frame codec on its own: framing, reassembly across chunks, recovery
// after framing errors and the size limits. Links the codec alone, without
// the daemon's logger.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/spkcon/SpkconPacket.h"

namespace {

using quarn::SpkconPacket;
using Bytes = std::vector<uint8_t>;

class Collector : public SpkconPacket::Delegate {
public:
    void onReceiveData(const std::string& payload) override { payloads.push_back(payload); }
    std::vector<std::string> payloads;
};

Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A frame built by hand, independent of the writer under test.
Bytes handFrame(const std::string& payload) {
    Bytes out =
        bytes({0xFF, 0x02, static_cast<int>((payload.size() >> 8) & 0xFF), static_cast<int>(payload.size() & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0xFF);
    out.push_back(0x03);
    return out;
}

struct Fixture {
    Fixture() {
        codec = std::make_unique<SpkconPacket>([this](const SpkconPacket::LogRecord& record) {
            logs.push_back(record.text);
            functions.push_back(record.function);
        });
        codec->setDelegate(collector);
    }
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    std::unique_ptr<SpkconPacket> codec;
    std::vector<std::string> logs;
    std::vector<std::string> functions;
};

struct ParseCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<std::string> payloads;
    std::vector<std::string> logs;
};

TEST(SpkconPacketTest, ParsesTableOfStreams) {
    const std::string big(300, 'x');
    const std::string withMarkers = std::string(
        "a\xFF\x03"
        "b\xFF\x02"
        "c",
        7);
    const std::string largest(SpkconPacket::kMaxPayloadSize, '\xFF');
    const std::vector<ParseCase> cases = {
        {"empty object", {bytes({0xFF, 0x02, 0x00, 0x02, 0x7B, 0x7D, 0xFF, 0x03})}, {"{}"}, {}},
        {"two frames in one chunk", {concat({handFrame("{\"a\":1}"), handFrame("[2]")})}, {"{\"a\":1}", "[2]"}, {}},
        {"frame split over three chunks",
         {bytes({0xFF}), bytes({0x02, 0x00}), concat({bytes({0x03}), toBytes("abc"), bytes({0xFF, 0x03})})},
         {"abc"},
         {}},
        {"frame and the start of the next",
         {concat({handFrame("one"), bytes({0xFF, 0x02, 0x00})}),
          concat({bytes({0x03}), toBytes("two"), bytes({0xFF, 0x03})})},
         {"one", "two"},
         {}},
        {"payload holding FF 03 and FF 02", {handFrame(withMarkers)}, {withMarkers}, {}},
        {"length 01 00 takes exactly 256 bytes", {handFrame(std::string(256, '\x03'))}, {std::string(256, '\x03')}, {}},
        {"largest payload", {handFrame(largest)}, {largest}, {}},
        {"stray newline before a frame",
         {concat({toBytes("\n"), handFrame("{}")})},
         {"{}"},
         {"data is not start marker1(10)"}},
        {"a run of stray bytes logs once",
         {concat({toBytes("garbage\r\n"), handFrame("ok")})},
         {"ok"},
         {"data is not start marker1(103)"}},
        {"stray bytes spread over chunks",
         {toBytes("ab"), toBytes("cd"), handFrame("ok")},
         {"ok"},
         {"data is not start marker1(97)"}},
        {"stray FF right before a frame",
         {concat({bytes({0xFF}), handFrame("{}")})},
         {"{}"},
         {"data is not start marker2(255)"}},
        {"bad second start marker",
         {concat({bytes({0xFF, 0x05}), handFrame("x")})},
         {"x"},
         {"data is not start marker2(5)"}},
        {"bad first end marker, then a good frame",
         {concat({bytes({0xFF, 0x02, 0x00, 0x01, 'a', 0x7B}), handFrame("b")})},
         {"b"},
         {"data is not end marker1(123)"}},
        {"bad second end marker, then a good frame",
         {concat({bytes({0xFF, 0x02, 0x00, 0x01, 'a', 0xFF, 0x00}), handFrame("b")})},
         {"b"},
         {"data is not end marker2(0)"}},
        {"bad second end marker that opens the next frame",
         {concat({bytes({0xFF, 0x02, 0x00, 0x01, 'a', 0xFF, 0xFF, 0x02, 0x00, 0x01, 'b', 0xFF, 0x03})})},
         {"b"},
         {"data is not end marker2(255)"}},
        {"zero length frame is refused, the next one arrives",
         {concat({bytes({0xFF, 0x02, 0x00, 0x00, 0xFF, 0x03}), handFrame("{}")})},
         {"{}"},
         {"data is not end marker1(3)"}},
        {"empty chunk", {Bytes()}, {}, {}},
        {"after an error the next chunk parses from the start",
         {bytes({0xFF, 0x02, 0x00, 0x01, 'a', 0x00}), handFrame(big)},
         {big},
         {"data is not end marker1(0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& chunk : c.chunks) {
            f.codec->parsePacket(chunk);
        }
        EXPECT_EQ(f.collector->payloads, c.payloads);
        EXPECT_EQ(f.logs, c.logs);
        for (const auto& function : f.functions) {
            EXPECT_EQ(function, "parsePacket");
        }
    }
}

TEST(SpkconPacketTest, ByteAtATimeDeliversOnTheFinalByte) {
    Fixture f;
    const Bytes frame = handFrame("{\"command\":\"play\",\"requestId\":7}");
    for (std::size_t i = 0; i < frame.size(); ++i) {
        f.codec->parsePacket(&frame[i], 1);
        const std::size_t expected = i + 1 == frame.size() ? 1 : 0;
        ASSERT_EQ(f.collector->payloads.size(), expected) << "after byte " << i;
    }
    EXPECT_EQ(f.collector->payloads[0], "{\"command\":\"play\",\"requestId\":7}");
    EXPECT_TRUE(f.logs.empty());
}

TEST(SpkconPacketTest, WriterFramesAndRefusesWhatCannotBeFramed) {
    Fixture f;
    EXPECT_EQ(f.codec->createPacket("{}"), bytes({0xFF, 0x02, 0x00, 0x02, 0x7B, 0x7D, 0xFF, 0x03}));

    const std::string largest(SpkconPacket::kMaxPayloadSize, 'z');
    const Bytes& frame = f.codec->createPacket(largest);
    ASSERT_EQ(frame.size(), largest.size() + 6);
    EXPECT_EQ(frame[2], 0xFF);
    EXPECT_EQ(frame[3], 0xFF);
    EXPECT_EQ(handFrame(largest), frame);

    // A shorter payload after a long one: the reused buffer holds just the new frame.
    EXPECT_EQ(f.codec->createPacket("a"), handFrame("a"));
    EXPECT_TRUE(f.logs.empty());

    EXPECT_TRUE(f.codec->createPacket(std::string(SpkconPacket::kMaxPayloadSize + 1, 'z')).empty());
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_EQ(f.logs[0], "payload too large. size=65536 max=65535");

    EXPECT_TRUE(f.codec->createPacket("").empty());
    ASSERT_EQ(f.logs.size(), 2u);
    EXPECT_EQ(f.logs[1], "no data.");
}

TEST(SpkconPacketTest, ResetDropsAPartialFrame) {
    Fixture f;
    const Bytes frame = handFrame("first");
    f.codec->parsePacket(frame.data(), 5);
    f.codec->reset();
    f.codec->parsePacket(handFrame("second"));
    EXPECT_EQ(f.collector->payloads, std::vector<std::string>{"second"});
    EXPECT_TRUE(f.logs.empty());
}

TEST(SpkconPacketTest, MissingDelegateAndMissingHookAreHarmless) {
    std::vector<std::string> logs;
    SpkconPacket logged([&logs](const SpkconPacket::LogRecord& r) { logs.push_back(r.text); });
    logged.parsePacket(handFrame("x"));
    EXPECT_EQ(logs, std::vector<std::string>{"[ASSERT] notifyReceiveData(delegate_)"});

    // The controller library's use: no hook, so framing errors pass silently.
    SpkconPacket silent;
    auto collector = std::make_shared<Collector>();
    silent.setDelegate(collector);
    silent.parsePacket(concat({toBytes("junk"), handFrame("y"), bytes({0xFF, 0x02, 0x00, 0x00, 0xFF, 0x03})}));
    EXPECT_TRUE(silent.createPacket("").empty());
    EXPECT_EQ(collector->payloads, std::vector<std::string>{"y"});
}

// A delegate that throws leaves the codec ready for the next frame.
TEST(SpkconPacketTest, ThrowingDelegateLeavesCodecUsable) {
    struct Thrower : SpkconPacket::Delegate {
        void onReceiveData(const std::string& payload) override {
            seen.push_back(payload);
            if (seen.size() == 1) {
                throw std::runtime_error("boom");
            }
        }
        std::vector<std::string> seen;
    };
    auto thrower = std::make_shared<Thrower>();
    SpkconPacket codec;
    codec.setDelegate(thrower);
    EXPECT_THROW(codec.parsePacket(handFrame("a")), std::runtime_error);
    codec.parsePacket(handFrame("b"));
    EXPECT_EQ(thrower->seen, (std::vector<std::string>{"a", "b"}));
}

std::string randomPayload(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::size_t length;
    switch (kind(rng)) {
        case 0:
            length = 1;
            break;
        case 1:
            length = std::uniform_int_distribution<std::size_t>(60000, SpkconPacket::kMaxPayloadSize)(rng);
            break;
        default:
            length = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
            break;
    }
    std::string payload(length, '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> marker(0, 7);
    for (auto& c : payload) {
        // Plenty of marker bytes, which must never be taken as markers.
        int pick = marker(rng);
        c = static_cast<char>(pick == 0 ? 0xFF : pick == 1 ? 0x03 : pick == 2 ? 0x02 : byte(rng));
    }
    return payload;
}

// Splits `stream` at random points and feeds the pieces in order.
void feedSplit(SpkconPacket& codec, const Bytes& stream, std::mt19937& rng) {
    std::size_t offset = 0;
    std::uniform_int_distribution<int> shape(0, 3);
    while (offset < stream.size()) {
        std::size_t left = stream.size() - offset;
        std::size_t size;
        switch (shape(rng)) {
            case 0:
                size = 1;
                break;
            case 1:
                size = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
                break;
            case 2:
                size = std::uniform_int_distribution<std::size_t>(1, 2048)(rng);
                break;
            default:
                size = std::uniform_int_distribution<std::size_t>(1, 70000)(rng);
                break;
        }
        size = std::min(size, left);
        codec.parsePacket(stream.data() + offset, size);
        offset += size;
    }
}

TEST(SpkconPacketTest, PropertyRandomPayloadsSplitAtRandomPointsRoundTrip) {
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        Fixture f;
        SpkconPacket writer;
        std::vector<std::string> sent;
        Bytes stream;
        const int frames = std::uniform_int_distribution<int>(1, 20)(rng);
        for (int i = 0; i < frames; ++i) {
            sent.push_back(randomPayload(rng));
            const Bytes& frame = writer.createPacket(sent.back());
            ASSERT_EQ(frame, handFrame(sent.back()));
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        feedSplit(*f.codec, stream, rng);
        ASSERT_EQ(f.collector->payloads.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(f.collector->payloads[i], sent[i]) << "frame " << i;
        }
        EXPECT_TRUE(f.logs.empty());
    }
}

TEST(SpkconPacketTest, PropertyStrayBytesBetweenFramesLoseNoFrame) {
    const unsigned seed = 7031;
    std::mt19937 rng(seed);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        Fixture f;
        std::vector<std::string> sent;
        Bytes stream;
        std::size_t gaps = 0;
        const int frames = std::uniform_int_distribution<int>(1, 15)(rng);
        for (int i = 0; i < frames; ++i) {
            // Stray bytes without FF cannot be mistaken for a frame start.
            const std::size_t stray = std::uniform_int_distribution<std::size_t>(0, 3)(rng) == 0
                                          ? std::uniform_int_distribution<std::size_t>(1, 40)(rng)
                                          : 0;
            for (std::size_t k = 0; k < stray; ++k) {
                stream.push_back(static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 0xFE)(rng)));
            }
            gaps += stray > 0 ? 1 : 0;
            sent.push_back(randomPayload(rng));
            const Bytes frame = handFrame(sent.back());
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        feedSplit(*f.codec, stream, rng);
        EXPECT_EQ(f.collector->payloads, sent);
        // One log line per run of stray bytes (a run may span chunks).
        EXPECT_EQ(f.logs.size(), gaps);
    }
}

}  // namespace
