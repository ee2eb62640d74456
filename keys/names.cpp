// Key names: the authority name of a network (its code and six spaces)
// and the tests on a name.
#include <cstring>

#include "keys/keys.h"

namespace quor::keys {

bool IsAuthorityName(const uint8_t name[8]) {
    for (int i = 2; i < 8; ++i) {
        if (name[i] != ' ') return false;
    }
    return true;
}

bool IsOwnNetwork(const uint8_t name[8], const QuorContext* ctx) {
    return std::memcmp(name, ctx->networkCode, 2) == 0;
}

void AuthorityName(uint8_t out[8], const uint8_t networkCode[2]) {
    out[0] = networkCode[0];
    out[1] = networkCode[1];
    std::memset(out + 2, ' ', 6);
}

}  // namespace quor::keys
