// Fuzzes the streaming engine's reading of a playback-information reply: the
// status code, the body as JSON, `decodeBase64`, the manifest JSON, the
// record a player would be given and the classification of a failure. Every
// log line is formatted (into a null sink), so the masking runs too.
//
// Invariants: a record that may reach the player has an absolute http(s)
// URL without blanks; base64 of any bytes decodes back to them.
#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/sinks/null_sink.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/log/Log.h"
#include "playback/PlaybackEngineVelmo.h"
#include "playback/VelmoUrlFetchTask.h"
#include "util/json/Json.h"

namespace {

std::string base64(const std::string& text) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 0x3f]);
        }
    }
    if (count > 0) {
        out.push_back(alphabet[(bits << (6 - count)) & 0x3f]);
    }
    while (out.size() % 4 != 0) {
        out.push_back('=');
    }
    return out;
}

quarn::PlaybackEngineVelmo& engine() {
    static const auto instance = std::make_shared<quarn::PlaybackEngineVelmo>("fuzz-client", "fuzz-model");
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Before any thread logs: every record formatted, none written.
    auto* logger = quarn::getLogger();
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    quarn::setLogLevel(6);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    quarn::HttpResponse response;
    response.status = provider.ConsumeBool() ? 200 : provider.ConsumeIntegralInRange<int>(0, 600);

    // Either a raw body, or a reply whose manifest carries the fuzzed text.
    const int shape = provider.ConsumeIntegralInRange<int>(0, 2);
    std::string body;
    if (shape == 0) {
        body = provider.ConsumeRemainingBytesAsString();
    } else {
        const std::string reply = provider.ConsumeRandomLengthString(256);
        const std::string manifest = provider.ConsumeRemainingBytesAsString();
        quarn::Json parsed;
        if (!quarn::json::parse(reply, parsed) || !parsed.is_object()) {
            parsed = quarn::Json::object();
        }
        parsed["manifest"] = shape == 1 ? base64(manifest) : manifest;
        body = quarn::json::dump(parsed);
        if (shape == 1 && quarn::VelmoUrlFetchTask::decodeBase64(base64(manifest)) != manifest) {
            std::abort();
        }
    }
    response.body.assign(body.begin(), body.end());

    quarn::UrlFetchParams params;
    params.mediaId = "m";
    quarn::VelmoUrlFetchTask task(params);
    const bool resolved = response.status == 200 && task.parseStreamUrlRequest(body);
    quarn::MediaInfo media;
    std::string token;
    std::string info[quarn::VelmoUrlFetchTask::kInfoCount];
    task.getResult(media, token, info);

    if (quarn::PlaybackEngineVelmo::isPlayable(response, resolved, media)) {
        std::string scheme = media.url.substr(0, 8);
        for (auto& c : scheme) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const bool http = scheme.rfind("http://", 0) == 0 || scheme == "https://";
        if (!http || media.url.find_first_of(" \t\r\n") != std::string::npos) {
            std::abort();
        }
        quarn::Json streamInfo;
        if (!quarn::json::parse(media.streamInfo, streamInfo) || !streamInfo.is_object()) {
            std::abort();
        }
    } else if (response.status != 200) {
        engine().checkStatusCode(response);
    }
    return 0;
}
