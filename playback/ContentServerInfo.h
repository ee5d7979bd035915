// How an engine reaches the streaming service's content server: the record
// that the "playback" service fills from the app's "contentServerInfo" and
// hands to the engines with each preparation by media id.
//
// A plain value: copied into each call, no operations, any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarn {

struct ContentServerInfo {
    /// (name, value) pairs; names in lower case, in ascending order of the
    /// app's JSON key.
    using Parameters = std::vector<std::pair<std::string, std::string>>;

    struct OAuthParameters {
        std::string accessToken;
        std::string refreshToken;
    };
    struct OAuthAuthInfo {
        std::string headerAuth;
        OAuthParameters oauthParameters;
    };
    struct OAuthServerInfo {
        std::string serverUrl;
        OAuthAuthInfo authInfo;
        std::vector<std::string> httpHeaderFields;  ///< whole header lines
        Parameters formParameters;
    };
    struct AuthInfo {
        std::string headerAuth;
        OAuthServerInfo oauthServerInfo;
    };

    std::string serverUrl;
    AuthInfo authInfo;
    Parameters queryParameters;
    std::vector<std::string> httpHeaderFields;  ///< whole header lines
    /// The session's credential (the user id of the streaming engine's
    /// requests and events); set when a session starts casting, not by the
    /// app's record, and kept until the session ends or changes.
    std::string sessionCredential;
};

}  // namespace quarn
