// The encrypted file: the writer of layout 2 and the readers of both
// layouts (tools/container.h has the layout and what it protects).
#include "tools/container.h"

#include <cstring>
#include <functional>
#include <memory>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sched.h>
#include <thread>
#endif

namespace quor::tool::container {

namespace {

bool Fail(Failure* why, std::string message, int32_t status = 0) {
    why->message = std::move(message);
    why->status = status;
    return false;
}

uint32_t Load32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads until n bytes or the end: the count, or -1 on a read failure.
long ReadFull(ByteSource& in, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < n) {
        const long r = in.Read(p + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

bool AtEnd(ByteSource& in) {
    uint8_t extra;
    return ReadFull(in, &extra, 1) == 0;
}

size_t Whole(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

bool Opens(int32_t s) { return s == 0 || s == QUOR_OPENED_ARCHIVED; }

// The cipher states of the streams, wiped at the end.
struct Streams {
    explicit Streams(uint32_t n) : state(n) {}
    ~Streams() { WipeBytes(state.data(), state.size() * sizeof(QuorCipherState)); }
    std::vector<QuorCipherState> state;
};

// Makes a state that QuorCryptStart drew run the published gamma: its
// eight-byte tail becomes the variant flag QuorDecryptStep reads (the
// initial register kept there has gone into the blocks already).
void UsePublishedGamma(QuorCipherState* st) {
    std::memset(st->tail, 0, sizeof st->tail);
    st->tail[0] = 1;
}

// K: the digest of every stream's first 32 gamma bytes, which the streams'
// data then follows.
int32_t MacKey(Streams& streams, QuorContext* ctx, uint8_t key[kDigest]) {
    GostHash h;
    if (const int32_t s = h.Start(ctx); s != 0) return s;
    for (QuorCipherState& st : streams.state) {
        uint8_t prefix[kPrefix] = {};
        QuorDecryptStep(prefix, sizeof prefix, &st, ctx);
        h.Update(prefix, sizeof prefix);
        WipeBytes(prefix, sizeof prefix);
    }
    h.Finish(key);
    return 0;
}

void HeadTag(const GostHmac& mac, const std::vector<uint8_t>& head, uint8_t out[kTag]) {
    mac.Tag(out, &kHeadLabel, 1, head.data(), head.size());
}

void PieceTag(const GostHmac& mac, uint64_t index, uint32_t word, const uint8_t* data, uint32_t n,
              uint8_t out[kTag]) {
    const PieceLabel label{kPieceLabel, index, word};
    mac.Tag(out, &label, sizeof label, data, n);
}

// ---------------------------------------------------------------- pieces

struct Piece {
    std::vector<uint8_t> data;   // room for the piece padded to whole blocks
    uint32_t length = 0, word = 0;
    uint64_t index = 0;
    uint8_t tag[kTag] = {};
    bool good = true;
};

// Pieces read together and worked on by the streams side by side: a
// whole number of rounds of the streams, so piece j of a batch belongs to
// stream j mod S.
struct Batch {
    Batch(uint32_t streams, uint32_t pieceSize) : pieces(streams * kRoundsPerBatch) {
        for (Piece& p : pieces) p.data.resize(pieceSize + 8);
    }
    ~Batch() {
        for (Piece& p : pieces) WipeBytes(p.data.data(), p.data.size());
    }
    static constexpr uint32_t kRoundsPerBatch = 4;
    std::vector<Piece> pieces;
    size_t count = 0;
    bool last = false;
};

unsigned Threads(const Options& o, uint32_t streams) {
    unsigned t = o.threads;
#if defined(_WIN32)
    if (t == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        t = info.dwNumberOfProcessors;
    }
#else
    cpu_set_t set;
    if (t == 0 && sched_getaffinity(0, sizeof set, &set) == 0) t = static_cast<unsigned>(CPU_COUNT(&set));
    if (t == 0) t = std::thread::hardware_concurrency();
#endif
    if (t == 0) t = 1;
    return t < streams ? t : streams;
}

using Task = std::function<void()>;

#if defined(_WIN32)
unsigned __stdcall RunTask(void* task) {
    (*static_cast<Task*>(task))();
    return 0;
}
#endif

// Runs the tasks at once, the first on the calling thread, and returns when
// all have ended. (The Windows tool's runtime has no std::thread.)
void SideBySide(std::vector<Task>& tasks) {
#if defined(_WIN32)
    std::vector<HANDLE> running;
    for (size_t i = 1; i < tasks.size(); ++i) {
        const uintptr_t h = _beginthreadex(nullptr, 0, RunTask, &tasks[i], 0, nullptr);
        if (h == 0) {
            tasks[i]();   // no thread to be had: the work is done here
        } else {
            running.push_back(reinterpret_cast<HANDLE>(h));
        }
    }
    tasks[0]();
    for (HANDLE h : running) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
#else
    std::vector<std::thread> running;
    for (size_t i = 1; i < tasks.size(); ++i) running.emplace_back(tasks[i]);
    tasks[0]();
    for (std::thread& t : running) t.join();
#endif
}

// Runs work(stream, piece) for every piece of the batch, each stream's
// pieces in order, the streams spread over the threads.
template <typename Work>
void ForPieces(Batch& b, uint32_t streams, unsigned threads, Work& work) {
    std::vector<Task> tasks;
    for (unsigned first = 0; first < threads; ++first) {
        tasks.emplace_back([&b, &work, streams, threads, first] {
            for (uint32_t s = first; s < streams; s += threads) {
                for (size_t j = s; j < b.count; j += streams) work(s, b.pieces[j]);
            }
        });
    }
    SideBySide(tasks);
}

// Runs the batches through: while the streams work on one batch, the
// batch before it is written and the one after it read. read fills a batch
// (false: stop, failed); write takes a worked batch (false: stop, failed),
// so nothing of a batch is written before its work is done.
template <typename Read, typename Work, typename Write>
bool Pipeline(uint32_t streams, uint32_t pieceSize, unsigned threads, Read read, Work work, Write write) {
    std::unique_ptr<Batch> done, current = std::make_unique<Batch>(streams, pieceSize), next;
    if (!read(*current)) return false;
    for (;;) {
        if (!current->last && !next) next = std::make_unique<Batch>(streams, pieceSize);
        bool readOk = true, wroteOk = true;
        const auto io = [&] {
            if (done) wroteOk = write(*done);
            if (wroteOk && !current->last) readOk = read(*next);
        };
        if (threads <= 1) {
            ForPieces(*current, streams, 1, work);
            io();
        } else {
            std::vector<Task> both{io, [&] { ForPieces(*current, streams, threads, work); }};
            SideBySide(both);
        }
        if (!wroteOk || !readOk) return false;
        if (current->last) return write(*current);
        std::swap(done, current);
        std::swap(current, next);
    }
}

// ---------------------------------------------------------------- layout 2

// The plain input cut into pieces: a piece is the last when it is short or
// nothing follows it (one byte is read ahead to know).
class PlainPieces {
public:
    PlainPieces(ByteSource& in, uint32_t pieceSize) : in_(in), size_(pieceSize) {}
    bool Fill(Batch& b) {
        b.count = 0;
        while (b.count < b.pieces.size() && !done_) {
            Piece& p = b.pieces[b.count++];
            size_t got = 0;
            if (carried_) p.data[got++] = carry_;
            carried_ = false;
            const long n = ReadFull(in_, p.data.data() + got, size_ - got);
            if (n < 0) return false;
            got += static_cast<size_t>(n);
            bool last = got < size_;
            if (!last) {
                const long m = ReadFull(in_, &carry_, 1);
                if (m < 0) return false;
                last = m == 0;
                carried_ = m == 1;
            }
            p.length = static_cast<uint32_t>(got);
            p.word = p.length | (last ? kLastPiece : 0);
            p.index = next_++;
            done_ = last;
        }
        b.last = done_;
        return true;
    }

private:
    ByteSource& in_;
    uint32_t size_;
    uint8_t carry_ = 0;
    bool carried_ = false, done_ = false;
    uint64_t next_ = 0;
};

// The pieces of a layout-2 file as they lie, up to the last one.
class SealedPieces {
public:
    SealedPieces(ByteSource& in, uint32_t pieceSize, Failure* why) : in_(in), size_(pieceSize), why_(why) {}
    bool Fill(Batch& b) {
        b.count = 0;
        while (b.count < b.pieces.size() && !last_) {
            Piece& p = b.pieces[b.count];
            const std::string at = "piece " + std::to_string(next_);
            uint8_t word[4];
            const long n = ReadFull(in_, word, sizeof word);
            if (n < 0) return Fail(why_, "cannot read the file");
            if (n == 0) return Fail(why_, "the file is cut short: it ends before its last piece");
            if (n < 4) return Fail(why_, "the file ends inside " + at);
            p.word = Load32(word);
            p.length = p.word & ~kLastPiece;
            last_ = (p.word & kLastPiece) != 0;
            if (p.length > size_ || (!last_ && p.length != size_)) return Fail(why_, at + " is damaged (its length)");
            const long d = ReadFull(in_, p.data.data(), p.length);
            const long t = d == static_cast<long>(p.length) ? ReadFull(in_, p.tag, kTag) : 0;
            if (d < 0 || t < 0) return Fail(why_, "cannot read the file");
            if (t != static_cast<long>(kTag)) return Fail(why_, "the file ends inside " + at);
            p.index = next_++;
            ++b.count;
        }
        b.last = last_;
        return true;
    }

private:
    ByteSource& in_;
    uint32_t size_;
    Failure* why_;
    bool last_ = false;
    uint64_t next_ = 0;
};

bool ReadHead2(ByteSource& in, Head2* head, std::vector<uint8_t>* bytes, Failure* why) {
    std::memcpy(head->magic, kMagic2, 8);
    if (ReadFull(in, reinterpret_cast<uint8_t*>(head) + 8, sizeof *head - 8) != sizeof *head - 8) {
        return Fail(why, "the file ends inside its head");
    }
    const uint32_t s = head->streams, p = head->pieceSize, n = head->recipients;
    if (s == 0 || s > kMaxStreams || p < kMinPiece || p > kMaxPiece || p % 8 != 0 || n == 0 ||
        n > kMaxRecipients) {
        return Fail(why, "damaged head (streams, piece size or recipients)");
    }
    const size_t blocks = static_cast<size_t>(n) * s * kTempKeyBlock;
    bytes->resize(sizeof *head + blocks);
    std::memcpy(bytes->data(), head, sizeof *head);
    if (ReadFull(in, bytes->data() + sizeof *head, blocks) != static_cast<long>(blocks)) {
        return Fail(why, "the file ends inside its head");
    }
    for (size_t i = 0; i < static_cast<size_t>(n) * s; ++i) {
        if ((Load32(bytes->data() + sizeof *head + i * kTempKeyBlock) & kPublishedGamma) == 0) {
            return Fail(why, "damaged head (a temporary-key block of another kind)");
        }
    }
    return true;
}

const uint8_t* BlockAt(const std::vector<uint8_t>& head, uint32_t streams, uint32_t r, uint32_t s) {
    return head.data() + sizeof(Head2) + (static_cast<size_t>(r) * streams + s) * kTempKeyBlock;
}

// Opens the streams with the first recipient's blocks that a loaded key
// opens, then checks the head tag under the K they give.
bool OpenHead2(const std::vector<uint8_t>& head, const Head2& h, ByteSource& in, Streams& streams,
               QuorContext* ctx, uint8_t key[kDigest], GostHmac* mac, Opened* found, Failure* why,
               uint32_t* recipient) {
    int32_t s = QUOR_E_TEMPKEY_UNKNOWN;
    uint32_t r = 0;
    for (; r < h.recipients; ++r) {
        s = QuorDecryptStart(BlockAt(head, h.streams, r, 0), &streams.state[0], ctx);
        if (Opens(s)) break;
    }
    if (!Opens(s)) return Fail(why, "no temporary key opens", s);
    found->archived = s;
    std::memcpy(found->sender.data(), BlockAt(head, h.streams, r, 0) + 12, 8);
    for (uint32_t k = 1; k < h.streams; ++k) {
        const int32_t t = QuorDecryptStart(BlockAt(head, h.streams, r, k), &streams.state[k], ctx);
        if (!Opens(t)) return Fail(why, "damaged head: the block of stream " + std::to_string(k) + " does not open", t);
    }
    if (const int32_t t = MacKey(streams, ctx, key); t != 0) return Fail(why, "decrypt", t);
    if (const int32_t t = mac->Start(key, ctx); t != 0) return Fail(why, "decrypt", t);
    uint8_t stored[kTag], made[kTag];
    if (ReadFull(in, stored, kTag) != static_cast<long>(kTag)) return Fail(why, "the file ends inside its head");
    HeadTag(*mac, head, made);
    if (!SameTag(stored, made)) return Fail(why, "the head was changed (a count or a recipient's block)");
    if (recipient != nullptr) *recipient = r;
    return true;
}

bool Open2(ByteSource& in, ByteSink& out, QuorContext* ctx, const Options& o, Opened* found, Failure* why) {
    Head2 h;
    std::vector<uint8_t> head;
    if (!ReadHead2(in, &h, &head, why)) return false;
    found->layout = 2;
    Streams streams(h.streams);
    uint8_t key[kDigest];
    GostHmac mac;
    GostHash signedPart;
    const bool opened = OpenHead2(head, h, in, streams, ctx, key, &mac, found, why, nullptr);
    const int32_t started = opened ? signedPart.Start(ctx) : 0;
    signedPart.Update(head.data(), kSignedHead);
    signedPart.Update(key, sizeof key);
    WipeBytes(key, sizeof key);
    if (!opened) return false;
    if (started != 0) return Fail(why, "decrypt", started);

    SealedPieces pieces(in, h.pieceSize, why);
    const auto work = [&](uint32_t s, Piece& p) {
        uint8_t made[kTag];
        PieceTag(mac, p.index, p.word, p.data.data(), p.length, made);
        p.good = SameTag(made, p.tag);
        if (!p.good) return;
        std::memset(p.data.data() + p.length, 0, Whole(p.length) - p.length);
        QuorDecryptStep(p.data.data(), static_cast<uint32_t>(Whole(p.length)), &streams.state[s], ctx);
    };
    const auto write = [&](Batch& b) {
        for (size_t j = 0; j < b.count; ++j) {
            if (!b.pieces[j].good) {
                return Fail(why, "piece " + std::to_string(b.pieces[j].index) +
                                     " was changed, moved or belongs to another file");
            }
        }
        for (size_t j = 0; j < b.count; ++j) {
            const Piece& p = b.pieces[j];
            if (!out.Write(p.data.data(), p.length)) return Fail(why, "cannot write the output");
            signedPart.Update(p.tag, kTag);
            found->bytes += p.length;
            if (o.progress) o.progress(p.length + 4 + kTag);
        }
        return true;
    };
    if (!Pipeline(h.streams, h.pieceSize, Threads(o, h.streams), [&](Batch& b) { return pieces.Fill(b); }, work,
                  write)) {
        return false;
    }
    SignBlock block;
    if (ReadFull(in, &block, sizeof block) != static_cast<long>(sizeof block)) {
        return Fail(why, "the file is cut short: its signature is missing");
    }
    if (!AtEnd(in)) return Fail(why, "the file goes on past its signature");
    uint8_t owner[40] = {};
    const int32_t s = QuorCheckGet(&block, nullptr, found->signer.data(), owner, signedPart.state(), ctx);
    if (s >= 200) return Fail(why, "the sender's signature does not hold", s);
    found->signature = s;
    found->signerOwner.assign(reinterpret_cast<char*>(owner), sizeof owner);
    found->signerOwner.erase(found->signerOwner.find_last_not_of(std::string(" \0", 2)) + 1);
    found->authenticated = true;
    return true;
}

bool Forward2(ByteSource& in, ByteSink& out, QuorContext* ctx, const uint8_t to[8], Opened* found, Failure* why) {
    Head2 h;
    std::vector<uint8_t> head;
    if (!ReadHead2(in, &h, &head, why)) return false;
    found->layout = 2;
    if (h.recipients >= kMaxRecipients) return Fail(why, "no room for another recipient");
    Streams streams(h.streams);
    uint8_t key[kDigest];
    GostHmac mac;
    uint32_t r = 0;
    const bool opened = OpenHead2(head, h, in, streams, ctx, key, &mac, found, why, &r);
    WipeBytes(key, sizeof key);
    if (!opened) return false;
    std::vector<uint8_t> added(static_cast<size_t>(h.streams) * kTempKeyBlock);
    for (uint32_t s = 0; s < h.streams; ++s) {
        uint8_t* block = added.data() + s * kTempKeyBlock;
        std::memcpy(block, BlockAt(head, h.streams, r, s), kTempKeyBlock);
        const int32_t t = QuorSendTempKey(block, to, ctx);
        if (!Opens(t)) return Fail(why, "temporary key for the further recipient", t);
    }
    Store32(head.data() + offsetof(Head2, recipients), h.recipients + 1);
    head.insert(head.end(), added.begin(), added.end());
    uint8_t tag[kTag];
    HeadTag(mac, head, tag);
    if (!out.Write(head.data(), head.size()) || !out.Write(tag, kTag)) return Fail(why, "cannot write the output");
    std::vector<uint8_t> piece(kPieceSize);
    for (long n; (n = in.Read(piece.data(), piece.size())) != 0;) {
        if (n < 0) return Fail(why, "cannot read the file");
        if (!out.Write(piece.data(), static_cast<size_t>(n))) return Fail(why, "cannot write the output");
    }
    return true;
}

// ---------------------------------------------------------------- layout 1

bool ReadHead1(ByteSource& in, std::vector<Block>* blocks, Failure* why) {
    uint8_t count[4];
    if (ReadFull(in, count, 4) != 4) return Fail(why, "the file ends inside its head");
    const uint32_t n = Load32(count);
    if (n == 0 || n > kMaxRecipients) return Fail(why, "damaged head (block count)");
    blocks->resize(n);
    for (Block& b : *blocks) {
        if (ReadFull(in, b.data(), b.size()) != static_cast<long>(b.size())) {
            return Fail(why, "the file ends inside its head");
        }
        if ((Load32(b.data()) & kPublishedGamma) != 0) {
            return Fail(why, "damaged head (a temporary-key block of another kind)");
        }
    }
    return true;
}

bool Open1(ByteSource& in, ByteSink& out, QuorContext* ctx, const Options& o, Opened* found, Failure* why) {
    std::vector<Block> blocks;
    if (!ReadHead1(in, &blocks, why)) return false;
    found->layout = 1;
    Streams stream(1);
    QuorCipherState* st = &stream.state[0];
    int32_t s = QUOR_E_TEMPKEY_UNKNOWN;
    for (const Block& b : blocks) {
        s = QuorDecryptStart(b.data(), st, ctx);
        if (Opens(s)) {
            std::memcpy(found->sender.data(), b.data() + 12, 8);
            break;
        }
    }
    if (!Opens(s)) return Fail(why, "no temporary key opens", s);
    found->archived = s;
    // The last block is held back until the end shows where the padding is.
    std::vector<uint8_t> piece(kPieceSize);
    uint8_t tail[8];
    bool haveTail = false;
    for (long n; (n = ReadFull(in, piece.data(), piece.size())) != 0;) {
        if (n < 0 || n % 8 != 0) return Fail(why, "the data is damaged (cut short, or not whole blocks)");
        QuorDecryptStep(piece.data(), static_cast<uint32_t>(n), st, ctx);
        if (haveTail && !out.Write(tail, 8)) return Fail(why, "cannot write the output");
        if (!out.Write(piece.data(), static_cast<size_t>(n - 8))) return Fail(why, "cannot write the output");
        std::memcpy(tail, piece.data() + n - 8, 8);
        haveTail = true;
        found->bytes += static_cast<uint64_t>(n);
        if (o.progress) o.progress(static_cast<uint64_t>(n));
    }
    WipeBytes(piece.data(), piece.size());
    const uint8_t pad = haveTail ? tail[7] : 0;
    bool padded = pad >= 1 && pad <= 8;
    for (int i = 8 - pad; padded && i < 8; ++i) padded = tail[i] == pad;
    if (!padded) return Fail(why, "the data is damaged (cut short, or not whole blocks)");
    const bool wrote = out.Write(tail, 8u - pad);
    WipeBytes(tail, sizeof tail);
    found->bytes -= pad;
    return wrote || Fail(why, "cannot write the output");
}

bool Forward1(ByteSource& in, ByteSink& out, QuorContext* ctx, const uint8_t to[8], Opened* found, Failure* why) {
    std::vector<Block> blocks;
    if (!ReadHead1(in, &blocks, why)) return false;
    found->layout = 1;
    if (blocks.size() >= kMaxRecipients) return Fail(why, "no room for another recipient");
    int32_t s = QUOR_E_TEMPKEY_UNKNOWN;
    Block block{};
    for (const Block& b : blocks) {
        block = b;
        s = QuorSendTempKey(block.data(), to, ctx);
        if (Opens(s)) break;
    }
    if (!Opens(s)) return Fail(why, "no temporary key opens", s);
    found->archived = s;
    blocks.push_back(block);
    Head1 head;
    std::memcpy(head.magic, kMagic1, 8);
    head.blocks = static_cast<uint32_t>(blocks.size());
    bool ok = out.Write(&head, sizeof head);
    for (const Block& b : blocks) ok = ok && out.Write(b.data(), b.size());
    std::vector<uint8_t> piece(kPieceSize);
    for (long n; ok && (n = in.Read(piece.data(), piece.size())) != 0;) {
        if (n < 0) return Fail(why, "cannot read the file");
        ok = out.Write(piece.data(), static_cast<size_t>(n));
    }
    return ok || Fail(why, "cannot write the output");
}

// Which layout: 1 or 2, or 0 with the failure said.
int Layout(ByteSource& in, Failure* why) {
    char magic[8];
    if (ReadFull(in, magic, 8) != 8) return Fail(why, "not a file made by quor encrypt"), 0;
    if (std::memcmp(magic, kMagic2, 8) == 0) return 2;
    if (std::memcmp(magic, kMagic1, 8) == 0) return 1;
    return Fail(why, "not a file made by quor encrypt"), 0;
}

}  // namespace

bool Seal(ByteSource& in, ByteSink& out, QuorContext* ctx, const uint8_t sender[8], const std::vector<Name>& recipients,
          const Options& o, Failure* why) {
    const uint32_t S = o.streams, P = o.pieceSize;
    if (S == 0 || S > kMaxStreams || P < kMinPiece || P > kMaxPiece || P % 8 != 0) {
        return Fail(why, "streams or piece size out of range");
    }
    if (recipients.empty() || recipients.size() > kMaxRecipients) return Fail(why, "1 to 1000 recipients");
    Head2 h;
    std::memcpy(h.magic, kMagic2, 8);
    h.streams = S;
    h.pieceSize = P;
    h.recipients = static_cast<uint32_t>(recipients.size());
    std::vector<uint8_t> head(sizeof h + recipients.size() * S * kTempKeyBlock);
    std::memcpy(head.data(), &h, sizeof h);
    Streams streams(S);
    for (uint32_t s = 0; s < S; ++s) {
        if (const int32_t t = QuorCryptStart(&streams.state[s], ctx); t != 0) return Fail(why, "encrypt", t);
        for (uint32_t r = 0; r < h.recipients; ++r) {
            uint8_t* block = head.data() + sizeof h + (static_cast<size_t>(r) * S + s) * kTempKeyBlock;
            const int32_t t = QuorGetTempKey(block, recipients[r].data(), sender, &streams.state[s], ctx);
            if (t != 0) return Fail(why, "temporary key for " + std::string(recipients[r].begin(), recipients[r].end()), t);
            Store32(block, Load32(block) | kPublishedGamma);
        }
        UsePublishedGamma(&streams.state[s]);
    }
    uint8_t key[kDigest];
    GostHmac mac;
    GostHash signedPart;
    int32_t t = MacKey(streams, ctx, key);
    if (t == 0) t = mac.Start(key, ctx);
    if (t == 0) t = signedPart.Start(ctx);
    signedPart.Update(head.data(), kSignedHead);
    signedPart.Update(key, sizeof key);
    WipeBytes(key, sizeof key);
    if (t != 0) return Fail(why, "encrypt", t);
    uint8_t tag[kTag];
    HeadTag(mac, head, tag);
    if (!out.Write(head.data(), head.size()) || !out.Write(tag, kTag)) return Fail(why, "cannot write the output");

    PlainPieces pieces(in, P);
    const auto read = [&](Batch& b) { return pieces.Fill(b) || Fail(why, "cannot read the input"); };
    const auto work = [&](uint32_t s, Piece& p) {
        std::memset(p.data.data() + p.length, 0, Whole(p.length) - p.length);
        QuorDecryptStep(p.data.data(), static_cast<uint32_t>(Whole(p.length)), &streams.state[s], ctx);
        PieceTag(mac, p.index, p.word, p.data.data(), p.length, p.tag);
    };
    const auto write = [&](Batch& b) {
        for (size_t j = 0; j < b.count; ++j) {
            const Piece& p = b.pieces[j];
            uint8_t word[4];
            Store32(word, p.word);
            if (!out.Write(word, 4) || !out.Write(p.data.data(), p.length) || !out.Write(p.tag, kTag)) {
                return Fail(why, "cannot write the output");
            }
            signedPart.Update(p.tag, kTag);
            if (o.progress) o.progress(p.length);
        }
        return true;
    };
    if (!Pipeline(S, P, Threads(o, S), read, work, write)) return false;
    SignBlock block;
    if (const int32_t s = QuorEnsignGet(&block, nullptr, sender, signedPart.state(), ctx); s != 0) {
        return Fail(why, "sign", s);
    }
    return out.Write(&block, sizeof block) || Fail(why, "cannot write the output");
}

bool Open(ByteSource& in, ByteSink& out, QuorContext* ctx, const Options& options, Opened* found, Failure* why) {
    switch (Layout(in, why)) {
        case 2: return Open2(in, out, ctx, options, found, why);
        case 1: return Open1(in, out, ctx, options, found, why);
        default: return false;
    }
}

bool Forward(ByteSource& in, ByteSink& out, QuorContext* ctx, const uint8_t to[8], Opened* found, Failure* why) {
    switch (Layout(in, why)) {
        case 2: return Forward2(in, out, ctx, to, found, why);
        case 1: return Forward1(in, out, ctx, to, found, why);
        default: return false;
    }
}

}  // namespace quor::tool::container
