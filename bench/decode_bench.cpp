// Decoder module: CPU time to decode and convert a 10-minute MP3 and FLAC
// (44.1 kHz stereo pink noise) to interleaved 16-bit PCM, beside the ffmpeg
// tool doing the same in the same run:
//
//   ffmpeg -threads 1 -i FILE -f s16le /dev/null
//
// The module reads the local file (the bench allows the "file" protocol; the
// player itself allows only http and https). "player" is the decoding
// thread's CPU time, "ffmpeg" the child's user and system time; both are the
// benchmarks' manual time, so the two rows compare directly (goal: the player
// at most 1.1 times ffmpeg). The files are made once, in a temporary
// directory, before the first run.
//
//   build/bench/decode_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "example/example_player/AudioDecoder.h"
#include "example/example_player/ExamplePlayer.h"

namespace {

std::string directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/streamd-decode-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

/// The 10-minute file of `kind` ("mp3" or "flac"), made on first use.
std::string file(const std::string& kind) {
    const std::string path = directory() + "/noise." + kind;
    if (::access(path.c_str(), R_OK) != 0) {
        const std::string codec = kind == "mp3" ? "-c:a libmp3lame -b:a 256k" : "-c:a flac";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=600:c=pink:r=44100:a=0.3 "
            "-ac 2 " +
            codec + " " + path;
        if (std::system(command.c_str()) != 0) {
            return {};
        }
    }
    return path;
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

quarn::AudioDecoderFactory factory() {
    static const quarn::AudioDecoderFactory made = []() -> quarn::AudioDecoderFactory {
        void* module = ::dlopen(STREAMD_DECODER_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            return nullptr;
        }
        void* symbol = ::dlsym(module, quarn::kAudioDecoderFactory);
        quarn::AudioDecoderFactory f = nullptr;
        std::memcpy(&f, &symbol, sizeof(f));
        return f;
    }();
    return made;
}

void quiet(int, const char*) noexcept {}

void BM_Player(benchmark::State& state, const std::string& kind) {
    const std::string path = file(kind);
    auto create = factory();
    if (path.empty() || create == nullptr) {
        state.SkipWithError("no input file or no decoder module");
        return;
    }
    quarn::AudioDecoderHost host;
    host.log = &quiet;
    std::unique_ptr<quarn::IAudioDecoder> decoder(create(&host));
    quarn::AudioDecoderOptions options;
    options.protocolWhitelist = "file";
    std::vector<uint8_t> pcm;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const double begin = threadCpuSeconds();
        if (decoder->open("file:" + path, options) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        int64_t position = 0;
        while (decoder->read(pcm, position) == 0) {
            bytes += pcm.size();
        }
        decoder->close();
        state.SetIterationTime(threadCpuSeconds() - begin);
    }
    state.counters["pcm_MB"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
}

void BM_Ffmpeg(benchmark::State& state, const std::string& kind) {
    const std::string path = file(kind);
    if (path.empty()) {
        state.SkipWithError("no input file");
        return;
    }
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path.c_str(), "-f", "s16le",
                     "-y", "/dev/null", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6);
    }
}

BENCHMARK_CAPTURE(BM_Player, mp3, std::string("mp3"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Ffmpeg, mp3, std::string("mp3"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Player, flac, std::string("flac"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Ffmpeg, flac, std::string("flac"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
