// Document protection: what protect/ offers the exports. Signing
// (sign.cpp) and verification (verify.cpp) of detached signature blocks,
// encryption under temporary keys (crypt.cpp) and the temporary-key block
// that carries them to a recipient (tempkey.cpp), outgoing file names
// (recipients.cpp) and certificate mail with its receipt (mail.cpp).
//
// Rules every operation here keeps:
//   1. An export on an open context runs the context checks first (200 when
//      it is not open, 201 when the daily check fails).
//   2. Every draw of a secret (a signature's nonce, a temporary key, an
//      initial register) asks crypto::RngReady first and fails with 218.
//   3. Hash copies, digests, shared keys, unwrapped key material and cipher
//      states that saw them are wiped on every path (platform::WipeOnExit).
//   4. A caller's block or buffer is written only with a finished result:
//      key material is never left in the clear in caller memory by a
//      failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"
#include "keys/keys.h"
#include "quor32.h"

namespace quor::protect {

// ===========================================================================
// Signing and verification
// ===========================================================================

// Warning bits of a good signature.
inline constexpr int32_t kBeforeSigningDate = 0x01;   // today < signing date
inline constexpr int32_t kAfterExpiry = 0x02;         // today > expiry date
inline constexpr int32_t kOtherAddressee = 0x04;      // expected addressee differs
inline constexpr int32_t kSignerWithdrawn = 0x10;     // today >= signer's withdrawal

// Bytes of a signature block covered by the digest, after the document.
inline constexpr uint32_t kHeaderBytes = offsetof(SignBlock, signature);    // 24
static_assert(kHeaderBytes == 24);

// The hash state a call uses: the caller's, or the context's default.
GostHashState* HashStateOrDefault(GostHashState* state, QuorContext* ctx);
// Whether QuorStart ever started the state: a state never started (the
// default one of a fresh context, a zeroed one) has no S-box table to hash
// with, and signing or checking it is refused with 200, as QuorStart
// would refuse to start it on a closed context.
inline bool HashStarted(const GostHashState& state) { return state.cipher.sboxTable != nullptr; }

// The loaded key of that name; never a free entry, whose name is eight
// zero bytes and whose secret key is zero.
const LoadedKey* FindLoadedKey(const uint8_t* keyName, QuorContext* ctx);

// QuorStart: context checks, then the hash from the context's start vector.
int32_t HashStart(GostHashState* state, QuorContext* ctx);

// QuorEnsignGet: the block made with the loaded key of that name, logged
// as QUOR_EVENT_SIGNATURE_MADE. 0, 200 (also: the state was never started), 201, 214, 218,
// 24801 (block made all the same).
int32_t EnsignGet(SignBlock* out, const uint8_t* addressee, const uint8_t* keyName,
                  const GostHashState* state, QuorContext* ctx);

// Verifies a block against the document in the state (not changed).
// Warning bits (below 200) or a status (200 also for a state never
// started); logName receives the signer's key
// name once the certificate is found; the outputs (either may be null) are
// written only for a signature that verifies.
int32_t SignBlockVerify(const SignBlock& block, const uint8_t* expected, uint8_t* signerName,
                        uint8_t logName[8], uint8_t* ownerText, const GostHashState* state,
                        QuorContext* ctx);

// QuorCheckGet: SignBlockVerify logged as QUOR_EVENT_SIGNATURE_CHECKED (a
// damaged block without names).
int32_t CheckGet(const SignBlock* block, const uint8_t* expected, uint8_t* signerName,
                 uint8_t* ownerText, const GostHashState* state, QuorContext* ctx);

// QuorCheckDat's line, 88 bytes with the final NUL, fields split by ':':
//   0  10  signing date DD/MM/YYYY      29 40  owner text, space-padded
//  11   8  signer's number, hex         70  8  signer's key name (raw)
//  20   8  the block's stamp, hex       79  8  the block's addressee (raw)
//                                       87  1  NUL
inline constexpr uint32_t kDescriptionSize = 88;
int32_t CheckDat(const SignBlock* block, char text[kDescriptionSize], QuorContext* ctx);

// ===========================================================================
// Encryption and temporary keys
// ===========================================================================

// The encryption state: the cipher context, then on encryption the
// initial register as drawn, on decryption the gamma variant flag in its
// first byte.
using CryptState = QuorCipherState;

#pragma pack(push, 1)
// Temporary-key block, 68 bytes, sent with the encrypted data:
//   off size
//    0   4  bits 0..30 network identifier; bit 31 gamma variant
//           (clear: chained gamma, set: published gamma)
//    4   4  sender's certificate number
//    8   4  recipient's certificate number
//   12   8  sender's key name
//   20   8  recipient's key name
//   28  32  temporary key          } five blocks encrypted under the shared
//   60   8  initial gamma register } key (simple replacement)
struct TempKeyBlock {
    uint32_t networkWord;
    uint32_t senderCertNo;
    uint32_t recipientCertNo;
    uint8_t senderName[8];
    uint8_t recipientName[8];
    uint8_t tempKey[32];
    uint8_t initialGamma[8];
};
#pragma pack(pop)
static_assert(sizeof(TempKeyBlock) == 68);
static_assert(offsetof(TempKeyBlock, senderCertNo) == 4);
static_assert(offsetof(TempKeyBlock, recipientCertNo) == 8);
static_assert(offsetof(TempKeyBlock, senderName) == 12);
static_assert(offsetof(TempKeyBlock, recipientName) == 20);
static_assert(offsetof(TempKeyBlock, tempKey) == 28);
static_assert(offsetof(TempKeyBlock, initialGamma) == 60);
static_assert(sizeof(CryptState) == 56 && offsetof(CryptState, tail) == 48);

inline constexpr uint32_t kTempKeyBlockSize = sizeof(TempKeyBlock);
inline constexpr uint32_t kNetworkIdMask = 0x7FFFFFFFu;
inline constexpr uint32_t kPublishedGamma = 0x80000000u;
// Result of an opening with an archived earlier key.
inline constexpr int32_t kOpenedArchived = 16;

CryptState* CryptStateOrDefault(CryptState* state, QuorContext* ctx);

// QuorCryptStart: a fresh temporary key and initial register. QUOR_OK, or
// QUOR_E_NO_RANDOM with the state wiped (its steps then leave data alone).
int32_t CryptStart(CryptState* state, QuorContext* ctx);
// QuorCryptStep / QuorDecryptStep: whole 8-byte blocks in place, the tail
// of length mod 8 bytes left as it is.
void CryptStep(void* data, uint32_t length, CryptState* state);
void DecryptStep(void* data, uint32_t length, CryptState* state);

// QuorGetTempKey: the state's key and register wrapped for the recipient.
// The output is written only when the block is made (0, or 24801 when only
// its log record failed).
int32_t GetTempKey(uint8_t out[kTempKeyBlockSize], const uint8_t* recipient,
                   const uint8_t* sender, const CryptState* state, QuorContext* ctx);
// QuorCrypt: a fresh key, the block made with it, then the data encrypted.
// When the block cannot be made the data stays as it was and the state is
// wiped (no key drawn for it stays behind). As GetTempKey.
int32_t Crypt(uint8_t* block, void* data, uint32_t length, const uint8_t* recipient,
              const uint8_t* sender, CryptState* state, QuorContext* ctx);
// QuorDecryptStart: opens a copy of the block and keys the state.
// 0 or 16, or a status.
int32_t DecryptStart(const uint8_t block[kTempKeyBlockSize], CryptState* state, QuorContext* ctx);
// QuorSendTempKey: the block reopened and wrapped for the new recipient
// with the caller's own key as sender, in a copy; the caller's 68 bytes
// change only when both steps succeed. 0 or 16, or a status.
int32_t SendTempKey(uint8_t block[kTempKeyBlockSize], const uint8_t* newRecipient,
                    QuorContext* ctx);

// Encrypts the plain key material of a block (network word, key and
// register filled in) for the recipient, with the loaded key of the sender
// name, fills the addresses and logs QUOR_EVENT_TEMPKEY_WRAPPED.
int32_t TempKeyWrap(TempKeyBlock* block, const uint8_t recipient[8], const uint8_t sender[8],
                    QuorContext* ctx);
// Decrypts a block's key material in place with the recipient's loaded or
// archived key and logs QUOR_EVENT_TEMPKEY_UNWRAPPED; *archived becomes 0
// or 16.
int32_t TempKeyUnwrap(TempKeyBlock* block, int32_t* archived, QuorContext* ctx);

// ===========================================================================
// Recipients and mail
// ===========================================================================

// How long a caller waits for a counter file another caller holds (each
// holds it for one read and one write) before giving up with 4322.
inline constexpr uint32_t kCounterWaitMs = 1500;
// Length of the tail QuorRcpName appends to the prefix.
inline constexpr uint32_t kRcpTail = 12;

// QuorRcpName: the prefix and a twelve-character tail with the next number
// of the counter file, held from its read to its write.
int32_t RcpName(char* out, const char* prefix, const char* counterFile, QuorContext* ctx);

#pragma pack(push, 1)
// Receipt, 80 bytes, written for every certificate file taken in; bytes
// 0..31 are one printable line:
//   off size
//    0   9  "Квитанция" in code page 866
//    9   2  spaces
//   11   8  the certificate's key name (spaces when the file was unreadable)
//   19   2  spaces
//   21   8  the certificate number, eight upper-case hex digits
//   29   3  CR, LF, NUL
//   32   4  the certificate number
//   36   4  the receiving context's network identifier
//   40   2  its network code
//   42   4  its station code
//   46   2  the acceptance status
//   48  32  GOST R 34.11-94 of bytes 0..47 from the receipt start vector
struct ReceiptRecord {
    uint8_t word[9];
    uint8_t gap1[2];
    uint8_t keyName[8];
    uint8_t gap2[2];
    char certText[8];
    char lineEnd[3];
    uint32_t certNo;
    uint32_t networkId;
    uint8_t networkCode[2];
    uint8_t stationCode[4];
    uint16_t status;
    uint8_t hash[32];
};
#pragma pack(pop)
static_assert(sizeof(ReceiptRecord) == 80);
static_assert(offsetof(ReceiptRecord, keyName) == 11);
static_assert(offsetof(ReceiptRecord, certText) == 21);
static_assert(offsetof(ReceiptRecord, certNo) == 32);
static_assert(offsetof(ReceiptRecord, stationCode) == 42);
static_assert(offsetof(ReceiptRecord, status) == 46);
static_assert(offsetof(ReceiptRecord, hash) == 48);
inline constexpr uint32_t kReceiptHashed = offsetof(ReceiptRecord, hash);

// Reads (exclusively), unscrambles, checks and stores one certificate
// file: 0, 20687 (rejected by the checks or the store), 24780, 4303 (why
// tells in use from other reasons), 12495. An unreadable file leaves the
// image all spaces.
int32_t MailAccept(const char* certFile, keys::CrtFile* image, platform::OpenError* why,
                   QuorContext* ctx);
// QuorMail: a file named other than with eight hexadecimal digits is
// refused (20687) unread; a file held by its writer gives 0 and nothing
// else; otherwise the log record, then the receipt. The acceptance status,
// or 24801 (no receipt), 4304, 16592.
int32_t Mail(const char* certFile, const char* receiptFile, QuorContext* ctx);

}  // namespace quor::protect
