/*
 * Returns a new PipewireSink, held by a shared pointer, as the IPcmSink.
 */
#include <memory>

#include "example/example_player/IPcmSink.h"
#include "example/example_player/PipewireSink.h"

namespace velmo::sink {

std::shared_ptr<IPcmSink> createPcmSink() {
    return std::make_shared<PipewireSink>();
}

}  // namespace velmo::sink
