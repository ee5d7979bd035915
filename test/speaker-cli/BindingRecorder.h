/* Test helper shared by a C file and the C++ tests of the binding: a C
 * callback table that writes each call as one line of text, for example
 * "onVolumeChanged(1,0.300000)" or "onMediaChanged(Song|2|A,B|Album|...)".
 * The lines go to `recordEvent`, which the C++ side implements. The table
 * may be called from any thread. */
#pragma once

#include "speaker-cli/VelmoSC.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The recording table; valid for the life of the process. */
const velmoSC_Callbacks* recorderCallbacks(void);

/* Implemented by the C++ test: receives one line per callback, on the
 * library's thread that made the call. */
void recordEvent(const char* line);

#ifdef __cplusplus
}
#endif
