// An in-process HTTPS queue server and content server on one loopback port
// (certificate of the test CA, see util/httpclient/HttpTestPeer.h): one queue
// of items "i0".."i<n-1>" (media "m<k>", original order k, active) whose ETag
// changes with every change of its items, and the content server's track
// mixes. Every request is recorded; each resource can be scripted with a
// list of replies (status, body, header lines, held until `release` or
// `releaseHeld`) that are used up in order before the model answers again.
//
// Resources, under url() (queue server) and contentUrl() (content server):
//   GET    {S}/{qid}/window?itemid&beforesize&aftersize   key "GET window"
//   PUT    {S}/{qid}/repeatmode                           key "PUT repeatmode"
//   PUT    {S}/{qid}/shuffle                              key "PUT shuffle"
//   DELETE {S}/{qid}/items/before?itemid&onlyactives      key "DELETE before"
//   GET    {S}/{qid}[?id]   (ETag header)                 key "GET queue"
//   PUT    {S}/{qid}/items  (If-Match, 412 when stale)    key "PUT items"
//   GET    {C}/tracks/{mediaId}/mix?countryCode           key "GET mix"
//   GET    {C}/mixes/{mixId}/items?countryCode            key "GET mixitems"
// The queue id is the first path segment, percent-decoded.
//
// Threads: the server answers on its own threads; every public operation
// may be called from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Wait.h"
#include "util/httpclient/HttpTestPeer.h"
#include "util/json/Json.h"

namespace queuetest {

// One scripted answer. Replies for a key sit in a deque and are used up front to back; once that
// deque is empty the model answers that key again.
struct Reply {
    Reply(int status_ = 0, std::string body_ = {}, std::vector<std::pair<std::string, std::string>> headers_ = {},
          bool hold_ = false)
        : status(status_), body(std::move(body_)), headers(std::move(headers_)), hold(hold_) {}

    // A reply with status 0 still sets its header lines (see `handle`) before the model writes its
    // own answer, so a script can add headers to the model's answer without replacing it.
    int status;  ///< 0: the model's answer
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A held request keeps its handler thread blocked on `cond_` until it is released; the request
    // is already recorded in `seen_` before the wait starts.
    bool hold;  ///< held until `release` or `releaseHeld`
};

// One request as it arrived. It is appended to `seen_` under the mutex before any script or hold
// is applied, so `waitSeen` can see a request that is still held.
struct SeenRequest {
    std::string key;  ///< e.g. "GET window"; "?" for an unknown resource
    std::string method;
    std::string target;  ///< raw path and query as sent
    std::string queueId;
    // Filled from the parsed query parameters. Assignment overwrites, so when a name is repeated
    // only the last value in iteration order is kept.
    std::map<std::string, std::string> params;
    httplib::Headers headers;
    std::string body;
    std::chrono::steady_clock::time_point at;

    std::string param(const std::string& name) const {
        auto found = params.find(name);
        return found == params.end() ? std::string("<none>") : found->second;
    }
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string("<none>") : found->second;
    }
};

// Construction order matters: certificate and key, then the handlers, then the bind, then the
// listening thread, and only then a wait until `is_running`. The destructor calls `release` before
// `stop` so handler threads blocked in a hold can return and the join can finish.
class FakeQueueServer {
public:
    /// `otherCa`: a certificate that the test CA did not sign.
    explicit FakeQueueServer(int items = 30, bool otherCa = false) {
        const auto& pki = httptest::TestPki::instance();
        // With `otherCa` the server presents a certificate the test CA did not sign, so a client
        // that trusts only the test CA should refuse the TLS handshake.
        if (otherCa) {
            server_ = std::make_unique<httplib::SSLServer>((pki.dir() + "/other-ca.pem").c_str(),
                                                           (pki.dir() + "/other-ca.key").c_str());
        } else {
            server_ = std::make_unique<httplib::SSLServer>(pki.serverCert().c_str(), pki.serverKey().c_str());
        }
        // False when the certificate or key could not be loaded; throwing here stops a test from
        // running against a server that can never answer.
        if (!server_->is_valid()) {
            throw std::runtime_error("fake queue server set-up failed");
        }
        // Kept-alive connections that sit idle close after one second.
        server_->set_keep_alive_timeout(1);
        // Header and body go out in separate writes: without this each answer
        // would wait for the client's delayed acknowledgement.
        server_->set_tcp_nodelay(true);
        // Must be set before `resetQueue`, which builds the items from it. That first reset also
        // raises `version_` from 0 to 1, so the first ETag is "e1".
        items_count_ = items;
        resetQueue();
        // One catch-all handler for every method and path. Routing happens in `handle` from the
        // raw target, so unknown paths are recorded as "?" and answered 404 by the model.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_->Get(".*", handler);
        server_->Put(".*", handler);
        server_->Delete(".*", handler);
        server_->Post(".*", handler);
        // Port chosen by the system, on loopback only; `url` and `contentUrl` are built from it.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("bind failed");
        }
        // `listen_after_bind` blocks until `stop`, so it runs on its own thread.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // The constructor returns only once the server is accepting connections, so a test can
        // send a request right away.
        if (!testsupport::waitUntil([this] { return server_->is_running(); })) {
            throw std::runtime_error("fake queue server did not start");
        }
    }
    // `release` comes first: a handler waiting in a hold would otherwise never wake.
    ~FakeQueueServer() {
        release();
        server_->stop();
        thread_.join();
    }
    FakeQueueServer(const FakeQueueServer&) = delete;
    FakeQueueServer& operator=(const FakeQueueServer&) = delete;

    // Both bases share one port; `handle` tells them apart by the first path segment, "qs" or
    // "cs".
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/qs"; }
    std::string contentUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/cs"; }

    // Appends to whatever replies are already queued for the key, so repeated calls add up rather
    // than replace. Example: script("PUT items", {412}) twice gives two 412 answers before the
    // model answers again.
    void script(const std::string& key, std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = scripts_[key];
        for (auto& reply : replies) {
            queue.push_back(std::move(reply));
        }
    }
    /// The queue as it was at the start, with a new ETag.
    void resetQueue() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
        for (int k = 0; k < items_count_; ++k) {
            items_.push_back(Item{"i" + std::to_string(k), "m" + std::to_string(k), true, k, "track"});
        }
        ++version_;
    }
    /// Lets every held request answer, now and later.
    void release() {
        // The flag is never cleared, so after this call every hold, including later ones, passes
        // at once.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller may read it while requests keep arriving.
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<SeenRequest> seen(const std::string& key) {
        std::vector<SeenRequest> out;
        for (auto& r : seen()) {
            if (r.key == key) {
                out.push_back(r);
            }
        }
        return out;
    }
    /// "<key>" of every request in order.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (auto& r : seen()) {
            out.push_back(r.key);
        }
        return out;
    }
    // Polls `seen(key)` until at least `count` requests with that key have arrived, or the timeout
    // passes; a request is counted as soon as it is recorded, even if it is still held.
    bool waitSeen(const std::string& key, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return testsupport::waitUntil([&] { return seen(key).size() >= count; }, timeout);
    }
    /// Lets the requests held now answer; later ones are held again.
    void releaseHeld() {
        // Each held request remembers the round current when it started waiting and wakes when the
        // round changes. Example: round 0, two requests held; this call makes it 1 and both
        // answer; a third request held afterwards remembers 1 and waits again.
        std::lock_guard<std::mutex> lock(mutex_);
        ++release_round_;
        cond_.notify_all();
    }
    /// Requests waiting in a hold.
    int held() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts only requests still blocked: each handler decrements it after waking, so the
        // count falls to 0 once released handlers resume.
        return held_;
    }
    // Unquoted, e.g. "e1". The ETag header and the If-Match check use the quoted form, e.g.
    // "\"e1\"".
    std::string etag() {
        std::lock_guard<std::mutex> lock(mutex_);
        return "e" + std::to_string(version_);
    }
    /// The queue's items as "id:media:order:active".
    std::vector<std::string> queueItems() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& i : items_) {
            out.push_back(i.id + ":" + i.mediaId + ":" + std::to_string(i.order) + (i.active ? ":a" : ":-") +
                          (i.type == "video" ? ":v" : ""));
        }
        return out;
    }

private:
    struct Item {
        std::string id;
        std::string mediaId;
        bool active;
        int order;
        std::string type;
    };

    // The second argument to `decode_url` leaves '+' as is rather than turning it into a space, so
    // a '+' in a queue id survives.
    static std::string decode(const std::string& text) { return httplib::detail::decode_url(text, false); }

    // Skips the first character, taken as the leading '/', and keeps empty segments. Example:
    // "/qs/q1/" gives {"qs", "q1", ""}, "/" gives {""}, and an empty path gives no segments.
    static std::vector<std::string> split(const std::string& path) {
        std::vector<std::string> out;
        size_t start = 1;
        while (start <= path.size()) {
            const size_t slash = path.find('/', start);
            out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        return out;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // The mutex is held for the whole request, including the model's answer, so requests are
        // answered one at a time. The only exception is a hold: `cond_.wait` gives up the mutex
        // while it waits.
        std::unique_lock<std::mutex> lock(mutex_);
        SeenRequest seen{"?", req.method, req.target, "", {}, req.headers, req.body, std::chrono::steady_clock::now()};
        for (const auto& [name, value] : req.params) {
            seen.params[name] = value;
        }
        // Splits the raw target, not an already decoded path, so a '/' percent-encoded inside the
        // queue id stays within one segment and is decoded only afterwards.
        const std::string rawPath = req.target.substr(0, req.target.find('?'));
        const auto parts = split(rawPath);
        if (parts.size() >= 2 && parts[0] == "qs") {
            seen.queueId = decode(parts[1]);
            // "/qs/" is 4 characters, so the search starts at the slash after the id. Example:
            // "/qs/q%201/items" has id "q%201" (5 characters); the search from 9 finds the '/' at
            // 9, giving sub "/items" and queueId "q 1".
            const std::string sub = parts.size() == 2 ? "" : rawPath.substr(rawPath.find('/', 4 + parts[1].size()));
            // No sub-path gives "<method> queue" for any method; a key such as "DELETE queue" is
            // recorded, and the model answers it 404.
            if (sub.empty()) {
                seen.key = req.method + " queue";
            } else if (sub == "/window" || sub == "/repeatmode" || sub == "/shuffle" || sub == "/items") {
                seen.key = req.method + " " + sub.substr(1);
            } else if (sub == "/items/before") {
                seen.key = req.method + " before";
            }
        } else if (parts.size() == 4 && parts[0] == "cs" && parts[1] == "tracks" && parts[3] == "mix") {
            seen.key = req.method + " mix";
            seen.queueId = decode(parts[2]);
        } else if (parts.size() == 4 && parts[0] == "cs" && parts[1] == "mixes" && parts[3] == "items") {
            seen.key = req.method + " mixitems";
            seen.queueId = decode(parts[2]);
        }
        // Recorded before the script and the hold are applied, in arrival order.
        seen_.push_back(seen);

        // Any key can be scripted, including "?" for unknown resources.
        auto script = scripts_.find(seen.key);
        if (script != scripts_.end() && !script->second.empty()) {
            Reply reply = std::move(script->second.front());
            script->second.pop_front();
            if (reply.hold) {
                ++held_;
                // The round is read before waiting; see `releaseHeld`.
                const int round = release_round_;
                cond_.wait(lock, [this, round] { return released_ || release_round_ != round; });
                --held_;
            }
            // A non-zero status replaces the model entirely: no model state changes, and the
            // content type is JSON even for an empty body.
            if (reply.status != 0) {
                res.status = reply.status;
                res.set_content(reply.body, "application/json");
                for (const auto& [name, value] : reply.headers) {
                    res.set_header(name.c_str(), value);
                }
                return;
            }
            for (const auto& [name, value] : reply.headers) {
                res.set_header(name.c_str(), value);
            }
        }
        answer(seen, res);
    }

    /// The model's answer; with the mutex held.
    void answer(const SeenRequest& req, httplib::Response& res) {
        using quarn::Json;
        // Unlike `SeenRequest::param`, a missing parameter reads as an empty string here.
        auto param = [&](const char* name) {
            auto found = req.params.find(name);
            return found == req.params.end() ? std::string() : found->second;
        };
        // Linear search that returns the first match, or -1. Ids added by PUT items are "x" plus
        // the media id, so repeated media give repeated ids, and only the first is found.
        auto indexOf = [&](const std::string& id) {
            for (size_t k = 0; k < items_.size(); ++k) {
                if (items_[k].id == id) {
                    return static_cast<long>(k);
                }
            }
            return -1L;
        };
        // Quoted form of the current version, e.g. "\"e1\"", used by GET queue and by the If-Match
        // check.
        const std::string etag = "\"e" + std::to_string(version_) + "\"";
        if (req.key == "GET window") {
            // An unknown or missing itemid gives 404 with no body.
            const long at = indexOf(param("itemid"));
            if (at < 0) {
                res.status = 404;
                return;
            }
            // Prefixing "0" makes a missing size read as 0. Example with 30 items: itemid i6,
            // beforesize 20, aftersize 3 gives first max(0, -14) = 0 and last min(29, 9) = 9. That
            // is ten items, with includes_head true and includes_tail false.
            const long first = std::max(0L, at - std::stol("0" + param("beforesize")));
            const long last = std::min(static_cast<long>(items_.size()) - 1, at + std::stol("0" + param("aftersize")));
            Json list = Json::array();
            for (long k = first; k <= last; ++k) {
                const Item& i = items_[static_cast<size_t>(k)];
                list.push_back(
                    Json{{"id", i.id},
                         {"media_id", i.mediaId},
                         {"src_url", "https://cdn.example/" + i.mediaId},
                         {"type", i.type},
                         {"display_info",
                          {{"title", "t" + i.mediaId.substr(1)},
                           {"artists", {"a"}},
                           {"album_title", "al"},
                           {"duration_ms", 1000},
                           {"images", {{"low", {{"url", "https://img/l"}, {"width", 1}, {"height", 1}}}}}}},
                         {"properties",
                          {{"active", i.active ? "true" : "false"}, {"original_order", std::to_string(i.order)}}}});
            }
            // Head and tail flags come from the clamped bounds, so a window that reaches either
            // end of the queue reports it.
            res.set_content(quarn::json::dump(Json{{"includes_head", first == 0},
                                                   {"includes_tail", last == static_cast<long>(items_.size()) - 1},
                                                   {"items", list}}),
                            "application/json");
        } else if (req.key == "PUT repeatmode" || req.key == "PUT shuffle") {
            // Accepted without changing the model or the ETag; GET queue keeps reporting repeat
            // "all" and shuffled true.
            res.set_content("{}", "application/json");
        } else if (req.key == "DELETE before") {
            const long at = indexOf(param("itemid"));
            if (at < 0) {
                res.status = 404;
                return;
            }
            // Only the exact text "true" turns this on.
            const bool onlyActives = param("onlyactives") == "true";
            std::vector<Item> kept;
            for (size_t k = 0; k < items_.size(); ++k) {
                // Keeps the item itself and everything after it. With onlyactives, inactive items
                // before it are kept too. Example: i0 active, i1 inactive, i2 with itemid i2 and
                // onlyactives=true leaves i1 and i2.
                if (static_cast<long>(k) >= at || (onlyActives && !items_[k].active)) {
                    kept.push_back(items_[k]);
                }
            }
            items_ = std::move(kept);
            // The version rises once per delete, so the ETag changes; the 204 has no body.
            ++version_;
            res.status = 204;
        } else if (req.key == "GET queue") {
            // Any query such as `id` is ignored; the ETag is the only part that follows the model.
            res.set_header("ETag", etag);
            res.set_content(R"({"repeat_mode":"all","shuffled":true})", "application/json");
        } else if (req.key == "PUT items") {
            // Must equal the quoted current ETag exactly. A stale or missing If-Match gets 412 and
            // the items stay as they are.
            if (req.header("If-Match") != etag) {
                res.status = 412;
                return;
            }
            Json body;
            quarn::json::parse(req.body, body);
            // Appends each element to the end of the queue with id "x" plus its media id. The
            // order text is parsed with a leading "0", so an empty order gives 0; active is set
            // only by the exact text "true".
            for (const auto& element : quarn::json::getArray(body, "items")) {
                const std::string media = quarn::json::getString(element, "media_id");
                const Json& properties = quarn::json::get(element, "properties");
                const std::string order = quarn::json::getString(properties, "original_order");
                items_.push_back(Item{"x" + media, media, quarn::json::getString(properties, "active") == "true",
                                      std::stoi("0" + order), quarn::json::getString(element, "type")});
            }
            // One version step per PUT, however many items it carried. The new ETag is returned so
            // a client can chain the next PUT.
            ++version_;
            res.set_header("ETag", "\"e" + std::to_string(version_) + "\"");
            res.set_content("{}", "application/json");
        } else if (req.key == "GET mix") {
            // The mix id is "mix-" plus the decoded track id from the path.
            res.set_content(quarn::json::dump(Json{{"id", "mix-" + req.queueId}}), "application/json");
        } else if (req.key == "GET mixitems") {
            // A fixed mix: a string id, a numeric id and a video, whatever the mix id.
            res.set_content(R"({"items":[{"item":{"id":"seed"},"type":"track"},{"item":{"id":101},"type":"track"},)"
                            R"({"item":{"id":"v7"},"type":"video"}]})",
                            "application/json");
        } else {
            // Reached by "?" and by any known path used with an unhandled method.
            res.status = 404;
        }
    }

    // Owned here; destroyed only after the listening thread has been joined in the destructor.
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    // Guards every field below it, together with `cond_`.
    std::mutex mutex_;
    std::condition_variable cond_;
    // One-way switch set by `release`.
    bool released_ = false;
    // Raised by `releaseHeld`; compared against the round each held request saved.
    int release_round_ = 0;
    int held_ = 0;
    std::vector<SeenRequest> seen_;
    std::map<std::string, std::deque<Reply>> scripts_;
    // Item count that `resetQueue` rebuilds from.
    int items_count_ = 0;
    std::vector<Item> items_;
    // Starts at 0; the constructor's `resetQueue` makes it 1.
    int version_ = 0;
};

}  // namespace queuetest
