// The local date and time that tests impose on the static library (the
// exported module has no such hook). Both systems' LocalTime consult it.
#include "platform/platform.h"

#if defined(QUOR_TEST_HOOKS)

namespace quor::platform {
namespace {

DateTime fixedLocal;
bool fixedSet = false;

}  // namespace

void TestSetLocalTime(const DateTime* fixed) {
    fixedSet = fixed != nullptr;
    if (fixedSet) fixedLocal = *fixed;
}

bool TestFixedLocalTime(DateTime* out) {
    if (fixedSet) *out = fixedLocal;
    return fixedSet;
}

}  // namespace quor::platform

#endif
