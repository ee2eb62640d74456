// What the fuzz target and the corpus generator share.
#pragma once
#include <cstdint>

namespace quor::fuzz {

// File key of the corpus tables made with one (the others have none).
inline constexpr uint8_t kCorpusFileKey[8] = {'f', 'u', 'z', 'z', 'k', 'e', 'y', '1'};

}  // namespace quor::fuzz
