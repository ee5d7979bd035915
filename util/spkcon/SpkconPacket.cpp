/*
 * Builds and parses spkcon frames. createPacket writes the start pair, two length bytes, the
 * payload and the end pair into the reused frame_ buffer. parsePacket runs a byte-at-a-time state
 * machine over state_, the length and payload accumulators and hunting_, and calls
 * notifyReceiveData when an end pair completes a frame. framingError and notifyReceiveData both
 * end in reset, so after either one the parser starts over at the first start marker. All logging
 * goes through the optional hook.
 */
#include "util/spkcon/SpkconPacket.h"

#include <utility>

namespace quarn {

namespace {
// This byte opens both the start pair and the end pair; kStart and kEnd tell the two apart.
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStart = 0x02;
constexpr uint8_t kEnd = 0x03;
}  // namespace

SpkconPacket::SpkconPacket(LogHook hook) : hook_(std::move(hook)) {}

void SpkconPacket::setDelegate(std::shared_ptr<Delegate> delegate) noexcept {
    delegate_ = std::move(delegate);
}

void SpkconPacket::log(LogSeverity severity, int line, const char* function, std::string text) const {
    if (!hook_) {
        return;
    }
    hook_(LogRecord{severity, __FILE__, line, function, std::move(text)});
}

// Example: the payload "abc" gives FF 02 00 03 61 62 63 FF 03, which is 3 + kFrameOverhead = 9
// bytes.
const std::vector<uint8_t>& SpkconPacket::createPacket(const std::string& payload) {
    // The buffer is cleared in both refusal cases, so the caller sees an empty frame rather than
    // the previous one.
    if (payload.empty()) {
        frame_.clear();
        log(LogSeverity::kError, __LINE__, __func__, "no data.");
        return frame_;
    }
    if (payload.size() > kMaxPayloadSize) {
        frame_.clear();
        log(LogSeverity::kError, __LINE__, __func__,
            "payload too large. size=" + std::to_string(payload.size()) + " max=" + std::to_string(kMaxPayloadSize));
        return frame_;
    }
    const std::size_t n = payload.size();
    // resize keeps the capacity of earlier frames, so frames no larger than one already built need
    // no new allocation.
    frame_.resize(n + kFrameOverhead);
    frame_[0] = kMarker;
    frame_[1] = kStart;
    // The length is big-endian: n = 300 gives 0x01 then 0x2C. The kMaxPayloadSize check above
    // keeps n within 16 bits, so nothing is lost in the shift.
    frame_[2] = static_cast<uint8_t>(n >> 8);
    frame_[3] = static_cast<uint8_t>(n & 0xFF);
    for (std::size_t i = 0; i < n; ++i) {
        frame_[4 + i] = static_cast<uint8_t>(payload[i]);
    }
    frame_[n + 4] = kMarker;
    frame_[n + 5] = kEnd;
    return frame_;
}

// Only parser state is cleared; frame_, hook_ and delegate_ stay as they are, so a writer on
// another thread is not disturbed.
void SpkconPacket::reset() noexcept {
    state_ = kStartMarker1;
    hunting_ = false;
    length_bytes_.clear();
    payload_bytes_.clear();
    expected_length_ = 0;
    length_count_ = 0;
    payload_count_ = 0;
}

// The log text reads, for example, "data is not end marker1(7)". After the reset an FF byte is
// taken at once as the first start marker, so "FF FF 02 ..." loses no frame. Any other byte sets
// hunting_, which makes the following non-FF bytes pass without further log lines.
void SpkconPacket::framingError(const char* what, uint8_t byte, int line) {
    // The function name is the caller's: framing errors belong to parsePacket.
    log(LogSeverity::kError, line, "parsePacket", std::string(what) + "(" + std::to_string(byte) + ")");
    reset();
    // The offending byte may itself open the next frame.
    if (byte == kMarker) {
        state_ = kStartMarker2;
    } else {
        hunting_ = true;
    }
}

// The payload must be copied out first, because reset clears payload_bytes_.
void SpkconPacket::notifyReceiveData() {
    std::string payload(payload_bytes_.begin(), payload_bytes_.end());
    reset();
    if (!delegate_) {
        log(LogSeverity::kCritical, __LINE__, __func__, "[ASSERT] notifyReceiveData(delegate_)");
        return;
    }
    delegate_->onReceiveData(payload);
}

// A null pointer is ignored, whatever size comes with it.
void SpkconPacket::parsePacket(const uint8_t* data, std::size_t size) {
    if (data == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        switch (state_) {
            case kStartMarker1:
                if (b == kMarker) {
                    hunting_ = false;
                    state_ = kStartMarker2;
                } else if (!hunting_) {
                    framingError("data is not start marker1", b, __LINE__);
                }
                break;
            case kStartMarker2:
                if (b == kStart) {
                    state_ = kLength;
                } else {
                    framingError("data is not start marker2", b, __LINE__);
                }
                break;
            case kLength:
                length_bytes_.push_back(b);
                ++length_count_;
                // The two length bytes may arrive in different chunks, because length_bytes_ and
                // length_count_ persist between calls. Example: 01 then 2C gives expected_length_
                // = 300.
                if (length_count_ >= 2) {
                    expected_length_ = static_cast<uint16_t>((length_bytes_[0] << 8) | length_bytes_[1]);
                    payload_bytes_.reserve(expected_length_);
                    state_ = kPayload;
                }
                break;
            case kPayload:
                // The length is compared after the byte is counted: a frame
                // announcing 0 bytes still takes one byte here and then fails
                // on its end marker. The writer never produces such frames.
                payload_bytes_.push_back(b);
                ++payload_count_;
                // payload_count_ persists across chunks, so a payload split over several recv
                // reads is assembled here.
                if (payload_count_ >= expected_length_) {
                    state_ = kEndMarker1;
                }
                break;
            case kEndMarker1:
                if (b == kMarker) {
                    state_ = kEndMarker2;
                } else {
                    framingError("data is not end marker1", b, __LINE__);
                }
                break;
            case kEndMarker2:
                if (b == kEnd) {
                    notifyReceiveData();
                } else {
                    framingError("data is not end marker2", b, __LINE__);
                }
                break;
            // state_ is a plain int32_t, so any value outside the enum is sent back to the start.
            default:
                reset();
                break;
        }
    }
}

}  // namespace quarn
