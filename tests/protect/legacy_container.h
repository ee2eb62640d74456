// The encrypted file as the tool wrote it before files were authenticated
// (layout 1: magic, count, blocks of one chained-gamma state, the data in
// one stream padded with n bytes of value n), made through the exports
// the way that tool made it, so that its files stay readable.
#pragma once

#include <cstring>
#include <vector>

#include "quor32.h"

namespace quor::test {

// 0, or the status of the first export that failed.
inline int32_t LegacySeal(const std::vector<uint8_t>& plain, const uint8_t* sender,
                          const std::vector<const uint8_t*>& recipients, QuorContext* ctx,
                          std::vector<uint8_t>* file) {
    QuorCipherState state{};
    if (const int32_t s = QuorCryptStart(&state, ctx); s != 0) return s;
    file->assign({'Q', 'U', 'O', 'R', '3', '2', 'E', '1'});
    const uint32_t n = static_cast<uint32_t>(recipients.size());
    for (int i = 0; i < 4; ++i) file->push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (const uint8_t* r : recipients) {
        uint8_t block[68];
        if (const int32_t s = QuorGetTempKey(block, r, sender, &state, ctx); s != 0) return s;
        file->insert(file->end(), block, block + 68);
    }
    std::vector<uint8_t> data = plain;
    const uint8_t pad = static_cast<uint8_t>(8 - data.size() % 8);
    data.insert(data.end(), pad, pad);
    QuorCryptStep(data.data(), static_cast<uint32_t>(data.size()), &state, ctx);
    file->insert(file->end(), data.begin(), data.end());
    std::memset(&state, 0, sizeof state);
    return 0;
}

}  // namespace quor::test
