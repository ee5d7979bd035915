/*
 * Builds the JSON form of each event type. Every derived toJson checks its required times,
 * assembles its own payload object and hands it to envelope. envelope takes the base fields from
 * VelmoEvent::toJson (client, ts, user and a fresh uuid) and adds group, name, payload and version
 * 2. The constructors parse the user id once and keep the tokens. PlayLogEvent also pulls its
 * source fields from the item's properties text, and addAction collects the timed actions that its
 * toJson later lists.
 */
#include "playback/VelmoEvent.h"

#include <charconv>
#include <utility>

#include "framework/log/Log.h"
#include "playback/Uuid.h"

namespace quarn {

namespace {

// Fixed values sent under "client" in every event.
constexpr char kClientPlatform[] = "VELMO Connect";
constexpr char kClientVersion[] = "1.5.2.56";

}  // namespace

const char* productTypeFor(int mediaType) noexcept {
    // Only 1 selects VIDEO; 0, 2 or a negative type all give TRACK.
    return mediaType == 1 ? "VIDEO" : "TRACK";
}

std::optional<uint64_t> VelmoEvent::parseUserId(const std::string& text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    // The digit scan rejects signs, spaces and hex prefixes before from_chars sees the text, so
    // only plain decimals reach it.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    uint64_t value = 0;
    // Overflow makes from_chars report result_out_of_range: "18446744073709551615" parses, while
    // "18446744073709551616" gives nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

VelmoEvent::VelmoEvent(const std::string& userIdText, std::string accessToken, std::string clientToken)
    : access_token(std::move(accessToken)), client_token(std::move(clientToken)) {
    // On failure user_id keeps its default 0 and the event is still built.
    if (auto id = parseUserId(userIdText)) {
        user_id = *id;
    } else {
        // A fixed placeholder stands in for the text, so the user id text never reaches the log.
        QLOG_ERROR("Invalid conversion from {} to int", "***");
    }
}

Json VelmoEvent::toJson() const {
    Json event = Json::object();
    event["client"] = Json{{"platform", kClientPlatform}, {"token", client_token}, {"version", kClientVersion}};
    event["ts"] = ts;
    // "clientId" is always 0; "id" is the parsed user id, or 0 when parsing failed.
    event["user"] = Json{{"accessToken", access_token}, {"clientId", 0}, {"id", user_id}};
    // Every call draws a new uuid under the process-wide lock, so two toJson calls on the same
    // event give different uuids.
    event["uuid"] = generateUuid();
    return event;
}

Json VelmoEvent::envelope(const char* group, const char* name, Json payload) const {
    // The qualified call bypasses virtual dispatch. An unqualified toJson() would reach the
    // derived override, which calls envelope again and recurses without end.
    Json event = VelmoEvent::toJson();
    event["group"] = group;
    event["name"] = name;
    event["payload"] = std::move(payload);
    // Every event type goes out with envelope version 2.
    event["version"] = 2;
    return event;
}

namespace StreamingMetrics {

StreamingSessionStart::StreamingSessionStart(const std::string& userIdText, std::string accessToken,
                                             std::string clientToken, std::string hardwarePlatform)
    : VelmoEvent(userIdText, std::move(accessToken), std::move(clientToken)),
      hardware_platform(std::move(hardwarePlatform)) {}

Json StreamingSessionStart::toJson() const {
    // A zero timestamp is reported through QLOG_ASSERT; if the macro returns, the JSON is still
    // built with 0.
    if (timestamp == 0) {
        QLOG_ASSERT("toJson", "timestamp");
    }
    // The operating system fields and isOfflineModeStart are constants, not taken from any field.
    Json payload{{"hardwarePlatform", hardware_platform},
                 {"isOfflineModeStart", false},
                 {"operatingSystem", "Linux"},
                 {"operatingSystemVersion", "NA"},
                 {"startReason", start_reason},
                 {"streamingSessionId", streaming_session_id},
                 {"timestamp", timestamp}};
    return envelope("streaming_metrics", "streaming_session_start", std::move(payload));
}

Json PlaybackInfoFetch::toJson() const {
    if (start_timestamp == 0) {
        QLOG_ASSERT("toJson", "start_timestamp");
    }
    if (end_timestamp == 0) {
        QLOG_ASSERT("toJson", "end_timestamp");
    }
    Json payload{{"endReason", end_reason},
                 {"endTimestamp", end_timestamp},
                 {"startTimestamp", start_timestamp},
                 {"streamingSessionId", streaming_session_id}};
    // Only the exact text "COMPLETE" gives null. "ERROR" or any other reason sends error_message,
    // even when it is empty.
    payload["errorMessage"] = end_reason == "COMPLETE" ? Json(nullptr) : Json(error_message);
    return envelope("streaming_metrics", "playback_info_fetch", std::move(payload));
}

PlaybackStatistics::PlaybackStatistics(const std::string& userIdText, std::string accessToken, std::string clientToken,
                                       int mediaType)
    : VelmoEvent(userIdText, std::move(accessToken), std::move(clientToken)), product_type(productTypeFor(mediaType)) {}

Json PlaybackStatistics::toJson() const {
    if (ideal_start_timestamp == 0) {
        QLOG_ASSERT("toJson", "ideal_start_timestamp");
    }
    if (actual_start_timestamp == 0) {
        QLOG_ASSERT("toJson", "actual_start_timestamp");
    }
    if (end_timestamp == 0) {
        QLOG_ASSERT("toJson", "end_timestamp");
    }
    // Starting from an empty array makes "stalls" come out as [] when there were none. A stall
    // whose end_timestamp is still 0 is sent with that 0.
    Json stallArray = Json::array();
    for (const auto& stall : stalls) {
        stallArray.push_back(Json{{"assetPosition", stall.position},
                                  {"endTimestamp", stall.end_timestamp},
                                  {"reason", stall.reason},
                                  {"startTimestamp", stall.start_timestamp}});
    }
    // "hasAds" is always false; every other value comes from the fields as they stand.
    Json payload{{"actualAssetPresentation", actual_asset_presentation},
                 {"actualAudioMode", actual_audio_mode},
                 {"actualProductId", actual_product_id},
                 {"actualQuality", actual_quality},
                 {"actualStartTimestamp", actual_start_timestamp},
                 {"cdm", cdm},
                 {"endReason", end_reason},
                 {"endTimestamp", end_timestamp},
                 {"hasAds", false},
                 {"idealStartTimestamp", ideal_start_timestamp},
                 {"productType", product_type},
                 {"stalls", std::move(stallArray)},
                 {"streamingSessionId", streaming_session_id}};
    return envelope("streaming_metrics", "playback_statistics", std::move(payload));
}

Json StreamingSessionEnd::toJson() const {
    if (timestamp == 0) {
        QLOG_ASSERT("toJson", "timestamp");
    }
    Json payload{{"streamingSessionId", streaming_session_id}, {"timestamp", timestamp}};
    // Besides its id, the session end carries only its own timestamp.
    return envelope("streaming_metrics", "streaming_session_end", std::move(payload));
}

}  // namespace StreamingMetrics

PlayLogEvent::PlayLogEvent(const std::string& userIdText, std::string accessToken, std::string clientToken,
                           std::string requestedProductId, int mediaType, const std::string& properties)
    : VelmoEvent(userIdText, std::move(accessToken), std::move(clientToken)),
      product_type(productTypeFor(mediaType)),
      requested_product_id(std::move(requestedProductId)) {
    Json parsed;
    // Empty text skips parsing; text that fails to parse or is not an object leaves source_type
    // and source_id empty.
    if (!properties.empty() && json::parse(properties, parsed) && parsed.is_object()) {
        const Json& type = json::get(parsed, "source_type");
        const Json& id = json::get(parsed, "source_id");
        // Both values must be strings: if only one is, neither is taken.
        if (type.is_string() && id.is_string()) {
            source_type = type.get<std::string>();
            source_id = id.get<std::string>();
        }
    }
}

void PlayLogEvent::addAction(const std::string& actionType, int64_t positionMs, uint64_t time) {
    // Milliseconds become seconds: 1500 gives 1.5, and a negative position stays negative.
    actions.push_back(Action{time, static_cast<double>(positionMs) / 1000.0, actionType});
}

Json PlayLogEvent::toJson() const {
    // The play log also requires the actual product id; an empty one is reported the same way as a
    // zero time.
    if (actual_product_id.empty()) {
        QLOG_ASSERT("toJson", "!actual_product_id.empty()");
    }
    if (start_timestamp == 0) {
        QLOG_ASSERT("toJson", "start_timestamp");
    }
    if (end_timestamp == 0) {
        QLOG_ASSERT("toJson", "end_timestamp");
    }
    // Actions keep the order in which addAction appended them.
    Json actionArray = Json::array();
    for (const auto& action : actions) {
        actionArray.push_back(Json{
            {"actionType", action.action_type}, {"assetPosition", action.position}, {"timestamp", action.timestamp}});
    }
    // "isPostPaywall" sends the field, which defaults to true.
    Json payload{{"actions", std::move(actionArray)},
                 {"actualAssetPresentation", actual_asset_presentation},
                 {"actualAudioMode", actual_audio_mode},
                 {"actualProductId", actual_product_id},
                 {"actualQuality", actual_quality},
                 {"endAssetPosition", end_asset_position},
                 {"endTimestamp", end_timestamp},
                 {"isPostPaywall", is_post_paywall},
                 {"playbackSessionId", playback_session_id},
                 {"productType", product_type},
                 {"requestedProductId", requested_product_id},
                 {"sourceId", source_id},
                 {"sourceType", source_type},
                 {"startAssetPosition", start_asset_position},
                 {"startTimestamp", start_timestamp}};
    // Play logs use their own group and name, unlike the four streaming metrics.
    return envelope("play_log", "playback_session", std::move(payload));
}

}  // namespace quarn
