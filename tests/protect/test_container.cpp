// The tool's encrypted file over memory: round trips of every size class
// and stream count, and a file changed anywhere (every byte flipped, cut
// at every length, extended, pieces swapped or dropped or taken from
// another file, the signature made by another user) refused, with no byte
// of a changed piece written; the old layout still opens, unauthenticated;
// a forwarded file opens for the further recipient and names the sender.
// The hash closing done through QuorStep equals the module's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/crypto.h"
#include "legacy_container.h"
#include "station.h"
#include "tools/container.h"

namespace {

using namespace quor;
namespace box = quor::tool::container;
using quor::test::Day;
using quor::test::Station;
using Bytes = std::vector<uint8_t>;

Bytes Data(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
}

// Hands out at most 777 bytes a call, so readers cannot count on whole reads.
class MemorySource : public box::ByteSource {
public:
    explicit MemorySource(const Bytes& b) : b_(b) {}
    long Read(void* out, size_t n) override {
        n = std::min({n, b_.size() - at_, size_t{777}});
        if (n == 0) return 0;
        std::memcpy(out, b_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }

private:
    const Bytes& b_;
    size_t at_ = 0;
};

class MemorySink : public box::ByteSink {
public:
    bool Write(const void* data, size_t n) override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return true;
    }
    Bytes bytes;
};

box::Name NameOf(const authority::Issued& u) {
    box::Name n;
    std::memcpy(n.data(), u.record.keyName, 8);
    return n;
}

class Container : public ::testing::Test {
protected:
    void SetUp() override {
        carol = st.kd.net.User("AB000003", st.kd.ca, Day(1, 1, 2025), Day(31, 12, 2027));
        st.Load(st.kd.alice, 0x11);
        st.Load(st.kd.bob, 0x22);
        st.Load(carol, 0x33);
    }

    Bytes Seal(const Bytes& plain, uint32_t streams, uint32_t piece, std::vector<box::Name> to = {},
               unsigned threads = 2) {
        if (to.empty()) to = {NameOf(st.kd.bob), NameOf(carol)};
        box::Options o;
        o.streams = streams;
        o.pieceSize = piece;
        o.threads = threads;
        MemorySource in(plain);
        MemorySink out;
        box::Failure why;
        EXPECT_TRUE(box::Seal(in, out, &st.ctx, st.kd.alice.record.keyName, to, o, &why)) << why.message;
        return out.bytes;
    }

    bool Open(const Bytes& file, Bytes* plain, box::Opened* found = nullptr, box::Failure* why = nullptr) {
        box::Opened f;
        box::Failure w;
        MemorySource in(file);
        MemorySink out;
        box::Options o;
        o.threads = 3;
        const bool ok = box::Open(in, out, &st.ctx, o, found ? found : &f, why ? why : &w);
        *plain = out.bytes;
        return ok;
    }

    // Unloads a key, as a station that does not hold it.
    void Unload(const authority::Issued& u) {
        std::memset(frame::LoadedKeyFind(u.record.keyName, &st.ctx), 0, sizeof(LoadedKey));
    }

    Station st{2026};
    authority::Issued carol;
};

TEST_F(Container, RoundTripsEverySizeAndStreamCount) {
    constexpr uint32_t kP = 64;
    for (uint32_t streams : {1u, 3u, 8u}) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{kP - 1}, size_t{kP}, size_t{kP + 1},
                            size_t{10 * kP + 3}}) {
            SCOPED_TRACE("streams " + std::to_string(streams) + ", " + std::to_string(size) + " bytes");
            const Bytes plain = Data(size, static_cast<uint32_t>(size + streams));
            const Bytes file = Seal(plain, streams, kP, {}, streams % 2 + 1);
            Bytes back;
            box::Opened found;
            ASSERT_TRUE(Open(file, &back, &found));
            EXPECT_EQ(back, plain);
            EXPECT_EQ(found.layout, 2);
            EXPECT_TRUE(found.authenticated);
            EXPECT_EQ(found.signer, NameOf(st.kd.alice));
            EXPECT_EQ(found.sender, NameOf(st.kd.alice));
            EXPECT_EQ(found.signature, 0);
            if (size >= 16) {
                EXPECT_EQ(std::search(file.begin(), file.end(), plain.begin(), plain.begin() + 16), file.end())
                    << "data in the clear";
            }
        }
    }
}

TEST_F(Container, EachRecipientOpensItsOwnBlocks) {
    const Bytes plain = Data(300);
    const Bytes file = Seal(plain, 3, 64);
    Unload(st.kd.bob);
    Bytes back;
    ASSERT_TRUE(Open(file, &back));
    EXPECT_EQ(back, plain);
    Unload(carol);
    box::Failure why;
    EXPECT_FALSE(Open(file, &back, nullptr, &why));
    EXPECT_EQ(why.status, QUOR_E_KEY_NOT_LOADED);
    EXPECT_TRUE(back.empty());
}

// Where the plain bytes of the piece that holds file offset `at` begin, in
// a file of 3 streams, 64-byte pieces and two recipients; the head's bytes
// and the first piece's map to 0, the signature's to the whole.
size_t PlainBefore(size_t at, size_t plainSize, size_t fileSize) {
    const size_t head = sizeof(box::Head2) + 2 * 3 * box::kTempKeyBlock + box::kTag;
    if (at < head) return 0;
    if (at >= fileSize - box::kSignBlock) return plainSize;
    return (at - head) / (4 + 64 + box::kTag) * 64;
}

TEST_F(Container, AnyChangedByteIsRefusedAndNoChangedPieceIsWritten) {
    const Bytes plain = Data(7 * 64 + 5);
    const Bytes file = Seal(plain, 3, 64);
    for (size_t at = 0; at < file.size(); ++at) {
        Bytes changed = file, back;
        changed[at] ^= static_cast<uint8_t>(1 + at % 255);
        ASSERT_FALSE(Open(changed, &back)) << "byte " << at << " of " << file.size() << " changed";
        ASSERT_LE(back.size(), PlainBefore(at, plain.size(), file.size())) << "byte " << at;
        ASSERT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << "byte " << at;
    }
}

TEST_F(Container, CutExtendedAndReorderedFilesAreRefused) {
    const Bytes plain = Data(7 * 64 + 5);
    const Bytes file = Seal(plain, 3, 64);
    Bytes back;
    for (size_t n = 0; n < file.size(); ++n) {
        ASSERT_FALSE(Open(Bytes(file.begin(), file.begin() + n), &back)) << "cut to " << n;
    }
    Bytes longer = file;
    longer.push_back(0);
    EXPECT_FALSE(Open(longer, &back)) << "one byte more";

    const size_t head = sizeof(box::Head2) + 2 * 3 * box::kTempKeyBlock + box::kTag, record = 4 + 64 + box::kTag;
    auto piece = [&](auto& f, size_t i) { return f.begin() + static_cast<long>(head + i * record); };
    Bytes swapped = file;
    std::swap_ranges(piece(swapped, 1), piece(swapped, 2), piece(swapped, 4));
    EXPECT_FALSE(Open(swapped, &back)) << "pieces 1 and 4 swapped";
    Bytes dropped = file;
    dropped.erase(piece(dropped, 2), piece(dropped, 3));
    EXPECT_FALSE(Open(dropped, &back)) << "piece 2 dropped";
    Bytes repeated = file;
    repeated.insert(piece(repeated, 3), piece(file, 3), piece(file, 4));
    EXPECT_FALSE(Open(repeated, &back)) << "piece 3 twice";
    const Bytes other = Seal(plain, 3, 64);
    Bytes mixed = file;
    std::copy(piece(other, 2), piece(other, 3), piece(mixed, 2));
    EXPECT_FALSE(Open(mixed, &back)) << "piece 2 of another file of the same sender";
    Bytes unsigned_ = file;
    std::copy(other.end() - box::kSignBlock, other.end(), unsigned_.end() - box::kSignBlock);
    box::Failure why;
    EXPECT_FALSE(Open(unsigned_, &back, nullptr, &why)) << "the signature of another file";
    EXPECT_EQ(why.status, QUOR_E_BAD_SIGNATURE);
    EXPECT_EQ(back, plain) << "every piece held; only the signature failed";
}

TEST_F(Container, AnotherUserCannotSignTheFileAsTheirs) {
    // An outsider sees the head and the tags, not K: the digest it can
    // sign over them is not the one the signature covers.
    const Bytes plain = Data(200);
    const Bytes file = Seal(plain, 3, 64, {NameOf(carol)});
    GostHashState h;
    ASSERT_EQ(QuorStart(&h, &st.ctx), 0);
    QuorStep(file.data(), box::kSignedHead, &h, &st.ctx);
    const size_t head = sizeof(box::Head2) + 3 * box::kTempKeyBlock + box::kTag;
    for (size_t at = head; at + box::kSignBlock < file.size();) {
        const uint32_t length = (file[at] | file[at + 1] << 8) & 0xFFFF;
        QuorStep(file.data() + at + 4 + length, box::kTag, &h, &st.ctx);
        at += 4 + length + box::kTag;
    }
    SignBlock bobs;
    ASSERT_EQ(QuorEnsignGet(&bobs, nullptr, st.kd.bob.record.keyName, &h, &st.ctx), 0);
    Bytes resigned(file.begin(), file.end() - box::kSignBlock);
    const auto* b = reinterpret_cast<const uint8_t*>(&bobs);
    resigned.insert(resigned.end(), b, b + sizeof bobs);
    Bytes back;
    box::Failure why;
    EXPECT_FALSE(Open(resigned, &back, nullptr, &why));
    EXPECT_EQ(why.status, QUOR_E_BAD_SIGNATURE);
}

TEST_F(Container, TheOldLayoutOpensUnauthenticated) {
    for (size_t size : {0, 7, 8, 70000}) {
        const Bytes plain = Data(size);
        Bytes file, back;
        ASSERT_EQ(test::LegacySeal(plain, st.kd.alice.record.keyName, {carol.record.keyName}, &st.ctx, &file), 0);
        box::Opened found;
        ASSERT_TRUE(Open(file, &back, &found)) << size;
        EXPECT_EQ(back, plain);
        EXPECT_EQ(found.layout, 1);
        EXPECT_FALSE(found.authenticated);
        EXPECT_EQ(found.sender, NameOf(st.kd.alice));
    }
    // Forwarding keeps the layout: one block more, the data as it was.
    Bytes file, back;
    ASSERT_EQ(test::LegacySeal(Data(64), st.kd.alice.record.keyName, {carol.record.keyName}, &st.ctx, &file), 0);
    {
        MemorySource in(file);
        MemorySink out;
        box::Opened found;
        box::Failure why;
        ASSERT_TRUE(box::Forward(in, out, &st.ctx, st.kd.bob.record.keyName, &found, &why)) << why.message;
        EXPECT_EQ(out.bytes.size(), file.size() + box::kTempKeyBlock);
        Unload(carol);
        ASSERT_TRUE(Open(out.bytes, &back, &found));
        EXPECT_EQ(back, Data(64));
        EXPECT_EQ(found.sender, NameOf(carol)) << "the forwarder made bob's block";
    }
    // A block of the published gamma is never one of that layout's: the
    // streams of a new file cannot be passed off as an old one.
    file[12 + 3] |= 0x80;
    EXPECT_FALSE(Open(file, &back));
}

TEST_F(Container, AForwardedFileOpensForTheFurtherRecipientAndNamesTheSender) {
    const Bytes plain = Data(5 * 64 + 1);
    const Bytes file = Seal(plain, 3, 64, {NameOf(st.kd.bob)});
    Unload(st.kd.alice);
    Bytes forwarded;
    {
        MemorySource in(file);
        MemorySink out;
        box::Opened found;
        box::Failure why;
        ASSERT_TRUE(box::Forward(in, out, &st.ctx, carol.record.keyName, &found, &why)) << why.message;
        forwarded = out.bytes;
    }
    Unload(st.kd.bob);
    Bytes back;
    box::Opened found;
    ASSERT_TRUE(Open(forwarded, &back, &found));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(found.signer, NameOf(st.kd.alice));
    EXPECT_EQ(found.sender, NameOf(st.kd.bob)) << "the forwarder made carol's blocks";
    // Bob's blocks, now the others', are still under the head tag.
    Bytes changed = forwarded;
    changed[sizeof(box::Head2) + 30] ^= 1;
    EXPECT_FALSE(Open(changed, &back));
    EXPECT_TRUE(back.empty());
}

TEST(GostHashThroughExports, ClosesAsTheModuleDoes) {
    Gost89Table table;
    crypto::Gost89ExpandSbox(&table, crypto::kBuiltinSbox);
    const uint8_t start[32] = {};
    for (size_t n : {0, 1, 31, 32, 33, 64, 100, 1000}) {
        const Bytes data = Data(n, static_cast<uint32_t>(n));
        tool::GostHash mine;
        crypto::GostHashStart(start, &table, mine.state());
        mine.Update(data.data(), data.size());
        GostHashState theirs;
        crypto::GostHashStart(start, &table, &theirs);
        crypto::GostHashUpdate(data.data(), static_cast<uint32_t>(n), &theirs);
        uint8_t a[32], b[32];
        mine.Finish(a);
        crypto::GostHashFinish(b, &theirs);
        EXPECT_EQ(0, std::memcmp(a, b, 32)) << n << " bytes";
    }
}

}  // namespace
