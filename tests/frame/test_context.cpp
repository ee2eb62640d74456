// Context-level pieces of the frame: the default context, the mode setters,
// loaded-key lookup, the log event word's acceptance test and QuorHash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/frame.h"
#include "support/hex.h"

namespace {

using quor::test::Hex;

TEST(Context, SettersReturnTheContextTheyChanged) {
    QuorContext own{};
    EXPECT_EQ(QuorSetFmode(7, &own), &own);
    EXPECT_EQ(own.memoryMode, 7u);
    EXPECT_EQ(QuorSetPmode(0x12345, &own), &own);
    EXPECT_EQ(own.perKeyLog, 0x2345);   // low 16 bits

    QuorContext* def = QuorSetFmode(1, nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_NE(def, &own);
    EXPECT_EQ(QuorSetPmode(1, nullptr), def);
    EXPECT_EQ(quor::frame::ContextOrDefault(nullptr), def);
    EXPECT_EQ(def->memoryMode, 1u);
    EXPECT_EQ(def->perKeyLog, 1);
    QuorSetFmode(0, nullptr);
    QuorSetPmode(0, nullptr);
    EXPECT_EQ(own.memoryMode, 7u);   // the default context is a record of its own
}

TEST(Context, LoadedKeyFindReturnsTheFirstEntryWithTheName) {
    QuorContext ctx{};
    const uint8_t a[8] = {'A', 'B', '1', '2', '3', '4', '5', '6'};
    const uint8_t b[8] = {'A', 'B', '1', '2', '3', '4', '5', '7'};
    std::memcpy(ctx.loadedKeys[1].keyName, a, 8);
    std::memcpy(ctx.loadedKeys[2].keyName, a, 8);
    EXPECT_EQ(quor::frame::LoadedKeyFind(a, &ctx), &ctx.loadedKeys[1]);
    EXPECT_EQ(quor::frame::LoadedKeyFind(b, &ctx), nullptr);
    std::memcpy(ctx.loadedKeys[0].keyName, b, 8);
    EXPECT_EQ(quor::frame::LoadedKeyFind(b, &ctx), &ctx.loadedKeys[0]);
    EXPECT_EQ(quor::frame::LoadedKeyFind(nullptr, &ctx), nullptr);
}

TEST(Context, LogEventWordAcceptanceTest) {
    struct Case {
        uint32_t word;
        uint32_t mask;
    } cases[] = {
        {0xABCAF000u, 0xABCAF000u},   // empty mask: every event logged
        {0xABC6F300u, 0xABC6F300u},   // events 9 and 10 not logged on success
        {0xABC00000u, 0x300u},        // check group must be 0x2BC for a zero mask
        {0x00000000u, 0x300u},
        {0xABBAF000u, 0x300u},        // wrong tag
        {0xABCAF001u, 0x300u},        // mask changed alone
        {0xABC00000u | ((0x155u ^ 0x2BCu) << 10) | 0x155u, 0xABC00000u | ((0x155u ^ 0x2BCu) << 10) | 0x155u},
        {0xFFFFFFFFu, 0x300u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quor::frame::LogEventMaskFromWord(c.word), c.mask) << std::hex << c.word;
    }
}

TEST(Hash, ExportGivesThe128BitDigest) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "0556a93faf1d7f0b7ff0b2d63685cf85"},
        {"abc", "f3f7a3d823c6036d6cb7c141c0982fdf"},
    };
    for (const auto& c : cases) {
        uint8_t out[16] = {};
        QuorHash(out, c.text, static_cast<uint32_t>(std::strlen(c.text)));
        EXPECT_EQ(Hex(out, 16), c.digest) << c.text;
    }
    uint8_t out[16] = {};
    QuorHash(out, nullptr, 0);
    EXPECT_EQ(Hex(out, 16), "0556a93faf1d7f0b7ff0b2d63685cf85");
    uint8_t untouched[16] = {};
    QuorHash(untouched, nullptr, 5);   // refused, nothing written
    EXPECT_EQ(Hex(untouched, 16), std::string(32, '0'));
    QuorHash(nullptr, "abc", 3);       // refused, no crash
}

}  // namespace
