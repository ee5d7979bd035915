/*
 * Resolves a media id into a playable stream description with up to two HTTP steps on a worker.
 * Unless a token is cached, execute first trades the caller's bearer or access token for one at
 * the OAuth server (executeSwitchToken). It then asks for playback info with that token
 * (executeGetStreamUrl). Each step builds its request, sends it through the one HttpClient, keeps
 * the reply in lastResponse_ and parses the body into cachedToken_, playbackInfo_ or result_. The
 * reply's base64 manifest is decoded here. getResult copies the outcome out afterwards, and a
 * mutex-guarded pair of canned error replies serves debugging.
 */
#include "playback/VelmoUrlFetchTask.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "framework/log/Log.h"
#include "util/json/Json.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

constexpr int kHttpOk = 200;
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string lowerCase(std::string text) {
    // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values,
    // which would be undefined; upperCase does the same.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

/// A token fit for a header line: one or more visible ASCII characters.
bool isVisibleAscii(const std::string& text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Only 0x21 to 0x7e pass: spaces, control characters, DEL and non-ASCII bytes fail, and so
        // does an empty token.
        return byte > 0x20 && byte < 0x7f;
    });
}

std::string bodyText(const HttpResponse& response) {
    // The body bytes are copied into a string for the JSON parser.
    return std::string(response.body.begin(), response.body.end());
}

/// (mediaFormat, audioCodec) of a manifest's "codecs".
std::pair<uint32_t, uint32_t> formatOfCodecs(const std::string& codecs) noexcept {
    // Matches are exact and case-sensitive; anything else, such as "FLAC", gives {0, 0}.
    if (codecs == "flac") {
        return {6, 4};
    }
    if (codecs == "mp4a.40.5") {
        return {3, 5};
    }
    if (codecs == "mp4a.40.2") {
        return {3, 3};
    }
    if (codecs == "mha1") {
        return {3, 7};
    }
    if (codecs == "eac3" || codecs == "ac4") {
        return {3, 8};
    }
    return {0, 0};
}

// Canned replies shared by the whole process: setDebugErrorResponse writes them and
// debugErrorResponse reads them, both under the mutex.
struct DebugReplies {
    std::mutex mutex;
    HttpResponse token;
    HttpResponse fetch;
};

DebugReplies& debugReplies() {
    static DebugReplies replies;
    return replies;
}

}  // namespace

VelmoUrlFetchTask::VelmoUrlFetchTask(UrlFetchParams params)
    : params_(std::move(params)), cachedToken_(params_.cachedToken), httpClient_(true) {
    // This limit applies to each request the task's client makes.
    httpClient_.setTimeout(kTransferTimeoutSeconds);
}

VelmoUrlFetchTask::~VelmoUrlFetchTask() = default;

void VelmoUrlFetchTask::setVerifyPeer(bool verifyPeer) noexcept {
    httpClient_.setVerifyPeer(verifyPeer);
}

bool VelmoUrlFetchTask::cancelled() const {
    return getState() == ThreadPool::CANCELLED;
}

void VelmoUrlFetchTask::cancel() {
    setState(ThreadPool::CANCELLED);
    // Unlike the event upload, cancelling also reaches the client, so a request under way can stop
    // early.
    httpClient_.cancel();
}

void VelmoUrlFetchTask::execute() {
    try {
        // Returns before any request, leaving resolved_ unset.
        if (params_.mediaId.empty()) {
            QLOG_ERROR("media id is empty.");
            return;
        }
        // A token supplied in the parameters skips the exchange entirely.
        if (cachedToken_.empty()) {
            std::string subjectToken;
            if (!params_.headerAuth.empty()) {
                // rfind from position 0 only tests for a prefix: "Bearer abc" yields "abc", while
                // "bearer abc" does not match and falls back to accessToken.
                const size_t index = params_.headerAuth.rfind(kBearer, 0);
                if (index == std::string::npos) {
                    QLOG_ASSERT("execute", "index != std::string::npos");
                    subjectToken = params_.accessToken;
                } else {
                    subjectToken = params_.headerAuth.substr(index + kBearer.size());
                }
            } else {
                subjectToken = params_.accessToken;
            }
            if (subjectToken.empty()) {
                QLOG_ERROR("access_token is not provided.");
                return;
            }
            // Cancellation is checked before each request, so a cancelled task sends nothing more.
            if (cancelled() || !executeSwitchToken(subjectToken)) {
                return;
            }
        }
        if (!cancelled() && executeGetStreamUrl()) {
            // resolved_ becomes true only when the stream step, and the exchange if it ran, both
            // succeeded.
            resolved_ = true;
            QLOG_DEBUG("Http fetch successed.");
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("url fetch task failed: {}", e.what());
        resolved_ = false;
    }
}

bool VelmoUrlFetchTask::executeSwitchToken(const std::string& subjectToken) {
    // Clearing first means any failure ends with no token, so getResult then hands out an empty
    // one.
    cachedToken_.clear();
    lastResponse_ = httpClient_.request(buildTokenSwitchUrlRequest(subjectToken));
    // A non-200 reply is not logged here; its status and body stay in lastResponse_ for
    // getHttpResponse.
    if (lastResponse_.status != kHttpOk) {
        return false;
    }
    if (!parseTokenSwitchUrlRequest(bodyText(lastResponse_))) {
        QLOG_ERROR("Switch token error.");
        cachedToken_.clear();
        return false;
    }
    return true;
}

HttpRequest VelmoUrlFetchTask::buildTokenSwitchUrlRequest(const std::string& subjectToken) const {
    // The first value of a key stays: the app cannot replace the two fixed fields.
    std::map<std::string, std::string> fields;
    fields.emplace("access_token", subjectToken);
    fields.emplace("client_id", params_.clientId);
    for (const auto& [key, value] : params_.oauthFormParameters) {
        // Keys are lowered before insertion, so "Client_ID" collides with the fixed key and is
        // dropped; the map also sorts the form fields by key.
        fields.emplace(lowerCase(key), value);
    }
    std::string body = HttpClient::encodeForm(fields);
    // Only the masked form reaches the log.
    QLOG_DEBUG("body:{}", secret::maskPairs(body));
    return HttpRequest(kHttpPost, params_.oauthServerUrl, {}, {"Content-Type: application/x-www-form-urlencoded"},
                       std::move(body));
}

bool VelmoUrlFetchTask::parseTokenSwitchUrlRequest(const std::string& body) {
    QLOG_DEBUG("token resp body={}", secret::maskBody(body));
    Json reply;
    std::string error;
    const bool parsed = json::parse(body, reply, &error);
    const Json& token = json::get(reply, "access_token");
    // The token must be a JSON string; a number or a missing key fails, and the body is logged
    // masked.
    if (!parsed || !token.is_string()) {
        QLOG_ERROR("Invalid response: body={}, parse_error={}", secret::maskBody(body),
                   secret::maskParseError(body, error));
        return false;
    }
    const std::string& value = token.get_ref<const std::string&>();
    if (!isVisibleAscii(value)) {
        // It would go into a header line of every later request.
        QLOG_ERROR("Invalid response: body={}, parse_error={}", secret::maskBody(body),
                   "access_token is not visible ASCII");
        return false;
    }
    cachedToken_ = value;
    return true;
}

bool VelmoUrlFetchTask::executeGetStreamUrl() {
    HttpRequest request = buildStreamUrlRequest(cachedToken_, params_.streamingSessionId, params_.mediaId);
    // Only this request is retried, on statuses that isRetryableStatus accepts, at the intervals
    // in kRetryIntervalsMs.
    request.retryPredicate = &VelmoUrlFetchTask::isRetryableStatus;
    request.retryIntervalsMs = kRetryIntervalsMs;
    lastResponse_ = httpClient_.request(request);
    if (lastResponse_.status != kHttpOk) {
        return false;
    }
    if (!parseStreamUrlRequest(bodyText(lastResponse_))) {
        QLOG_ERROR("Get stream url error.");
        return false;
    }
    return true;
}

HttpRequest VelmoUrlFetchTask::buildStreamUrlRequest(const std::string& token, const std::string& streamingSessionId,
                                                     const std::string& mediaId) const {
    // Media type 1 picks the videos path and adds the fixed video quality; anything else is
    // treated as a track.
    const bool video = params_.mediaType == 1;
    // The media id is one path segment whatever it holds.
    std::string url = params_.serverUrl + (video ? "/videos/" : "/tracks/") + HttpClient::escape(mediaId) +
                      "/playbackinfopostpaywall";
    // The first value of a key stays: the fixed parameters cannot be overridden.
    std::map<std::string, std::string> query;
    query.emplace("assetpresentation", "FULL");
    query.emplace("playbackmode", "STREAM");
    if (video) {
        query.emplace("videoquality", "AUDIO_ONLY");
    }
    for (const auto& [key, value] : params_.queryParameters) {
        std::string name = lowerCase(key);
        // The values of audioquality and audiomode are uppercased, so "hi_res" becomes "HI_RES";
        // other values pass through unchanged.
        const bool upper = name == "audioquality" || name == "audiomode";
        query.emplace(std::move(name), upper ? upperCase(value) : value);
    }
    std::vector<std::string> headers{"authorization: Bearer " + token};
    // The session header is added only when a session id exists.
    if (!streamingSessionId.empty()) {
        headers.push_back("x-velmo-streamingsessionid: " + streamingSessionId);
    }
    return HttpRequest(kHttpGet, std::move(url), std::move(query), std::move(headers));
}

bool VelmoUrlFetchTask::parseStreamUrlRequest(const std::string& body) {
    QLOG_DEBUG("url resp body={}", secret::maskBody(body));
    Json reply;
    std::string error;
    const bool parsed = json::parse(body, reply, &error);
    const Json& manifestText = json::get(reply, "manifest");
    // A reply without a string "manifest" fails before any result field is touched.
    if (!parsed || !manifestText.is_string()) {
        QLOG_ERROR("Invalid response: body={}, parse_error={}", secret::maskBody(body),
                   secret::maskParseError(body, error));
        return false;
    }
    // These four entries are stored before the manifest is decoded, so they stay filled even when
    // a later step fails.
    playbackInfo_[kTrackId] = std::to_string(json::getInt(reply, "trackId"));
    playbackInfo_[kAudioMode] = json::getString(reply, "audioMode");
    playbackInfo_[kAudioQuality] = json::getString(reply, "audioQuality");
    playbackInfo_[kAssetPresentation] = json::getString(reply, "assetPresentation");

    const std::string decoded = decodeBase64(manifestText.get_ref<const std::string&>());
    // An empty result covers both invalid base64 and an empty manifest; either one fails.
    if (decoded.empty()) {
        return false;
    }
    Json manifest;
    if (!json::parse(decoded, manifest, &error)) {
        QLOG_ERROR("Invalid manifest: decoded={}, parse_error={}", secret::maskBody(decoded),
                   secret::maskParseError(decoded, error));
        return false;
    }

    // "codecs" is copied from the manifest as given; "trackRadioSupported" is always true.
    const Json streamInfo = {
        {"audioMode", json::get(reply, "audioMode")},  {"audioQuality", json::get(reply, "audioQuality")},
        {"bitDepth", json::getInt(reply, "bitDepth")}, {"sampleRate", json::getInt(reply, "sampleRate")},
        {"codecs", json::get(manifest, "codecs")},     {"trackRadioSupported", true},
    };
    result_.streamInfo = json::dump(streamInfo);
    QLOG_DEBUG("custom_data={}", secret::maskBody(result_.streamInfo));
    result_.albumReplayGain = json::getDouble(reply, "albumReplayGain");
    result_.albumPeakAmplitude = json::getDouble(reply, "albumPeakAmplitude");
    const auto [mediaFormat, audioCodec] = formatOfCodecs(json::getString(manifest, "codecs"));
    result_.mediaFormat = mediaFormat;
    result_.audioCodec = audioCodec;
    playbackInfo_[kEncryptionType] = json::getString(manifest, "encryptionType");
    // keyId is read only for OLD_AES; for any other type result_.keyId is left as it was.
    if (playbackInfo_[kEncryptionType] == "OLD_AES") {
        result_.keyId = json::getString(manifest, "keyId");
    }
    result_.streamType = 0;
    const Json& urls = json::get(manifest, "urls");
    // Only the first URL is kept; a missing or empty list leaves result_.url as it was.
    if (urls.is_array() && !urls.empty()) {
        result_.url = json::toString(urls.front());
    }
    return true;
}

const HttpResponse& VelmoUrlFetchTask::getHttpResponse() const noexcept {
    return lastResponse_;
}

// info must have room for kInfoCount strings; the copy is made whether or not the task resolved.
void VelmoUrlFetchTask::getResult(MediaInfo& out, std::string& token, std::string info[kInfoCount]) const {
    out.mediaFormat = result_.mediaFormat;
    out.audioCodec = result_.audioCodec;
    out.streamType = result_.streamType;
    out.url = result_.url;
    out.keyId = result_.keyId;
    out.streamInfo = result_.streamInfo;
    out.audioNormalization = result_.audioNormalization;
    out.albumReplayGain = result_.albumReplayGain;
    out.albumPeakAmplitude = result_.albumPeakAmplitude;
    out.metadata = result_.metadata;
    token = cachedToken_;
    for (int i = 0; i < kInfoCount; ++i) {
        info[i] = playbackInfo_[i];
    }
}

bool VelmoUrlFetchTask::resolved() const noexcept {
    return resolved_;
}

bool VelmoUrlFetchTask::isRetryableStatus(int status) noexcept {
    // Server errors 500 to 599 and 429 are retried; any other status is final.
    return (status >= 500 && status <= 599) || status == 429;
}

std::string VelmoUrlFetchTask::decodeBase64(std::string_view text) {
    std::string out;
    // Four characters carry at most three bytes, so this reserve covers the output.
    out.reserve(text.size() / 4 * 3);
    size_t group = 0;
    while (group < text.size()) {
        uint32_t bits = 0;
        size_t values = 0;
        bool padded = false;
        // Groups are four characters. Text whose length is not a multiple of four runs past its
        // end and fails, so five characters are rejected.
        for (size_t i = group; i < group + 4; ++i) {
            if (i >= text.size()) {
                QLOG_ERROR("invalid character. c={}", text.substr(i));
                return {};
            }
            const char c = text[i];
            // After a '=' any alphabet character in the same group fails, so "A=BC" is rejected,
            // while "AB==" decodes to one byte.
            if (c == '=') {
                padded = true;
                continue;
            }
            const size_t value = kBase64Alphabet.find(c);
            if (padded || value == std::string_view::npos) {
                QLOG_ERROR("invalid character. c={}", text.substr(i));
                return {};
            }
            bits = (bits << 6) | static_cast<uint32_t>(value);
            ++values;
        }
        // The whole bytes of the group's 6-bit values, highest first.
        const size_t bytes = values * 6 / 8;
        // Aligns the values to 24 bits. Three values (18 bits) shift by 6 and give two bytes,
        // taken at shifts 16 and 8; four give three bytes, and one gives none.
        bits <<= 6 * (4 - values);
        for (size_t b = 0; b < bytes; ++b) {
            out.push_back(static_cast<char>((bits >> (16 - 8 * b)) & 0xff));
        }
        group += 4;
    }
    return out;
}

std::string VelmoUrlFetchTask::setDebugErrorResponse(const std::vector<std::string>& args) {
    // Exactly three arguments are required; only the second and third are read.
    if (args.size() != 3) {
        return "too few args";
    }
    const std::string& target = args[1];
    const std::string& param = args[2];
    int number = 0;
    // Only digits pass, so "-1" and "+5" are rejected; a number too large for int makes stoi
    // throw, which is caught below.
    const bool digits = !param.empty() && std::all_of(param.begin(), param.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    try {
        if (!digits) {
            return "Invalid string. param=" + param;
        }
        number = std::stoi(param);
    } catch (const std::exception&) {
        return "Invalid string. param=" + param;
    }
    if (target != "token" && target != "fetch") {
        return "Invalid target";
    }
    auto& replies = debugReplies();
    std::lock_guard<std::mutex> lock(replies.mutex);
    HttpResponse& reply = target == "token" ? replies.token : replies.fetch;
    // The reply always gets status 400, and any earlier body is dropped.
    reply.status = 400;
    reply.body.clear();
    // Zero leaves status 400 with an empty body and returns an empty message.
    if (number == 0) {
        return {};
    }
    // The key differs by target: "fetch" with 4005 gives {"status":400,"subStatus":4005}, while
    // "token" uses "sub_status".
    const std::string body =
        json::dump(Json{{"status", 400}, {target == "token" ? "sub_status" : "subStatus", number}});
    reply.body.assign(body.begin(), body.end());
    return target + " HttpResponse set successfully";
}

HttpResponse VelmoUrlFetchTask::debugErrorResponse(const std::string& target) {
    auto& replies = debugReplies();
    std::lock_guard<std::mutex> lock(replies.mutex);
    // A copy is returned while the lock is held, so the caller needs no lock.
    return target == "token" ? replies.token : replies.fetch;
}

}  // namespace quarn
