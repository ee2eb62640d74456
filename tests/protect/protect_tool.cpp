// protect_tool: the Linux side of the test that takes signed and encrypted
// documents to the Windows module and back.
//   protect_tool make DIR     a key directory valid today with two users'
//                             key files (A.KEY: AB000010, B.KEY: AB000011,
//                             password "secret"); DOC.TXT signed by A
//                             (LINUX.SIG); 64 bytes encrypted for B
//                             (LINUX.KEY, LINUX.ENC)
//   protect_tool verify DIR   what the Windows side left: WIN.SIG (B's
//                             signature of DOC.TXT), WIN.KEY / WIN.ENC (for
//                             A), WIN.FWD (LINUX.KEY forwarded to A), and the
//                             counter RCP.CNT after two names
// Prints "N passed, N failed" and exits non-zero on any failure.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "frame/frame.h"

namespace {

using namespace quor;
using Bytes = std::vector<uint8_t>;

int passed = 0, failed = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? passed : failed);
}

Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void Write(const std::string& path, const void* data, size_t n) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// The data each side encrypts: 64 bytes from a seed both sides know.
Bytes Pattern(uint8_t seed) {
    Bytes d(64);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 3 + seed);
    return d;
}

const uint8_t* Name(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

uint16_t DaysFromToday(int days) {
    return frame::DateFromDayNumber(frame::DayNumber(frame::TodayPacked()) + days);
}

struct Session {
    explicit Session(const std::string& dir) : dir(dir) {
        static Bytes buffer(256 * 1024);
        QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
        Check(QuorOpen((dir + "/QUOR.CFG").c_str(), dir.c_str(), &ctx) == 0, "QuorOpen");
        const auto pw = authority::PasswordOf("secret");
        uint8_t name[8];
        for (const char* file : {"/A.KEY", "/B.KEY"})
            Check(QuorLoadSecKey((dir + file).c_str(), pw.data(), name, &ctx) == 0, std::string("QuorLoadSecKey ") + file);
    }
    ~Session() { QuorClose(&ctx); }
    std::string dir;
    QuorContext ctx{};
};

void Make(const std::string& dir) {
    {
        authority::Network net(dir);
        const auto root = net.Root(DaysFromToday(-2000), frame::kOpenEnd);
        const auto ca = net.NetworkAuthority(root, DaysFromToday(-1000), frame::kOpenEnd);
        const auto pw = authority::PasswordOf("secret");
        authority::Register(net, "AB000010", ca, root, DaysFromToday(-100), DaysFromToday(300), pw, dir + "/A.KEY");
        authority::Register(net, "AB000011", ca, root, DaysFromToday(-100), DaysFromToday(300), pw, dir + "/B.KEY");
        Check(net.status() == 0, "key directory and key files written in " + dir);
    }
    Session s(dir);
    const std::string doc = "A document signed on Linux and checked on Windows.";
    Write(dir + "/DOC.TXT", doc.data(), doc.size());
    SignBlock b{};
    Check(QuorEnsign(&b, doc.data(), static_cast<uint32_t>(doc.size()), nullptr, Name("AB000010"), nullptr, &s.ctx) == 0,
          "QuorEnsign by AB000010");
    Write(dir + "/LINUX.SIG", &b, sizeof b);
    Bytes data = Pattern(1);
    uint8_t block[68];
    Check(QuorCrypt(block, data.data(), 64, Name("AB000011"), Name("AB000010"), nullptr, &s.ctx) == 0,
          "QuorCrypt for AB000011");
    Write(dir + "/LINUX.KEY", block, 68);
    Write(dir + "/LINUX.ENC", data.data(), data.size());
}

bool Opens(Session& s, const std::string& key, const std::string& enc, const Bytes& want) {
    Bytes block = Read(s.dir + "/" + key), data = Read(s.dir + "/" + enc);
    if (block.size() != 68 || data.size() != want.size()) return false;
    return QuorDecrypt(block.data(), data.data(), static_cast<uint32_t>(data.size()), nullptr, &s.ctx) == 0 &&
           data == want;
}

void Verify(const std::string& dir) {
    Session s(dir);
    const Bytes doc = Read(dir + "/DOC.TXT"), sig = Read(dir + "/WIN.SIG");
    uint8_t signer[8] = {};
    Check(sig.size() == 90 && QuorCheck(reinterpret_cast<const SignBlock*>(sig.data()), doc.data(),
                                        static_cast<uint32_t>(doc.size()), nullptr, signer, nullptr, nullptr,
                                        &s.ctx) == 0 && std::memcmp(signer, "AB000011", 8) == 0,
          "the Windows signature of DOC.TXT verifies, signer AB000011");
    Check(Opens(s, "WIN.KEY", "WIN.ENC", Pattern(2)), "data encrypted on Windows for AB000010 decrypts");
    Check(Opens(s, "WIN.FWD", "LINUX.ENC", Pattern(1)), "the block forwarded on Windows opens at AB000010");
    Check(Read(dir + "/RCP.CNT") == Bytes{2, 0}, "the counter holds 2 after two names");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: protect_tool make DIR | verify DIR\n");
        return 2;
    }
    const std::string command = argv[1], dir = argv[2];
    if (command == "make") {
        Make(dir);
    } else if (command == "verify") {
        Verify(dir);
    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
