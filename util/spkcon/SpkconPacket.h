// Frame codec of the spkcon link.
//
// A frame is FF 02, the payload length as an unsigned 16-bit big-endian
// number, the payload bytes (not escaped, not inspected) and FF 03. The writer
// frames one payload; the parser cuts a byte stream, fed in chunks of any size,
// back into payloads and hands each to the delegate.
//
// Both ends of the link use this one codec. The daemon gives it a log hook;
// the controller library constructs it without one and it stays silent.
//
// Threads: no lock inside. One thread may run `createPacket` while another
// runs `parsePacket` or `reset` on the same codec (the writer touches only
// the frame buffer, the parser never does). Two threads must not run
// `createPacket` at the same time, nor two parser calls. `setDelegate` is
// called before the first `parsePacket`.
//
// Delegate: `onReceiveData` is called on the parsing thread, inside
// `parsePacket`, once per completed frame, in stream order. The parser has
// already been reset when it is called, so the delegate may throw without
// leaving the codec in a half state (the exception leaves `parsePacket` and
// the rest of that chunk is not parsed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarn {

class SpkconPacket {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        /// The payload of one complete frame.
        virtual void onReceiveData(const std::string& payload) = 0;
    };

    enum class LogSeverity { kError, kCritical };

    /// One log line of the codec, with the source location of its origin.
    struct LogRecord {
        LogSeverity severity;
        const char* file;
        int line;
        const char* function;
        std::string text;
    };
    /// Called on the thread of the codec call that logs. Must not throw.
    using LogHook = std::function<void(const LogRecord&)>;

    static constexpr std::size_t kMaxPayloadSize = 65535;
    static constexpr std::size_t kFrameOverhead = 6;

    /// `hook` receives the codec's log lines; without one the codec is silent.
    explicit SpkconPacket(LogHook hook = nullptr);

    SpkconPacket(const SpkconPacket&) = delete;
    SpkconPacket& operator=(const SpkconPacket&) = delete;

    /// The receiver of completed payloads; the codec keeps it alive.
    void setDelegate(std::shared_ptr<Delegate> delegate) noexcept;

    /// Frames `payload` into the codec's frame buffer and returns it; valid
    /// until the next `createPacket`. An empty payload or one longer than
    /// `kMaxPayloadSize` is refused with a log line and gives an empty buffer.
    const std::vector<uint8_t>& createPacket(const std::string& payload);

    /// Parses one chunk. A framing error is logged once, the partial frame is
    /// dropped and parsing resumes at the next start marker, in the same
    /// chunk or a later one.
    void parsePacket(const uint8_t* data, std::size_t size);
    void parsePacket(const std::vector<uint8_t>& chunk) { parsePacket(chunk.data(), chunk.size()); }

    /// Drops any partly received frame (for a new connection). The frame
    /// buffer is not touched.
    void reset() noexcept;

private:
    enum State : int32_t {
        kStartMarker1 = 0,
        kStartMarker2 = 1,
        kLength = 2,
        kPayload = 3,
        kEndMarker1 = 4,
        kEndMarker2 = 5,
    };

    void notifyReceiveData();
    void framingError(const char* what, uint8_t byte, int line);
    void log(LogSeverity severity, int line, const char* function, std::string text) const;

    LogHook hook_;
    std::shared_ptr<Delegate> delegate_;
    int32_t state_ = kStartMarker1;
    bool hunting_ = false;  // after a framing error: skip silently to the next FF
    std::vector<uint8_t> length_bytes_;
    std::vector<uint8_t> payload_bytes_;
    std::vector<uint8_t> frame_;
    uint16_t expected_length_ = 0;
    uint32_t length_count_ = 0;
    uint32_t payload_count_ = 0;
};

}  // namespace quarn
