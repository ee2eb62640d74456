// Encryption under temporary keys on one station holding the keys of
// three users: the block round trip, both gamma variants, archived keys,
// forwarding, every failure status (forwarding and making a block leave
// the caller's bytes as they were), the log records, and blocks and data
// exchanged with a reference built on GMP and libgcrypt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/crypto.h"
#include "protect/protect.h"
#include "support/gost_reference.h"
#include "station.h"

namespace {

using namespace quor;
using protect::TempKeyBlock;
using quor::test::Day;
using quor::test::Name;
using quor::test::Station;

const uint8_t kAlice[8] = {'A', 'B', '0', '0', '0', '0', '0', '1'};
const uint8_t kBob[8] = {'A', 'B', '0', '0', '0', '0', '0', '2'};
const uint8_t kCarol[8] = {'A', 'B', '0', '0', '0', '0', '0', '3'};

using Bytes = std::vector<uint8_t>;

Bytes Data(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
}

TempKeyBlock AsBlock(const uint8_t* bytes) {
    TempKeyBlock b;
    std::memcpy(&b, bytes, sizeof b);
    return b;
}

class Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        carol = st.kd.net.User("AB000003", st.kd.ca, Day(1, 1, 2025), Day(31, 12, 2027));
        st.Load(st.kd.alice, 0x11);
        st.Load(st.kd.bob, 0x22);
        st.Load(carol, 0x33);
    }

    // Alice encrypts `plain` for the recipient: the block and the data.
    int32_t Encrypt(uint8_t block[68], Bytes* data, const uint8_t* to = kBob,
                    const uint8_t* from = kAlice) {
        return QuorCrypt(block, data->data(), static_cast<uint32_t>(data->size()), to, from, &sender,
                         &st.ctx);
    }
    int32_t Decrypt(const uint8_t block[68], Bytes* data) {
        return QuorDecrypt(block, data->data(), static_cast<uint32_t>(data->size()), &receiver, &st.ctx);
    }

    Station st{2026};
    authority::Issued carol;
    QuorCipherState sender{}, receiver{};
};

TEST_F(Crypt, RoundTripOpensToTheSendersKeyAndRegister) {
    const Bytes plain = Data(4096 + 20);
    Bytes data = plain;
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    EXPECT_NE(Bytes(data.begin(), data.begin() + 4096), Bytes(plain.begin(), plain.begin() + 4096));
    EXPECT_EQ(Bytes(data.end() - 20 + 16, data.end()), Bytes(plain.end() - 4, plain.end()))
        << "the last length mod 8 bytes stay as they are";

    const TempKeyBlock b = AsBlock(block);
    EXPECT_EQ(b.networkWord, st.ctx.networkId);
    EXPECT_EQ(b.senderCertNo, st.kd.alice.record.certNo);
    EXPECT_EQ(b.recipientCertNo, st.kd.bob.record.certNo);
    EXPECT_EQ(0, std::memcmp(b.senderName, kAlice, 8));
    EXPECT_EQ(0, std::memcmp(b.recipientName, kBob, 8));
    EXPECT_NE(0, std::memcmp(b.tempKey, sender.cipher.keyWords, 32)) << "the key travels encrypted";

    ASSERT_EQ(QuorDecryptStart(block, &receiver, &st.ctx), 0);
    EXPECT_EQ(0, std::memcmp(receiver.cipher.keyWords, sender.cipher.keyWords, 32));
    EXPECT_EQ(0, std::memcmp(receiver.cipher.gammaReg, sender.tail, 8));
    EXPECT_EQ(receiver.tail[0], 0);
    QuorDecryptStep(data.data(), static_cast<uint32_t>(data.size()), &receiver, &st.ctx);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(0, std::memcmp(block, &b, 68)) << "the block is not changed by opening it";
}

TEST_F(Crypt, StepsContinueTheGammaAndLeaveTheTail) {
    const Bytes plain = Data(20);
    ASSERT_EQ(QuorCryptStart(nullptr, &st.ctx), 0);
    QuorCipherState copy = st.ctx.defaultCipherState;
    Bytes whole = plain, pieces = plain;
    QuorCryptStep(whole.data(), 16, nullptr, &st.ctx);
    QuorCryptStep(pieces.data(), 8, &copy, &st.ctx);
    QuorCryptStep(pieces.data() + 8, 8, &copy, &st.ctx);
    EXPECT_EQ(whole, pieces);
    Bytes twenty = plain;
    QuorCryptStep(twenty.data(), 20, &copy, &st.ctx);
    EXPECT_EQ(Bytes(twenty.begin() + 16, twenty.end()), Bytes(plain.begin() + 16, plain.end()));
}

TEST_F(Crypt, BlocksMadeForEachOfSeveralRecipientsFromOneState) {
    Bytes data = Data(64);
    const Bytes plain = data;
    uint8_t toBob[68], toCarol[68];
    ASSERT_EQ(Encrypt(toBob, &data), 0);
    ASSERT_EQ(QuorGetTempKey(toCarol, kCarol, kAlice, &sender, &st.ctx), 0);
    for (const uint8_t* block : {toBob, toCarol}) {
        Bytes copy = data;
        EXPECT_EQ(Decrypt(block, &copy), 0);
        EXPECT_EQ(copy, plain);
    }
}

TEST_F(Crypt, ArchivedEarlierKeyOpensWith16) {
    Bytes data = Data(80);
    const Bytes plain = data;
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    // Bob's key is renewed: the new one is loaded, the old one archived.
    const authority::Issued renewed = st.kd.net.User("AB000002", st.kd.ca, Day(1, 6, 2026), Day(31, 12, 2028), 2);
    const LoadedKey& bob = st.Load(renewed, 0x22);
    EXPECT_EQ(Decrypt(block, &data), QUOR_E_TEMPKEY_UNKNOWN);
    EXPECT_NE(data, plain);
    st.Archive(st.kd.bob, bob);
    EXPECT_EQ(Decrypt(block, &data), protect::kOpenedArchived);
    EXPECT_EQ(data, plain);

    // An archived record of that number but another owner's name does not
    // open it.
    const authority::Issued other = st.kd.net.User("AB000004", st.kd.ca, Day(1, 1, 2025), Day(31, 12, 2027));
    st.Archive(other, bob);
    TempKeyBlock b = AsBlock(block);
    b.recipientCertNo = other.record.certNo;
    EXPECT_EQ(QuorDecryptStart(reinterpret_cast<uint8_t*>(&b), &receiver, &st.ctx), QUOR_E_TEMPKEY_UNKNOWN);
}

TEST_F(Crypt, PublishedGammaVariantDecryptsWithThePublishedGamma) {
    Bytes data = Data(64);
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    TempKeyBlock b = AsBlock(block);
    b.networkWord |= protect::kPublishedGamma;
    Bytes chained = data, published = data;
    EXPECT_EQ(Decrypt(block, &chained), 0);
    EXPECT_EQ(QuorDecrypt(reinterpret_cast<uint8_t*>(&b), published.data(), 64, &receiver, &st.ctx), 0);
    EXPECT_EQ(receiver.tail[0], 1);
    EXPECT_NE(chained, published);
    // What the published gamma gives under the same key and register.
    const auto gamma = test::ref::Gamma(reinterpret_cast<const uint8_t*>(sender.cipher.keyWords),
                                        sender.tail, 8, false);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(published[i], data[i] ^ gamma[i]) << i;
}

// Opening failures: the data stays as it was, the state unkeyed.
TEST_F(Crypt, OpeningFailures) {
    Bytes data = Data(40);
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    const authority::Issued broken = st.Tampered("AB000009");
    struct Case {
        const char* what;
        int32_t status;
        void (*spoil)(TempKeyBlock*, Station*, const authority::Issued&);
    } cases[] = {
        {"another network", QUOR_E_NETWORK_ID,
         [](TempKeyBlock* b, Station*, const authority::Issued&) { b->networkWord ^= 0x40; }},
        {"recipient not loaded", QUOR_E_KEY_NOT_LOADED,
         [](TempKeyBlock* b, Station*, const authority::Issued&) { std::memcpy(b->recipientName, "AB000007", 8); }},
        {"recipient number unknown", QUOR_E_TEMPKEY_UNKNOWN,
         [](TempKeyBlock* b, Station*, const authority::Issued&) { b->recipientCertNo = 777; }},
        {"sender name changed", QUOR_E_SENDER_MISMATCH,
         [](TempKeyBlock* b, Station*, const authority::Issued&) { std::memcpy(b->senderName, kCarol, 8); }},
        {"sender unknown", QUOR_E_CERT_NOT_FOUND,
         [](TempKeyBlock* b, Station*, const authority::Issued&) { b->senderCertNo = 999; }},
        {"sender's chain broken", QUOR_E_CRT_CONTENT,
         [](TempKeyBlock* b, Station*, const authority::Issued& x) { b->senderCertNo = x.record.certNo; }},
        {"log failure", QUOR_E_LOG_WRITE,
         [](TempKeyBlock*, Station* s, const authority::Issued&) { s->BreakLog(); }},
    };
    for (const Case& c : cases) {
        TempKeyBlock b = AsBlock(block);
        c.spoil(&b, &st, broken);
        Bytes copy = data;
        QuorCipherState fresh{};
        EXPECT_EQ(QuorDecrypt(reinterpret_cast<uint8_t*>(&b), copy.data(), 40, &fresh, &st.ctx), c.status) << c.what;
        EXPECT_EQ(copy, data) << c.what;
        EXPECT_EQ(fresh.cipher.sboxTable, nullptr) << c.what;
        if (c.status == QUOR_E_LOG_WRITE) st.MendLog();
    }
    QuorContext closed{};
    EXPECT_EQ(QuorDecryptStart(block, &receiver, &closed), QUOR_E_NOT_OPEN);

    // A block naming no one (eight zero bytes, number 0) is not opened by a
    // free entry's zero key.
    std::memset(&st.ctx.loadedKeys[2], 0, sizeof(LoadedKey));
    TempKeyBlock nobody = AsBlock(block);
    std::memset(nobody.recipientName, 0, 8);
    nobody.recipientCertNo = 0;
    EXPECT_EQ(QuorDecryptStart(reinterpret_cast<uint8_t*>(&nobody), &receiver, &st.ctx), QUOR_E_KEY_NOT_LOADED);
}

// Making a block: the failures leave the caller's 68 bytes and the data
// as they were; a closed context, no random source.
TEST_F(Crypt, WrappingFailuresTouchNeitherBlockNorData) {
    const authority::Issued broken = st.Tampered("AB000009");
    struct Case {
        const char* what;
        const uint8_t* to;
        const uint8_t* from;
        int32_t status;
    } cases[] = {
        {"sender not loaded", kBob, Name("AB000007"), QUOR_E_KEY_NOT_LOADED},
        {"no certificate for the recipient", Name("AB000007"), kAlice, QUOR_E_CERT_NOT_FOUND},
        {"recipient's chain broken", broken.record.keyName, kAlice, QUOR_E_CRT_CONTENT},
    };
    // Nor does the key drawn for the block stay behind in the state, the
    // caller's or the context's default one.
    for (const Case& c : cases) {
        for (QuorCipherState* state : {&sender, static_cast<QuorCipherState*>(nullptr)}) {
            uint8_t block[68];
            std::memset(block, 0x5A, 68);
            const Bytes plain = Data(32);
            Bytes data = plain;
            EXPECT_EQ(QuorCrypt(block, data.data(), 32, c.to, c.from, state, &st.ctx), c.status) << c.what;
            EXPECT_EQ(data, plain) << c.what;
            for (uint8_t x : block) ASSERT_EQ(x, 0x5A) << c.what;
            const QuorCipherState& used = state != nullptr ? *state : st.ctx.defaultCipherState;
            const auto* bytes = reinterpret_cast<const uint8_t*>(&used);
            EXPECT_EQ(std::count(bytes, bytes + sizeof used, 0), static_cast<long>(sizeof used)) << c.what;
        }
    }
    // A log failure: the block and the data are made all the same.
    st.BreakLog();
    uint8_t block[68];
    Bytes data = Data(32);
    EXPECT_EQ(Encrypt(block, &data), QUOR_E_LOG_WRITE);
    st.MendLog();
    Bytes opened = data;
    EXPECT_EQ(Decrypt(block, &opened), 0);
    EXPECT_EQ(opened, Data(32));

    QuorContext closed{};
    EXPECT_EQ(QuorGetTempKey(block, kBob, kAlice, &sender, &closed), QUOR_E_NOT_OPEN);

    platform::TestBreakOsRandom(platform::OsRandomFault::Both);
    crypto::RngTestUnseed();
    QuorCipherState s;
    std::memset(&s, 0x77, sizeof s);
    EXPECT_EQ(QuorCryptStart(&s, &st.ctx), QUOR_E_NO_RANDOM);
    Bytes untouched = Data(16);
    QuorCryptStep(untouched.data(), 16, &s, &st.ctx);
    EXPECT_EQ(untouched, Data(16));
    EXPECT_EQ(QuorGetTempKey(block, kBob, kAlice, &s, &st.ctx), QUOR_E_NO_RANDOM);
    EXPECT_EQ(Encrypt(block, &untouched), QUOR_E_NO_RANDOM);
    EXPECT_EQ(untouched, Data(16));
    platform::TestBreakOsRandom(platform::OsRandomFault::None);
}

TEST_F(Crypt, WrapAndUnwrapAreLogged) {
    Bytes data = Data(8);
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    ASSERT_EQ(Decrypt(block, &data), 0);
    for (uint16_t event : {9, 10}) {
        const auto r = st.Events(event);
        ASSERT_EQ(r.size(), 1u) << event;
        EXPECT_EQ(r[0].status, 0);
        EXPECT_EQ(0, std::memcmp(r[0].name1, kAlice, 8));
        EXPECT_EQ(0, std::memcmp(r[0].name2, kBob, 8));
        EXPECT_EQ(r[0].number1, st.kd.alice.record.certNo);
        EXPECT_EQ(r[0].number2, st.kd.bob.record.certNo);
    }
}

TEST_F(Crypt, ForwardingFromBobToCarol) {
    Bytes data = Data(48);
    const Bytes plain = data;
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    block[3] |= 0x80;   // the variant flag travels with the block
    uint8_t forwarded[68];
    std::memcpy(forwarded, block, 68);
    ASSERT_EQ(QuorSendTempKey(forwarded, kCarol, &st.ctx), 0);
    const TempKeyBlock f = AsBlock(forwarded);
    EXPECT_EQ(f.networkWord, st.ctx.networkId | protect::kPublishedGamma);
    EXPECT_EQ(0, std::memcmp(f.senderName, kBob, 8));
    EXPECT_EQ(f.senderCertNo, st.kd.bob.record.certNo);
    EXPECT_EQ(0, std::memcmp(f.recipientName, kCarol, 8));
    EXPECT_EQ(f.recipientCertNo, carol.record.certNo);
    QuorCipherState atCarol{}, atBob{};
    ASSERT_EQ(QuorDecryptStart(forwarded, &atCarol, &st.ctx), 0);
    ASSERT_EQ(QuorDecryptStart(block, &atBob, &st.ctx), 0);
    EXPECT_EQ(0, std::memcmp(&atCarol, &atBob, sizeof atBob));
    EXPECT_EQ(0, std::memcmp(atCarol.cipher.keyWords, sender.cipher.keyWords, 32));
}

// A failed forward leaves the 68 bytes exactly as they were.
TEST_F(Crypt, FailedForwardLeavesTheBlockUnchanged) {
    Bytes data = Data(8);
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    const authority::Issued broken = st.Tampered("AB000009");
    struct Case {
        const char* what;
        const uint8_t* to;
        int32_t status;
        bool breakLog;
        bool unloadBob;
    } cases[] = {
        {"no certificate for the new recipient", Name("AB000007"), QUOR_E_CERT_NOT_FOUND, false, false},
        {"new recipient's chain broken", broken.record.keyName, QUOR_E_CRT_CONTENT, false, false},
        {"log failure", kCarol, QUOR_E_LOG_WRITE, true, false},
        {"not addressed to a loaded key", kCarol, QUOR_E_KEY_NOT_LOADED, false, true},
    };
    for (const Case& c : cases) {
        uint8_t copy[68];
        std::memcpy(copy, block, 68);
        LoadedKey saved = st.ctx.loadedKeys[1];
        if (c.breakLog) st.BreakLog();
        if (c.unloadBob) std::memset(&st.ctx.loadedKeys[1], 0, sizeof(LoadedKey));
        EXPECT_EQ(QuorSendTempKey(copy, c.to, &st.ctx), c.status) << c.what;
        EXPECT_EQ(0, std::memcmp(copy, block, 68)) << c.what;
        if (c.breakLog) st.MendLog();
        st.ctx.loadedKeys[1] = saved;
    }
    TempKeyBlock other = AsBlock(block);
    other.networkWord ^= 2;
    uint8_t bytes[68];
    std::memcpy(bytes, &other, 68);
    EXPECT_EQ(QuorSendTempKey(bytes, kCarol, &st.ctx), QUOR_E_NETWORK_ID);
    EXPECT_EQ(0, std::memcmp(bytes, &other, 68));
}

// The hash is not involved here: the test network's configuration serves.
class CryptInterop : public Crypt {
protected:
    test::ref::Group group{st.kd.net.Config()};
};

TEST_F(CryptInterop, ModuleBlockOpensWithTheReference) {
    const Bytes plain = Data(1000 + 4);
    Bytes data = plain;
    uint8_t block[68];
    ASSERT_EQ(Encrypt(block, &data), 0);
    // Bob's side: the shared key from Alice's certified public key and
    // Bob's secret, then simple replacement over bytes 28..67.
    const auto shared = test::ref::SharedKey(group, st.kd.alice.record.publicKey, st.kd.bob.key.secret);
    uint8_t material[40];
    std::memcpy(material, block + 28, 40);
    test::ref::Cipher(shared.data(), GCRY_CIPHER_MODE_ECB).Decrypt(material, 40);
    EXPECT_EQ(0, std::memcmp(material, sender.cipher.keyWords, 32));
    EXPECT_EQ(0, std::memcmp(material + 32, sender.tail, 8));
    const auto gamma = test::ref::Gamma(material, material + 32, 1000 / 8, true);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(data[i] ^ gamma[i], plain[i]) << i;
}

TEST_F(CryptInterop, ReferenceBlockAndDataOpenInTheModule) {
    for (bool published : {false, true}) {
        uint8_t key[32], iv[8];
        for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(3 * i + published);
        for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(0xF0 - i);
        TempKeyBlock b{};
        b.networkWord = st.ctx.networkId | (published ? protect::kPublishedGamma : 0);
        b.senderCertNo = carol.record.certNo;
        b.recipientCertNo = st.kd.bob.record.certNo;
        std::memcpy(b.senderName, kCarol, 8);
        std::memcpy(b.recipientName, kBob, 8);
        std::memcpy(b.tempKey, key, 32);
        std::memcpy(b.initialGamma, iv, 8);
        const auto shared = test::ref::SharedKey(group, st.kd.bob.record.publicKey, carol.key.secret);
        test::ref::Cipher(shared.data(), GCRY_CIPHER_MODE_ECB).Encrypt(b.tempKey, 40);

        const Bytes plain = Data(512, 7);
        Bytes data = plain;
        const auto gamma = test::ref::Gamma(key, iv, 64, !published);
        for (size_t i = 0; i < data.size(); ++i) data[i] ^= gamma[i];
        EXPECT_EQ(QuorDecrypt(reinterpret_cast<uint8_t*>(&b), data.data(), 512, &receiver, &st.ctx), 0);
        EXPECT_EQ(data, plain) << published;
    }
}

}  // namespace
