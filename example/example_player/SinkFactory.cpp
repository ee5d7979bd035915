// The sink factory of a build without an audio output: its sink refuses
// every stream.
#include "example/example_player/IPcmSink.h"

namespace velmo::sink {

namespace {

class RefusingSink final : public IPcmSink {
public:
    int init(const char* /*deviceName*/) override { return 0; }
    int open(int /*sampleRate*/, int /*sampleType*/) override { return kOutputRefused; }
    int close() override { return 0; }
    bool isOpen() override { return false; }
    int start() override { return 1; }
    int stop() override { return 0; }
    int pause() override { return 0; }
    void setDelegate(Delegate* /*delegate*/) override {}
};

}  // namespace

std::shared_ptr<IPcmSink> createPcmSink() {
    return std::make_shared<RefusingSink>();
}

}  // namespace velmo::sink
