// Fuzz target for the tool's encrypted-file reader, both layouts. The
// input's first byte picks the layout (bit 0: the old one) and whether the
// file is cut (bit 1: to the input's length less one); the rest is laid
// over a valid file that the user encrypted for itself (input byte i + 1
// exclusive-ored into byte i), and input bytes past its end are appended.
// The valid files, made once: layout 2 of three streams and 64-byte pieces
// over 300 bytes, and layout 1 of 40 bytes. Each run puts the station's
// files back, opens a context, loads the user's key, reads the file into
// memory (one thread) and forwards it to the correspondent. Refusals are
// not findings; a crash, a sanitizer report or a time-out is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/protect/legacy_container.h"
#include "fuzz_station.h"
#include "tools/container.h"

namespace {

using namespace quor;
namespace box = quor::tool::container;
using Bytes = std::vector<uint8_t>;

Bytes g_valid[2];

class MemorySource : public box::ByteSource {
public:
    explicit MemorySource(const Bytes& b) : b_(b) {}
    long Read(void* out, size_t n) override {
        if (n > b_.size() - at_) n = b_.size() - at_;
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
        written += n;
        return written <= (1u << 20);
    }
    size_t written = 0;
};

void MakeFiles(fuzz::Station& s, QuorContext* ctx) {
    Bytes plain(300);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    box::Name me;
    std::memcpy(me.data(), s.user.keyName, 8);
    box::Options o;
    o.streams = 3;
    o.pieceSize = 64;
    o.threads = 1;
    MemorySource in(plain);
    struct Keep : box::ByteSink {
        bool Write(const void* d, size_t n) override {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
            return true;
        }
        Bytes bytes;
    } out;
    box::Failure why;
    if (!box::Seal(in, out, ctx, s.user.keyName, {me}, o, &why)) std::abort();
    g_valid[0] = out.bytes;
    plain.resize(40);
    if (test::LegacySeal(plain, s.user.keyName, {s.user.keyName}, ctx, &g_valid[1]) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Station& g = fuzz::MakeStation(MakeFiles);
    if (size > 8192) return 0;
    const uint8_t how = size > 0 ? data[0] : 0;
    Bytes file = g_valid[how & 1];
    for (size_t i = 1; i < size; ++i) {
        if (i - 1 < file.size()) {
            file[i - 1] ^= data[i];
        } else {
            file.push_back(data[i]);
        }
    }
    if ((how & 2) != 0 && size > 0 && size - 1 < file.size()) file.resize(size - 1);

    g.tables.Restore();
    QuorContext ctx;
    if (fuzz::OpenStation(g, &ctx) != 0) std::abort();
    box::Options o;
    o.threads = 1;
    {
        MemorySource in(file);
        MemorySink out;
        box::Opened found;
        box::Failure why;
        box::Open(in, out, &ctx, o, &found, &why);
    }
    {
        MemorySource in(file);
        MemorySink out;
        box::Opened found;
        box::Failure why;
        box::Forward(in, out, &ctx, g.other.record.keyName, &found, &why);
    }
    QuorClose(&ctx);
    return 0;
}
