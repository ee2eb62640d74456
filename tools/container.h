// The encrypted file of `quor encrypt`, in one place: both layouts, the
// writer of the current one and the readers of both, over byte sources
// and sinks that a file, a stream or memory (the fuzz target) can back.
//
// Layout 2, "QUOR32E2": authenticated, signed by the sender.
//
//   offset      size        content
//   0           8           magic "QUOR32E2"
//   8           4           S, the number of streams (1..16)
//   12          4           P, the piece size (a multiple of 8, 64..1 MiB)
//   16          4           N, the number of recipients (1..1000)
//   20          68 x N x S  temporary-key blocks: recipient r's block of
//                           stream s at index r x S + s; bit 31 of every
//                           block's first word set (the published gamma)
//   20+68NS     32          head tag: HMAC(K, 'H' | bytes 0..20+68NS-1)
//   then, per piece i = 0, 1, ...:
//               4           word: the piece's length (bits 0..30; P for
//                           every piece but the last, 0..P for the last),
//                           bit 31 set on the last piece only
//               length      the piece encrypted by stream i mod S,
//                           continuing that stream's gamma
//               32          tag: HMAC(K, 'P' | i as u64 | word | ciphertext)
//   then        90          the sender's signature block
//   and the file ends.
//
// Each stream has its own temporary key, wrapped for every recipient
// (QuorGetTempKey), so the streams run side by side on threads. Its gamma
// is the published one (counter mode, QuorDecryptStep with the variant
// flag): the first 32 bytes of each stream's gamma are kept back, and the
// MAC key K is the GOST R 34.11-94 digest of those prefixes of streams
// 0..S-1, so K commits to every stream's key. HMAC is HMAC-GOST R 34.11-94
// (tools/gost_mac.h). The signature (QuorEnsignGet) is over the digest of
// bytes 0..15, K, and every piece's tag in order: it names the sender and
// covers every byte of the data, but no recipient's block, so a recipient
// can add a block for a further one (forward) and make the head tag again
// under K; an outsider, without K, can neither change a block (the head
// tag), nor change, cut, extend or reorder a piece (the tags, their index
// and last flag), nor sign the file as somebody else (the signed digest
// holds K). A recipient knows K: it can change the data and make new tags,
// but it cannot sign as the sender.
//
// Layout 1, "QUOR32E1": the magic, u32 N (1..1000), N temporary-key blocks
// of one chained-gamma state, the data in one stream padded to whole blocks
// with n bytes of value n. Not authenticated; read with a warning. Its
// blocks never carry bit 31 (QuorGetTempKey clears it), so the streams of a
// layout-2 file cannot be passed off as a layout-1 file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quor32.h"
#include "tools/gost_mac.h"

namespace quor::tool::container {

inline constexpr char kMagic1[9] = "QUOR32E1";
inline constexpr char kMagic2[9] = "QUOR32E2";
inline constexpr size_t kTempKeyBlock = 68;
inline constexpr uint32_t kMaxRecipients = 1000;
inline constexpr uint32_t kMaxStreams = 16;
inline constexpr uint32_t kStreams = 8;             // what the writer uses, for up to 8 recipients
// Each stream costs every recipient a block (an exponentiation and a log
// record at both ends): for many recipients the writer makes fewer
// streams, keeping the blocks to 64 or one per recipient.
inline uint32_t StreamsFor(size_t recipients) {
    const size_t s = recipients == 0 ? kStreams : 64 / recipients;
    return s < 1 ? 1 : s > kStreams ? kStreams : static_cast<uint32_t>(s);
}
inline constexpr uint32_t kPieceSize = 64 * 1024;   // what the writer uses
inline constexpr uint32_t kMinPiece = 64, kMaxPiece = 1u << 20;
inline constexpr size_t kTag = kDigest;
inline constexpr size_t kPrefix = 32;               // gamma kept back per stream
inline constexpr size_t kSignBlock = 90;
inline constexpr uint32_t kLastPiece = 0x80000000u;       // in a piece's word
inline constexpr uint32_t kPublishedGamma = 0x80000000u;  // in a block's first word
inline constexpr uint8_t kHeadLabel = 'H', kPieceLabel = 'P';

#pragma pack(push, 1)
struct Head1 {
    char magic[8];
    uint32_t blocks;
};
struct Head2 {
    char magic[8];
    uint32_t streams;
    uint32_t pieceSize;
    uint32_t recipients;
};
// What a piece's tag covers before its ciphertext.
struct PieceLabel {
    uint8_t label;
    uint64_t index;
    uint32_t word;
};
#pragma pack(pop)
static_assert(sizeof(Head1) == 12);
static_assert(sizeof(Head2) == 20 && offsetof(Head2, recipients) == 16);
static_assert(sizeof(PieceLabel) == 13);
static_assert(sizeof(SignBlock) == kSignBlock);
// The part of the head the signature covers: everything before N.
inline constexpr size_t kSignedHead = offsetof(Head2, recipients);

using Block = std::array<uint8_t, kTempKeyBlock>;
using Name = std::array<uint8_t, 8>;

// Up to n bytes; fewer only at the end; -1 on a read failure.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual long Read(void* out, size_t n) = 0;
};
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool Write(const void* data, size_t n) = 0;
};

// Why a call failed: a message, and the module's status when it gave one.
struct Failure {
    std::string message;
    int32_t status = 0;
};

struct Options {
    uint32_t streams = kStreams;
    uint32_t pieceSize = kPieceSize;
    unsigned threads = 0;                          // 0: one per stream, up to the machine's
    std::function<void(uint64_t)> progress;        // bytes of data done
};

// What a reader found.
struct Opened {
    int layout = 0;              // 1 or 2
    bool authenticated = false;  // layout 2, every tag and the signature held
    int32_t archived = 0;        // 0, or 16 when an archived earlier key opened it
    Name sender{};               // the sender named by the block that opened (a forwarder's name after a forward)
    Name signer{};               // layout 2: who signed
    std::string signerOwner;     // the signer's owner text
    int32_t signature = -1;      // layout 2: QuorCheckGet's warning bits
    uint64_t bytes = 0;          // plain bytes written
};

// Encrypts `in` for the recipients (a loaded key signs as `sender`).
bool Seal(ByteSource& in, ByteSink& out, QuorContext* ctx, const uint8_t sender[8],
          const std::vector<Name>& recipients, const Options& options, Failure* why);
// Decrypts either layout with the loaded key `me`: a piece reaches `out`
// only once its tag held; false at the first fault (the caller throws
// away what it wrote unless it went out on a stream).
bool Open(ByteSource& in, ByteSink& out, QuorContext* ctx, const Options& options, Opened* found, Failure* why);
// Adds blocks for a further recipient, made from the ones that open with
// a loaded key; the rest of the file is copied as it is.
bool Forward(ByteSource& in, ByteSink& out, QuorContext* ctx, const uint8_t to[8], Opened* found,
             Failure* why);

}  // namespace quor::tool::container
