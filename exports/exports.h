// The exported entry points: thin shims that pick the default context or
// status record, check what the interface lets them check, and call the
// internal operation. Nothing is thrown across them.
#pragma once

#include "quor32.h"

#if defined(QUOR_BUILDING_MODULE) && !defined(_WIN32)
#define QUOR_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define QUOR_EXPORT extern "C"
#endif
