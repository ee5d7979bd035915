// The play-log events and streaming metrics that the streaming engine reports
// for every item it plays: four metrics (session start, playback-info fetch,
// playback statistics, session end) and one play log, each with its JSON
// form.
//
// Times are milliseconds since the Unix epoch (0: not set); positions are
// seconds. In JSON every time, "ts" and the user id are integers; positions
// are floating-point numbers.
//
// Threads: an event is a plain record owned by one place at a time (a slot or
// the pending list of `EventManager`, or the engine while it fills it in);
// whoever owns it reads and writes it, under the engine mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/Json.h"

namespace quarn {

/// Base of all events: the envelope every event carries.
class VelmoEvent {
public:
    /// `userIdText` must be all decimal digits and fit 64 bits; any other
    /// text gives user id 0 and the error line "Invalid conversion from ***
    /// to int" (the text itself is a credential and is never logged).
    VelmoEvent(const std::string& userIdText, std::string accessToken, std::string clientToken);
    virtual ~VelmoEvent() = default;
    VelmoEvent(const VelmoEvent&) = default;
    VelmoEvent& operator=(const VelmoEvent&) = default;

    /// The event as sent: "client", "group", "name", "payload", "ts", "user",
    /// "uuid" (new at every call) and "version".
    virtual Json toJson() const;

    /// The user id text as a number; nullopt unless it is one or more
    /// decimal digits (nothing else) whose value fits 64 bits.
    static std::optional<uint64_t> parseUserId(const std::string& text) noexcept;

    uint64_t ts = 0;  ///< set when queued (`EventManager::addEvent`)
    uint64_t user_id = 0;
    std::string access_token;
    std::string client_token;

protected:
    /// The envelope with "group", "name", "payload" and "version" filled in.
    Json envelope(const char* group, const char* name, Json payload) const;
};

/// "VIDEO" for media type 1, "TRACK" for any other.
const char* productTypeFor(int mediaType) noexcept;

namespace StreamingMetrics {

class StreamingSessionStart : public VelmoEvent {
public:
    StreamingSessionStart(const std::string& userIdText, std::string accessToken, std::string clientToken,
                          std::string hardwarePlatform);
    Json toJson() const override;

    std::string streaming_session_id;
    uint64_t timestamp = 0;
    std::string start_reason;  ///< "IMPLICIT" or "EXPLICIT"
    std::string hardware_platform;
};

class PlaybackInfoFetch : public VelmoEvent {
public:
    using VelmoEvent::VelmoEvent;
    /// "errorMessage" is null when the end reason is "COMPLETE".
    Json toJson() const override;

    std::string streaming_session_id;
    uint64_t start_timestamp = 0;
    uint64_t end_timestamp = 0;
    std::string end_reason;  ///< "COMPLETE" or "ERROR"
    std::string error_message;
};

class PlaybackStatistics : public VelmoEvent {
public:
    /// A buffering spell after playback began.
    struct Stall {
        std::string reason;  ///< "SEEK" or "UNEXPECTED"
        double position = 0;
        uint64_t start_timestamp = 0;
        uint64_t end_timestamp = 0;  ///< 0 while it lasts
    };

    PlaybackStatistics(const std::string& userIdText, std::string accessToken, std::string clientToken, int mediaType);
    Json toJson() const override;

    std::string streaming_session_id;
    uint64_t ideal_start_timestamp = 0;
    uint64_t actual_start_timestamp = 0;
    std::string product_type;
    std::string actual_product_id;
    std::string actual_asset_presentation;
    std::string actual_audio_mode;
    std::string actual_quality;
    std::string cdm;
    std::vector<Stall> stalls;
    std::string end_reason;
    uint64_t end_timestamp = 0;
};

class StreamingSessionEnd : public VelmoEvent {
public:
    using VelmoEvent::VelmoEvent;
    Json toJson() const override;

    std::string streaming_session_id;
    uint64_t timestamp = 0;
};

}  // namespace StreamingMetrics

class PlayLogEvent : public VelmoEvent {
public:
    struct Action {
        uint64_t timestamp = 0;
        double position = 0;
        std::string action_type;  ///< "PLAYBACK_START" or "PLAYBACK_STOP"
    };

    /// `properties`: the item's "properties" object as JSON text; its
    /// "source_type" and "source_id" are taken when both are strings.
    PlayLogEvent(const std::string& userIdText, std::string accessToken, std::string clientToken,
                 std::string requestedProductId, int mediaType, const std::string& properties);
    Json toJson() const override;

    /// Appends {time, positionMs / 1000, actionType}.
    void addAction(const std::string& actionType, int64_t positionMs, uint64_t time);

    std::string playback_session_id;
    uint64_t start_timestamp = 0;
    double start_asset_position = 0;
    bool is_post_paywall = true;
    std::string product_type;
    std::string requested_product_id;
    std::string actual_product_id;
    std::string actual_asset_presentation;
    std::string actual_audio_mode;
    std::string actual_quality;
    std::string source_type;
    std::string source_id;
    std::vector<Action> actions;
    uint64_t end_timestamp = 0;
    double end_asset_position = 0;
};

}  // namespace quarn
