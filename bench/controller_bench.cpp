// Controller library against the real streamd of this build:
//  - round trip "setVolumeMute" -> "notifyRequestResult", through the library
//    and through a raw framed client in the same run (median and p99 as
//    counters; the added median is printed at the end);
//  - voluntary context switches of the library's threads while a connected
//    controller sits idle for 10 s.
//
//   build/bench/controller_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/Controller.h"
#include "controller/StreamdProcess.h"
#include "util/json/Json.h"

namespace {

using Clock = std::chrono::steady_clock;

// Iteration count of both round-trip benchmarks, and the capacity reserved for their samples.
constexpr int kRoundTrips = 20000;

// Set by main while the daemon runs and cleared after the benchmarks, since benchmark functions
// take no extra arguments.
testsupport::StreamdProcess* daemonProcess = nullptr;
// Written by reportPercentiles and compared in main after all benchmarks; zero means that
// benchmark reported nothing.
double libraryMedianUs = 0;
double rawMedianUs = 0;

/// Median and 99th percentile of `samples` (ns) in microseconds.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples, double* median) {
    if (samples.empty()) {
        return;
    }
    // Sorts in place, so the caller's vector is reordered.
    std::sort(samples.begin(), samples.end());
    const double p50 = samples[samples.size() / 2] / 1000.0;
    // min keeps the index in range: 20000 samples give index 19800, 50 samples give 49, and one
    // sample gives 0.
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] / 1000.0;
    state.counters["median_us"] = p50;
    state.counters["p99_us"] = p99;
    *median = p50;
}

/// Waits for the result of one request id at a time.
class ResultWaiter : public quarn::Controller::Delegate {
public:
    // Called before the request is sent, so a fast answer is neither missed nor taken for an
    // earlier id.
    void expect(int32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_ = id;
        arrived_ = false;
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // False after 10 s without the expected id; the predicate also covers spurious wakeups.
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_; });
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; });
    }

    void onRequestResult(int32_t requestId, quarn::ResultCode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Results for other ids are ignored, so a late answer to an older request cannot end the
        // current wait.
        if (requestId == expected_) {
            arrived_ = true;
            cond_.notify_all();
        }
    }
    void onConnected() override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        cond_.notify_all();
    }
    void onDisconnected(quarn::Reason) override {}
    void onConnectionFailed(quarn::Reason) override {}
    void onServiceStateChanged(quarn::ServiceState) override {}
    void onResourcesRequested() override {}
    void onResourcesReleased() override {}
    void onSessionStateChanged(quarn::SessionState, const std::string&, const std::string&) override {}
    void onMediaChanged(const quarn::MediaInfo&) override {}
    void onAudioFormatUpdated(const quarn::AudioFormat&) override {}
    void onPlayerStatusChanged(quarn::PlaybackState, uint64_t) override {}
    void onPlaybackError(int32_t) override {}
    void onVolumeChanged(double, bool) override {}
    void onShuffleChanged(bool) override {}
    void onRepeatModeChanged(quarn::RepeatMode) override {}
    void onInterrupted(bool) override {}

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int32_t expected_ = 0;
    bool arrived_ = false;
    bool connected_ = false;
};

void BM_RoundTripLibrary(benchmark::State& state) {
    ResultWaiter waiter;
    auto controller = quarn::Controller::create(daemonProcess->socketPath(), &waiter, false);
    if (!controller->connect() || !waiter.waitConnected()) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    int32_t next_id = 1;
    for (auto _ : state) {
        waiter.expect(next_id);
        const auto start = Clock::now();
        const int32_t id = controller->setVolumeMute(false, 0.5);
        // setVolumeMute returns the id it used; the run expects 1, 2, 3 and so on in step with
        // next_id and stops on any mismatch.
        if (id != next_id || !waiter.wait()) {
            state.SkipWithError("no result");
            break;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        // With UseManualTime this span, from send to result, is the reported iteration time.
        state.SetIterationTime(elapsed.count());
        // Kept in nanoseconds; reportPercentiles divides by 1000 for microseconds.
        samples.push_back(elapsed.count() * 1e9);
        ++next_id;
    }
    controller->disconnect();
    reportPercentiles(state, samples, &libraryMedianUs);
}
BENCHMARK(BM_RoundTripLibrary)->UseManualTime()->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond);

/// A controller that frames by hand over a blocking socket.
class RawClient {
public:
    bool connect(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The last byte of sun_path stays zero from the value-initialised sa, so an over-long path
        // is cut but still terminated.
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        // fd_ keeps the socket even when connect fails; the destructor closes it.
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool send(const std::string& payload) {
        // Frame layout: two marker bytes, the payload length as two big-endian bytes, the payload,
        // then two trailing marker bytes; a 300-byte payload gets length bytes 0x01 0x2C.
        std::string frame = {'\xFF', '\x02', static_cast<char>(payload.size() >> 8),
                             static_cast<char>(payload.size() & 0xFF)};
        frame += payload;
        frame += "\xFF\x03";
        // A partial send counts as failure; there is no retry.
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    /// Payloads until one parses to a "notifyRequestResult" for `id`.
    bool awaitResult(int id) {
        for (;;) {
            while (buffer_.size() >= 4) {
                // The length sits in header bytes 2 and 3, as send writes them.
                const std::size_t length =
                    (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
                // Stops parsing until the whole frame, length + 6 bytes, is buffered.
                if (buffer_.size() < length + 6) {
                    break;
                }
                quarn::Json value;
                const bool parsed = quarn::json::parse(buffer_.substr(4, length), value);
                // The frame is removed whether or not it parsed, so other notifications are
                // skipped and the buffer starts at the next frame.
                buffer_.erase(0, length + 6);
                if (parsed && quarn::json::getString(value, "command") == "notifyRequestResult" &&
                    quarn::json::getInt(value, "requestId") == id) {
                    return true;
                }
            }
            char chunk[2048];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            // 0 (peer closed) or an error ends the wait with false.
            if (n <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

void BM_RoundTripRaw(benchmark::State& state) {
    RawClient raw;
    if (!raw.connect(daemonProcess->socketPath())) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    int id = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Building and serialising the JSON fall inside the timed span.
        quarn::Json message = {{"command", "setVolumeMute"}, {"requestId", id}};
        message["volume"] = {{"level", 0.5}, {"mute", false}};
        if (!raw.send(quarn::json::dump(message)) || !raw.awaitResult(id)) {
            state.SkipWithError("no result");
            break;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e9);
        ++id;
    }
    reportPercentiles(state, samples, &rawMedianUs);
}
BENCHMARK(BM_RoundTripRaw)->UseManualTime()->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond);

/// Sum of the voluntary context switches of the library's threads.
long long libraryContextSwitches() {
    long long total = 0;
    // Each thread of this process has a directory under /proc/self/task; -1 is returned when it
    // cannot be opened.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        // comm holds the thread name; only names starting with "quarn-" are counted, so threads
        // with other names are left out.
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.rfind("quarn-", 0) != 0) {
            continue;
        }
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                // 24 is the length of "voluntary_ctxt_switches:"; stoll skips the whitespace
                // before the number.
                total += std::stoll(line.substr(24));
            }
        }
    }
    ::closedir(tasks);
    return total;
}

void BM_IdleConnectedController(benchmark::State& state) {
    ResultWaiter waiter;
    auto controller = quarn::Controller::create(daemonProcess->socketPath(), &waiter, false);
    if (!controller->connect() || !waiter.waitConnected()) {
        state.SkipWithError("cannot connect");
        return;
    }
    // Let the two mode notifications of the new link pass first.
    waiter.expect(1);
    controller->setVolumeMute(false, 0.5);
    // Request 1's result marks the link as settled before measuring; a timeout here is ignored.
    waiter.wait();
    for (auto _ : state) {
        // The counter is the difference across the 10 s sleep, while the controller has nothing to
        // send.
        const long long before = libraryContextSwitches();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long long after = libraryContextSwitches();
        state.counters["voluntary_switches_10s"] = static_cast<double>(after - before);
    }
    controller->disconnect();
}
// A single iteration, so the counter covers one 10 s window.
BENCHMARK(BM_IdleConnectedController)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    testsupport::StreamdProcess daemon(STREAMD_BINARY, 4);
    // When the daemon fails to start or listen, its output is printed and no benchmark runs.
    if (!daemon.running() || !daemon.waitListening()) {
        std::fprintf(stderr, "streamd did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    daemonProcess = &daemon;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared before the daemon object is destroyed at the end of main.
    daemonProcess = nullptr;
    // Printed only when both round-trip benchmarks recorded samples; a library median of 40.0 and
    // a raw median of 30.0 print an added 10.0.
    if (libraryMedianUs > 0 && rawMedianUs > 0) {
        std::printf("round trip median: library %.1f us, raw %.1f us, added %.1f us\n", libraryMedianUs, rawMedianUs,
                    libraryMedianUs - rawMedianUs);
    }
    return 0;
}
