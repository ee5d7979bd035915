// Fuzzes the queue loaders' handling of server answers: a window body with
// its ETag header line through the response checks, the ETag reading and the
// parse into `QueueItem`s stored in a window, and a mix body through the mix
// steps. The server URL is not an http(s) URL, so every follow-up request
// that an answer causes fails at once without leaving the process. Whatever
// a window stored must be navigable.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "framework/log/Log.h"
#include "queue/VelmoQueueWindowLoader.h"

namespace {

using quarn::HttpResponse;
using quarn::QueueItem;
using quarn::QueueWindow;

class FuzzLoader : public quarn::VelmoQueueWindowLoader {
public:
    FuzzLoader() {
        quarn::ServerInfo info;
        info.server_url_ = "ftp://fuzz.example/qs";
        info.content_server_url_ = "ftp://fuzz.example/cs";
        setServerInfo(info);
    }

    /// Delivers `response` as the answer of the current request in `state`.
    void feed(State state, const std::shared_ptr<QueueWindow>& window, const HttpResponse& response) {
        std::lock_guard<std::mutex> lock(loaderMutex());
        state_ = state;
        task_id_ = 7;
        loading_window_ = window;
        handleResponse(7, response);
        resetRequest();
    }
};

using State = quarn::QueueWindowLoader::State;

constexpr State kStates[] = {State::LOADING, State::GETTING_MIX_ID, State::GETTING_MIX_ITEMS, State::PUTTING_ITEMS,
                             State::SETTING_SHUFFLE};
constexpr int kStatuses[] = {200, 204, 412, 401, 500, 0};

/// Whatever was stored can be navigated and shown.
void exercise(QueueWindow& window) {
    int32_t report = 0;
    window.getNext(report);
    if (report < QueueWindow::kReportItem || report > QueueWindow::kReportWindowUnusable) {
        std::abort();
    }
    window.dump("items");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (quarn::setLogLevel(0), true);
    static FuzzLoader loader;
    (void)quiet;

    FuzzedDataProvider input(data, size);
    const State state = input.PickValueInArray(kStates);
    HttpResponse response;
    response.status = input.PickValueInArray(kStatuses);
    response.url = state == State::GETTING_MIX_ID || state == State::GETTING_MIX_ITEMS
                       ? "ftp://fuzz.example/cs/tracks/m/mix"
                       : "ftp://fuzz.example/qs/q/window";
    response.headers.push_back(input.ConsumeRandomLengthString(256));
    const std::string body = input.ConsumeRemainingBytesAsString();
    response.body.assign(body.begin(), body.end());

    QueueItem current(quarn::Json{{"id", "i1"}, {"media_id", "m1"}, {"properties", {{"original_order", "1"}}}}, false);
    auto window = std::make_shared<QueueWindow>("q", 0, false, 20, 20, current);
    loader.feed(state, window, response);
    exercise(*window);
    return 0;
}
