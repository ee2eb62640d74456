// Exported entry points of the library frame.
#include "exports/exports.h"

QUOR_EXPORT int32_t QUOR_CALL QuorGetVer(void) { return 518; }
