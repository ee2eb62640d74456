// The words of quor32_status.h: every status the module names has words of
// its own, every composite code is read from its object and kind, the small
// success values are read by the call that returned them, and anything else
// is "unknown status", never null.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "protect/protect.h"
#include "quor32_status.h"
#include "support/status_words.h"

namespace {

const std::string kUnknown = "unknown status";

// What the public header tells hosts is what the library does.
static_assert(QUOR_CHECK_SIGNED_LATER == quor::protect::kBeforeSigningDate);
static_assert(QUOR_CHECK_EXPIRED == quor::protect::kAfterExpiry);
static_assert(QUOR_CHECK_OTHER_ADDRESSEE == quor::protect::kOtherAddressee);
static_assert(QUOR_CHECK_SIGNER_WITHDRAWN == quor::protect::kSignerWithdrawn);
static_assert(QUOR_OPENED_ARCHIVED == quor::protect::kOpenedArchived);
static_assert(sizeof(QuorTempKeyBlock) == sizeof(quor::protect::TempKeyBlock));
static_assert(offsetof(QuorTempKeyBlock, senderCertNo) == offsetof(quor::protect::TempKeyBlock, senderCertNo));
static_assert(offsetof(QuorTempKeyBlock, recipientCertNo) ==
              offsetof(quor::protect::TempKeyBlock, recipientCertNo));
static_assert(offsetof(QuorTempKeyBlock, senderName) == offsetof(quor::protect::TempKeyBlock, senderName));
static_assert(offsetof(QuorTempKeyBlock, recipientName) == offsetof(quor::protect::TempKeyBlock, recipientName));
static_assert(offsetof(QuorTempKeyBlock, tempKey) == offsetof(quor::protect::TempKeyBlock, tempKey));
static_assert(offsetof(QuorTempKeyBlock, initialGamma) == offsetof(quor::protect::TempKeyBlock, initialGamma));

// Every status name of the public header.
const std::vector<int32_t> kNamedCodes = {
    QUOR_OK, QUOR_E_NOT_OPEN, QUOR_E_DATE, QUOR_E_NETWORK_ID, QUOR_E_NETWORK_CODE,
    QUOR_E_STATION_CODE, QUOR_E_NO_USABLE_SLOT, QUOR_E_KEYS_FULL, QUOR_E_KEY_NOT_LOADED,
    QUOR_E_PASSWORD, QUOR_E_CERT_NOT_FOUND, QUOR_E_NO_AUTHORITY, QUOR_E_NO_RANDOM,
    QUOR_E_BAD_SIGNATURE, QUOR_E_SIGN_BLOCK, QUOR_E_END_OF_LIST, QUOR_E_TEMPKEY_UNKNOWN,
    QUOR_E_SENDER_MISMATCH, QUOR_E_CONFIG_OPEN, QUOR_E_CONFIG_READ, QUOR_E_CONFIG_WRITE,
    QUOR_E_CONFIG_CONTENT, QUOR_E_CRT_OPEN, QUOR_E_CRT_CLOSE, QUOR_E_CRT_CONTENT, QUOR_E_CRT_TABLE,
    QUOR_E_SKA_OPEN, QUOR_E_SKA_CLOSE, QUOR_E_SKA_TABLE, QUOR_E_LOG_OPEN, QUOR_E_LOG_CLOSE,
    QUOR_E_LOG_WRITE, QUOR_E_PURGE, QUOR_E_DIRECTORY_NAME, QUOR_E_KEY_FILE_OPEN, QUOR_E_KEY_FILE_READ,
    QUOR_E_KEY_FILE_WRITE, QUOR_E_KEY_FILE_CONTENT, QUOR_E_CERT_FILE_OPEN, QUOR_E_CERT_FILE_READ,
    QUOR_E_CERT_FILE_WRITE, QUOR_E_CERT_FILE_CONTENT, QUOR_E_RECEIPT_OPEN, QUOR_E_RECEIPT_WRITE,
    QUOR_E_COUNTER_OPEN, QUOR_E_COUNTER_READ, QUOR_E_COUNTER_WRITE, QUOR_E_REQUEST_OPEN,
    QUOR_E_REQUEST_WRITE, QUOR_KEYGEN_STOPPED,  // also TBL_E_BUFFER
    TBL_E_NO_CACHE, TBL_E_NOT_STARTED, TBL_E_NOT_TABLE, TBL_E_NOT_OPEN, TBL_E_DUPLICATE,
    TBL_E_NOT_FOUND, TBL_E_CREATE, TBL_E_OPEN, TBL_E_READ, TBL_E_WRITE, TBL_E_DAMAGED,
    TBL_E_TIMEOUT, TBL_E_SEGMENTS, TBL_E_KEYS, TBL_E_KEY_LENGTH, TBL_E_KEY_NUMBER, TBL_E_FILE_KEY,
};

const int32_t kObjects[] = {QUOR_OBJ_KEY_FILE, QUOR_OBJ_CONFIG,  QUOR_OBJ_CRT_TABLE,
                            QUOR_OBJ_SKA_TABLE, QUOR_OBJ_CERT_FILE, QUOR_OBJ_RECEIPT,
                            QUOR_OBJ_LOG,      QUOR_OBJ_COUNTER, QUOR_OBJ_REQUEST};
const int32_t kKinds[] = {QUOR_KIND_OPEN,    QUOR_KIND_CLOSE,     QUOR_KIND_READ, QUOR_KIND_WRITE,
                          QUOR_KIND_CONTENT, QUOR_KIND_OPERATION, QUOR_KIND_NAME};

TEST(StatusText, EveryNamedCodeHasWordsOfItsOwn) {
    std::set<std::string> seen;
    for (int32_t code : kNamedCodes) {
        const std::string words = quor32_status_text(code);
        EXPECT_NE(words, kUnknown) << code;
        EXPECT_TRUE(seen.insert(words).second) << code << " shares its words: " << words;
    }
}

TEST(StatusText, EveryCompositeIsReadFromObjectAndKind) {
    std::set<std::string> seen;
    for (int32_t object : kObjects) {
        const std::string objectWords = quor32_status_text(QUOR_STATUS(object, QUOR_KIND_OPEN));
        const std::string name = objectWords.substr(0, objectWords.find(':'));
        for (int32_t kind : kKinds) {
            const int32_t code = QUOR_STATUS(object, kind);
            const std::string words = quor32_status_text(code);
            EXPECT_NE(words, kUnknown) << code;
            if (code != QUOR_E_CRT_CONTENT) EXPECT_EQ(words.rfind(name + ": ", 0), 0u) << code << ": " << words;
            EXPECT_TRUE(seen.insert(words).second) << code << " shares its words: " << words;
        }
    }
}

TEST(StatusText, CodesHostsMeetWithoutANameReadAsTheirObject) {
    const struct {
        int32_t code;
        const char* words;
    } cases[] = {
        {4298, "key file: could not be opened or created"},
        {12490, "key file: shorter than its record"},
        {20682, "key file: content check failed (digest, signature or format)"},
        {4324, "certificate request file: could not be opened or created"},
        {16612, "certificate request file: written short"},
        {4303, "certificate file: could not be opened or created"},
        {20687, "certificate file: content check failed (digest, signature or format)"},
        {4304, "receipt file: could not be opened or created"},
        {12514, "recipient-name counter file: shorter than its record"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(quor32_status_text(c.code)), c.words) << c.code;
}

TEST(StatusText, AnythingElseIsUnknown) {
    for (int32_t code : std::initializer_list<int32_t>{24, 199, 202, 205, 224, 229, QUOR_STATUS(205, QUOR_KIND_OPEN),
                         QUOR_STATUS(229, QUOR_KIND_READ), 0x8000 + QUOR_OBJ_KEY_FILE,
                         QUOR_KIND_OPEN, QUOR_KIND_CONTENT, -2, INT32_MIN, INT32_MAX}) {
        const char* words = quor32_status_text(code);
        ASSERT_NE(words, nullptr) << code;
        EXPECT_EQ(words, kUnknown) << code;
    }
}

TEST(StatusText, SmallValuesAreReadByTheCallThatReturnedThem) {
    const struct {
        int32_t from, code;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {QUOR32_FROM_CHECK, 0, {"signature verifies"}, {":"}},
        {QUOR32_FROM_CHECK, 0x13, {"later than today", "expired", "withdrawn"}, {"another key"}},
        {QUOR32_FROM_CHECK, 0x04, {"another key"}, {"expired", "withdrawn", "later"}},
        {QUOR32_FROM_CHECK, 0x17, {"later than today", "expired", "another key", "withdrawn"}, {}},
        {QUOR32_FROM_CHECK, 0x08, {"engine"}, {"signature"}},  // no such warning bit
        {QUOR32_FROM_CHECK, QUOR_E_BAD_SIGNATURE, {"does not verify"}, {}},
        {QUOR32_FROM_LOAD, 0, {"key loaded"}, {":"}},
        {QUOR32_FROM_LOAD, 5, {"runs out soon", "authority"}, {"waits"}},
        {QUOR32_FROM_LOAD, 7, {"runs out soon", "waits", "authority"}, {}},
        {QUOR32_FROM_LOAD, QUOR_E_PASSWORD, {"wrong password"}, {}},
        {QUOR32_FROM_DECRYPT, 16, {"archived key"}, {"engine"}},
        {QUOR32_FROM_DECRYPT, 0, {"success"}, {}},
        {QUOR32_FROM_ANY, 16, {"engine", "damaged"}, {"archived"}},
        {QUOR32_FROM_ANY, 5, {"engine", "already present"}, {}},
    };
    for (const auto& c : cases) {
        const std::string words = quor32_result_text(c.from, c.code);
        for (const auto& s : c.has) EXPECT_NE(words.find(s), std::string::npos) << c.code << ": " << words;
        for (const auto& s : c.lacks) EXPECT_EQ(words.find(s), std::string::npos) << c.code << ": " << words;
    }
}

TEST(StatusText, TheBufferRefusalIsTheNamedOne) {
    static uint8_t small[100];
    EXPECT_STATUS(tblSetBuf(small, sizeof small), TBL_E_BUFFER);
    EXPECT_NE(std::string(quor32_status_text(TBL_E_BUFFER)).find("13416"), std::string::npos);
}

TEST(StatusText, FailureMessagesCarryTheWords) {
    EXPECT_EQ(testing::PrintToString(quor::test::Status{4298}),
              "4298 (key file: could not be opened or created)");
    EXPECT_EQ(testing::PrintToString(quor::test::Status{16, QUOR32_FROM_DECRYPT}),
              "16 (opened with an archived key)");
}

}  // namespace
