// One stream URL resolution for the streaming engine, run once on a worker of
// the engine's thread pool.
//
// Without a device token the task first exchanges the app's token for one
// issued to the daemon's client id (the token switch: a form POST to the
// OAuth server the app named); then it asks the content server for the
// item's playback information ("/playbackinfopostpaywall"), decodes the
// stream manifest carried in the reply and fills a player `MediaInfo` and
// five descriptive strings. Every failure ends the run early; the engine
// reads the last HTTP response and the results in any case.
//
// Threads:
//  - The engine constructs the task and calls `setVerifyPeer` before it adds
//    the task to its pool; `execute` runs on one pool worker; the engine
//    reads the results (`getHttpResponse`, `getResult`, `resolved`) in its
//    completion, after `execute` has returned, so they need no lock.
//  - `cancel` may come from any thread while the task is queued or runs (the
//    pool calls it with its mutex held): it marks the task and aborts the
//    request in progress, or the next one, through `HttpClient::cancel`.
//  - The static functions may be called from any thread; the canned debug
//    replies are guarded by a process-wide mutex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/ThreadPool.h"
#include "playback/ContentServerInfo.h"
#include "playback/IMediaPlayer.h"
#include "util/httpclient/HttpClient.h"

namespace quarn {

/// What one resolution needs, filled by the streaming engine from the
/// content-server record, its client id and its cached token. Plain record.
struct UrlFetchParams {
    std::string serverUrl;   ///< base URL of the content server
    std::string headerAuth;  ///< "Bearer " and the app's token for the content server
    std::string oauthServerUrl;
    std::string oauthHeaderAuth;
    std::string accessToken;  ///< the app's OAuth access token
    std::string refreshToken;
    std::vector<std::string> oauthHttpHeaderFields;
    ContentServerInfo::Parameters oauthFormParameters;
    ContentServerInfo::Parameters queryParameters;
    std::vector<std::string> httpHeaderFields;
    std::string userId;  ///< the session credential
    std::string clientId;
    std::string streamingSessionId;  ///< empty: no session header
    std::string mediaId;
    std::string cachedToken;  ///< the device token from an earlier switch; empty: switch first
    int mediaType = 0;        ///< 1 a video, anything else a track
};

class VelmoUrlFetchTask : public ThreadPool::ITask {
public:
    /// Longest time of one transfer, in seconds.
    static constexpr int kTransferTimeoutSeconds = 10;
    /// The five descriptors of `getResult`, in order.
    enum Info : int {
        kTrackId = 0,
        kAssetPresentation = 1,
        kAudioMode = 2,
        kAudioQuality = 3,
        kEncryptionType = 4,
        kInfoCount = 5,
    };

    explicit VelmoUrlFetchTask(UrlFetchParams params);
    ~VelmoUrlFetchTask() override;
    VelmoUrlFetchTask(const VelmoUrlFetchTask&) = delete;
    VelmoUrlFetchTask& operator=(const VelmoUrlFetchTask&) = delete;

    /// Certificate checking of the task's requests.
    void setVerifyPeer(bool verifyPeer) noexcept;

    /// The whole resolution; never throws.
    void execute() override;
    /// Marks the task cancelled and aborts its request; a run stops before
    /// its next request.
    void cancel() override;

    /// The response of the last request made; status 0 when none was made.
    const HttpResponse& getHttpResponse() const noexcept;
    /// The record filled so far, the device token used (empty when none was
    /// obtained) and the five descriptors.
    void getResult(MediaInfo& out, std::string& token, std::string info[kInfoCount]) const;
    /// True when the run got through to a filled record.
    bool resolved() const noexcept;

    /// The steps of the run, for the run itself, the tests and the fuzzer.
    HttpRequest buildTokenSwitchUrlRequest(const std::string& subjectToken) const;
    /// Takes "access_token" from a token-switch reply into the cached token;
    /// false for a reply without a usable one.
    bool parseTokenSwitchUrlRequest(const std::string& body);
    HttpRequest buildStreamUrlRequest(const std::string& token, const std::string& streamingSessionId,
                                      const std::string& mediaId) const;
    /// Reads a playback-information reply into the record and descriptors.
    bool parseStreamUrlRequest(const std::string& body);

    /// 500 to 599 and 429.
    static bool isRetryableStatus(int status) noexcept;
    /// Standard base64 in groups of four; a group ends early at "=" (the
    /// rest of the group must be "=" too). Anything else, a line break and an
    /// incomplete group included, gives an empty result and an error line.
    static std::string decodeBase64(std::string_view text);
    /// The debug console's "servererr <target> <number>": records a canned
    /// error reply for "token" or "fetch" and returns the answer text.
    static std::string setDebugErrorResponse(const std::vector<std::string>& args);
    /// The canned reply recorded for `target` ("token" or "fetch").
    static HttpResponse debugErrorResponse(const std::string& target);

private:
    bool cancelled() const;
    bool executeSwitchToken(const std::string& subjectToken);
    bool executeGetStreamUrl();

    const UrlFetchParams params_;
    std::string cachedToken_;
    HttpClient httpClient_;
    HttpResponse lastResponse_;
    MediaInfo result_;
    std::string playbackInfo_[kInfoCount];
    bool resolved_ = false;
};

}  // namespace quarn
