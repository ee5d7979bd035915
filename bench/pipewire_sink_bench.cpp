// PipeWire sink: time from `pause` and from `stop` to silence on a private
// PipeWire server's null sink, measured in an in-process capture of that
// sink with monotonic stamps (goal: at most 100 ms each).
//
// Each iteration plays a steady signal until the capture hears it, stamps
// the call, and waits for 300 ms of silence; the figure is the arrival of the
// first silent capture block after the last sounding one, counted from the
// stamp. Mean per iteration as the time, the worst as "max_ms". The sink's
// own log lines go to standard output, the report to standard error:
//
//   build/bench/pipewire_sink_bench > /dev/null
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include "example/example_player/PipewireSink.h"
#include "support/PipewireSandbox.h"

namespace {

using testsupport::PipewireCapture;
using velmo::sink::IPcmSink;
using velmo::sink::PipewireSink;
using Clock = std::chrono::steady_clock;

PipewireCapture* capture = nullptr;

/// Serves a steady non-silent signal.
class Tone : public IPcmSink::Delegate {
public:
    uint64_t onFramesRequested(uint8_t* buffer, uint64_t frames, bool /*fillSilence*/) override {
        auto* out = reinterpret_cast<int16_t*>(buffer);
        std::fill(out, out + frames * 2, int16_t{1000});
        return frames;
    }
};

/// Waits until the capture hears the signal in a block after `since`.
bool waitSound(Clock::time_point since) {
    return capture->waitUntil([&](const PipewireCapture::View& v) {
        return !v.blocks.empty() && v.blocks.back().at > since && v.blocks.back().sounding;
    });
}

/// Waits for 300 ms of silence after `since` and returns the seconds from
/// `since` to the first silent block after the last sounding one (-1: none).
double silenceAfter(Clock::time_point since) {
    double seconds = -1;
    capture->waitUntil([&](const PipewireCapture::View& v) {
        size_t silent = 0;
        for (auto b = v.blocks.rbegin(); b != v.blocks.rend() && b->at > since; ++b) {
            if (b->sounding) {
                return false;
            }
            silent += b->frames;
            if (silent >= PipewireCapture::kRate * 3 / 10) {
                // The earliest silent block of this run after `since`.
                auto first = b;
                for (auto c = v.blocks.rbegin(); c != v.blocks.rend() && c->at > since; ++c) {
                    if (c->sounding) {
                        break;
                    }
                    first = c;
                }
                seconds = std::chrono::duration<double>(first->at - since).count();
                return true;
            }
        }
        return false;
    });
    return seconds;
}

void report(benchmark::State& state, double worst) {
    state.counters["max_ms"] = worst * 1000;
}

void BM_PauseToSilence(benchmark::State& state) {
    Tone tone;
    PipewireSink sink;
    sink.init(nullptr);
    sink.setDelegate(&tone);
    if (sink.open(static_cast<int>(PipewireCapture::kRate), IPcmSink::kSampleS16LE) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    double worst = 0;
    for (auto _ : state) {
        sink.start();
        if (!waitSound(Clock::now())) {
            state.SkipWithError("not heard");
            break;
        }
        auto since = Clock::now();
        sink.pause();
        double seconds = silenceAfter(since);
        if (seconds < 0) {
            state.SkipWithError("not silent");
            break;
        }
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
    }
    report(state, worst);
}
BENCHMARK(BM_PauseToSilence)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_StopToSilence(benchmark::State& state) {
    Tone tone;
    PipewireSink sink;
    sink.init(nullptr);
    sink.setDelegate(&tone);
    double worst = 0;
    for (auto _ : state) {
        if (sink.open(static_cast<int>(PipewireCapture::kRate), IPcmSink::kSampleS16LE) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        sink.start();
        if (!waitSound(Clock::now())) {
            state.SkipWithError("not heard");
            break;
        }
        auto since = Clock::now();
        sink.stop();
        double seconds = silenceAfter(since);
        sink.close();
        if (seconds < 0) {
            state.SkipWithError("not silent");
            break;
        }
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
    }
    report(state, worst);
}
BENCHMARK(BM_StopToSilence)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    testsupport::PrivatePipewire pipewire;
    if (!pipewire.ready()) {
        std::cerr << "no private PipeWire server:\n" << pipewire.diagnostics();
        return 1;
    }
    PipewireCapture recorder;
    if (!recorder.waitRunning()) {
        std::cerr << "the capture did not start\n";
        return 1;
    }
    capture = &recorder;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
