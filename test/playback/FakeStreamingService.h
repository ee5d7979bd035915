// Test peer: the streaming service's token and content servers in one
// in-process HTTPS server on 127.0.0.1 (certificate of the test CA), which
// records every request with its arrival time.
//
//   POST /oauth2/token                                  token exchange
//   GET  /v1/{tracks|videos}/{id}/playbackinfopostpaywall  playback information
//   GET  /resolve?media_id={id}                         cdn(id), as a generic
//                                                       content server answers
//
// Each route answers from its script (replies consumed in order) and, once
// that is used up, with its default: 200 {"access_token": kDeviceToken} for
// the token exchange, and for the playback information a reply built from
// `setInfo` (by default `defaultInfo()`) whose manifest lists cdn(id) and the "codecs" set with
// `setManifest`. A scripted reply with `stall` holds the request until
// `release()` (or destruction).
//
// Threads: the server answers on its own threads; the test thread calls the
// rest.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/UntrustedCertificate.h"
#include "util/httpclient/HttpClient.h"
#include "util/httpclient/HttpTestPeer.h"
#include "util/json/Json.h"

namespace streamtest {

inline constexpr char kDeviceToken[] = "d3v1ce-t0ken";

struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;
};

struct Recorded {
    std::string method;
    std::string kind;     ///< "token", "tracks", "videos" or "other"
    std::string mediaId;  ///< the decoded path segment of a playback-information request
    std::string target;   ///< path and query as sent
    httplib::Headers headers;
    httplib::Params query;
    std::map<std::string, std::string> form;  ///< decoded form fields of the token exchange
    std::string body;
    std::chrono::steady_clock::time_point at;
};

/// Text in standard base64 with padding.
inline std::string base64(const std::string& text) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const uint32_t bits =
            (uint32_t(uint8_t(text[i])) << 16) | (uint32_t(uint8_t(text[i + 1])) << 8) | uint32_t(uint8_t(text[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) {
            out.push_back(alphabet[(bits >> shift) & 0x3f]);
        }
    }
    if (i < text.size()) {
        const bool two = i + 1 < text.size();
        const uint32_t bits = (uint32_t(uint8_t(text[i])) << 16) | (two ? uint32_t(uint8_t(text[i + 1])) << 8 : 0);
        out.push_back(alphabet[(bits >> 18) & 0x3f]);
        out.push_back(alphabet[(bits >> 12) & 0x3f]);
        out.push_back(two ? alphabet[(bits >> 6) & 0x3f] : '=');
        out.push_back('=');
    }
    return out;
}

/// The stream URL that the default manifest gives for `mediaId`.
inline std::string cdn(const std::string& mediaId) {
    return "https://cdn.example/" + quarn::HttpClient::escape(mediaId) + ".flac";
}

inline std::string percentDecode(const std::string& text, bool plusIsSpace) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

class FakeStreamingService {
public:
    /// `untrusted`: a certificate that no trusted CA signed
    /// (UntrustedCertificate.h).
    explicit FakeStreamingService(bool untrusted = false) {
        const auto& pki = httptest::TestPki::instance();
        if (untrusted) {
            const auto& [cert, key] = testsupport::untrustedCertificate();
            server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        } else {
            server_ = std::make_unique<httplib::SSLServer>(pki.serverCert().c_str(), pki.serverKey().c_str());
        }
        server_->set_keep_alive_timeout(1);
        server_->set_keep_alive_max_count(100000);
        // Replies go out at once rather than waiting for the client's delayed
        // acknowledgement of the header write.
        server_->set_tcp_nodelay(true);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("bind failed");
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        testsupport::waitUntil([this] { return server_->is_running(); });
    }
    ~FakeStreamingService() {
        release();
        server_->stop();
        thread_.join();
    }
    FakeStreamingService(const FakeStreamingService&) = delete;
    FakeStreamingService& operator=(const FakeStreamingService&) = delete;

    std::string serverUrl() const { return origin() + "/v1"; }
    std::string oauthUrl() const { return origin() + "/oauth2/token"; }
    /// The generic content server's resource.
    std::string resolveUrl() const { return origin() + "/resolve"; }

    void scriptToken(std::vector<Reply> replies) { script(tokenScript_, std::move(replies)); }
    void scriptInfo(std::vector<Reply> replies) { script(infoScript_, std::move(replies)); }
    /// Scripted replies not yet used.
    size_t unused() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tokenScript_.size() + infoScript_.size();
    }
    /// The default playback-information reply, less its manifest.
    void setInfo(quarn::Json info) {
        std::lock_guard<std::mutex> lock(mutex_);
        info_ = std::move(info);
    }
    void setManifest(quarn::Json manifest) {
        std::lock_guard<std::mutex> lock(mutex_);
        manifest_ = std::move(manifest);
    }

    std::vector<Recorded> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void clearSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }
    int stalled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalled_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

    static quarn::Json defaultInfo() {
        return {
            {"trackId", 123}, {"assetPresentation", "FULL"}, {"audioMode", "STEREO"},   {"audioQuality", "HI"},
            {"bitDepth", 24}, {"sampleRate", 96000},         {"albumReplayGain", -7.5}, {"albumPeakAmplitude", 0.98}};
    }

private:
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    void script(std::deque<Reply>& queue, std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue.assign(replies.begin(), replies.end());
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex_);
        Recorded r{req.method, "other",     "",
                   req.target, req.headers, req.params,
                   {},         req.body,    std::chrono::steady_clock::now()};
        const std::string path = req.target.substr(0, req.target.find('?'));
        const std::string prefix = "/v1/";
        const std::string suffix = "/playbackinfopostpaywall";
        Reply reply{404, "not found", false};
        std::deque<Reply>* queue = nullptr;
        if (path == "/oauth2/token") {
            r.kind = "token";
            size_t start = 0;
            while (start <= req.body.size() && !req.body.empty()) {
                size_t end = req.body.find('&', start);
                if (end == std::string::npos) {
                    end = req.body.size();
                }
                const std::string pair = req.body.substr(start, end - start);
                const size_t eq = pair.find('=');
                r.form[percentDecode(pair.substr(0, eq), true)] =
                    eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1), true);
                start = end + 1;
            }
            queue = &tokenScript_;
            reply = {200, quarn::json::dump({{"access_token", kDeviceToken}, {"expires_in", 3600}}), false};
        } else if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size() + suffix.size() &&
                   path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            const size_t slash = middle.find('/');
            r.kind = middle.substr(0, slash);
            r.mediaId = slash == std::string::npos ? "" : percentDecode(middle.substr(slash + 1), false);
            queue = &infoScript_;
            quarn::Json manifest = manifest_;
            manifest["urls"] = {cdn(r.mediaId)};
            quarn::Json body = info_;
            body["manifest"] = base64(quarn::json::dump(manifest));
            reply = {200, quarn::json::dump(body), false};
        } else if (path == "/resolve") {
            reply = {200, cdn(req.get_param_value("media_id")), false};
        }
        seen_.push_back(std::move(r));
        if (queue != nullptr && !queue->empty()) {
            reply = queue->front();
            queue->pop_front();
        }
        if (reply.stall) {
            ++stalled_;
            cond_.wait(lock, [this] { return released_; });
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    }

    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Recorded> seen_;
    std::deque<Reply> tokenScript_;
    std::deque<Reply> infoScript_;
    quarn::Json info_ = defaultInfo();
    quarn::Json manifest_ = {{"codecs", "flac"}, {"encryptionType", "NONE"}};
    int stalled_ = 0;
    bool released_ = false;
};

}  // namespace streamtest
