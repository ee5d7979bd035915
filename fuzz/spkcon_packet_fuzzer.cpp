// Fuzzes the spkcon frame parser with arbitrary bytes cut into arbitrary
// chunks. Every payload it delivers must be 1 to 65535 bytes long and must
// survive a round trip through the writer and a fresh parser unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/spkcon/SpkconPacket.h"

namespace {

using quarn::SpkconPacket;

// Keeps every payload the parser hands to its delegate, in the order they arrive, so each can be
// checked after the whole input is consumed.
class Collector : public SpkconPacket::Delegate {
public:
    void onReceiveData(const std::string& payload) override { payloads.push_back(payload); }
    std::vector<std::string> payloads;
};

// Aborts unless the payload is 1 to kMaxPayloadSize bytes, its frame is exactly kFrameOverhead
// bytes longer, and a new parser fed that single frame delivers exactly one payload equal to it.
void checkRoundTrip(const std::string& payload) {
    if (payload.empty() || payload.size() > SpkconPacket::kMaxPayloadSize) {
        std::abort();
    }
    SpkconPacket writer;
    const std::vector<uint8_t>& frame = writer.createPacket(payload);
    if (frame.size() != payload.size() + SpkconPacket::kFrameOverhead) {
        std::abort();
    }
    auto collector = std::make_shared<Collector>();
    SpkconPacket reader;
    reader.setDelegate(collector);
    reader.parsePacket(frame);
    if (collector->payloads.size() != 1 || collector->payloads[0] != payload) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    auto collector = std::make_shared<Collector>();
    // The log callback aborts on a record with no text, function or file, so every log line the
    // parser writes on random input is checked as well.
    SpkconPacket codec([](const SpkconPacket::LogRecord& record) {
        if (record.text.empty() || record.function == nullptr || record.file == nullptr) {
            std::abort();
        }
    });
    codec.setDelegate(collector);
    while (provider.remaining_bytes() > 0) {
        // Chunk sizes run from 0 to 4096, so empty chunks are fed too; near the end ConsumeBytes
        // may return fewer bytes than asked.
        const auto chunkSize = provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
        // Only a draw of 0 out of 0 to 15 resets, so roughly one chunk in sixteen is followed by a
        // reset of the parser in the middle of the stream.
        const bool resetAfter = provider.ConsumeIntegralInRange<int>(0, 15) == 0;
        std::vector<uint8_t> chunk = provider.ConsumeBytes<uint8_t>(chunkSize);
        codec.parsePacket(chunk.data(), chunk.size());
        if (resetAfter) {
            codec.reset();
        }
    }
    for (const auto& payload : collector->payloads) {
        checkRoundTrip(payload);
    }
    return 0;
}
