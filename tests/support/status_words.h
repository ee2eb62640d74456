// A module status as GoogleTest prints it: the number and its words, so that
// a failing EXPECT_STATUS(QuorOpen(...), 0) says what went wrong.
#pragma once

#include <cstdint>
#include <ostream>

#include "quor32_status.h"

namespace quor::test {

struct Status {
    int32_t code;
    int32_t from = QUOR32_FROM_ANY;  // which call returned it, for the small values
    bool operator==(const Status& other) const { return code == other.code; }
};

inline void PrintTo(const Status& s, std::ostream* os) {
    *os << s.code << " (" << quor32_result_text(s.from, s.code) << ")";
}

}  // namespace quor::test

#define EXPECT_STATUS(expr, expected) \
    EXPECT_EQ(::quor::test::Status{static_cast<int32_t>(expr)}, ::quor::test::Status{static_cast<int32_t>(expected)})
#define ASSERT_STATUS(expr, expected) \
    ASSERT_EQ(::quor::test::Status{static_cast<int32_t>(expr)}, ::quor::test::Status{static_cast<int32_t>(expected)})
