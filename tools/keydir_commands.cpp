// quor init / certs / log: key directories, the certificate store and the
// operations log, over the exported interface (init over the authority
// library, where the build has it).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(QUOR_HAVE_AUTHORITY)
#include "authority/authority.h"
#include "frame/frame.h"
#include <stdlib.h>
#endif
#include "quor32.h"

namespace {

std::vector<uint8_t>& WorkBuffer() {
    static std::vector<uint8_t> buffer(512 * 1024);
    return buffer;
}

void GiveBuffer() { QuorSetBuf(WorkBuffer().data(), static_cast<uint32_t>(WorkBuffer().size())); }

std::string Date(uint16_t d) {
    if (d == QUOR_OPEN_END) return "open end  ";
    if (d == 0xFFFF) return "never     ";
    char s[16];
    std::snprintf(s, sizeof s, "%02u.%02u.%04u", d & 31u, (d >> 5) & 15u, 1980u + (d >> 9));
    return s;
}

// Eight name bytes as text; no name (zeros) shows as dashes.
std::string Name(const uint8_t* n) {
    std::string s(reinterpret_cast<const char*>(n), 8);
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '-';
    }
    return s;
}

std::string ConfigOf(const std::string& dir) { return dir + "/QUOR.CFG"; }

int Init(int argc, char** argv) {
#if defined(QUOR_HAVE_AUTHORITY)
    if (argc < 1) {
        std::fprintf(stderr, "usage: quor init DIR [USER...]\n");
        return 2;
    }
    GiveBuffer();
    const std::string dir = argv[0];
    quor::authority::Network net(dir);
    // Today and whole years around it: the year lives in bits 9..15.
    const uint16_t today = quor::frame::TodayPacked();
    if (net.status() != 0) {
        std::fprintf(stderr, "quor init: cannot create the key directory in %s (status %d)\n", dir.c_str(),
                     static_cast<int>(net.status()));
        return 1;
    }
    const auto root = net.Root(static_cast<uint16_t>(today - 5 * 512), QUOR_OPEN_END);
    const auto ca = net.NetworkAuthority(root, static_cast<uint16_t>(today - 3 * 512), QUOR_OPEN_END);
    for (int i = 1; i < argc; ++i) {
        char name[9] = "        ";
        std::memcpy(name, argv[i], std::min<size_t>(8, std::strlen(argv[i])));
        net.User(name, ca, static_cast<uint16_t>(today - 512), static_cast<uint16_t>(today + 512));
    }
    std::printf("key directory %s: configuration QUOR.CFG, CRT.TBL, SKA.TBL, root %u, authority %u, %d user(s)\n",
                dir.c_str(), root.record.certNo, ca.record.certNo, argc - 1);
    return net.status() == 0 ? 0 : 1;
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "quor init: this build has no authority side\n");
    return 1;
#endif
}

int Certs(int argc, char** argv) {
    if (argc < 1) {
        std::fprintf(stderr, "usage: quor certs DIR [--valid]\n");
        return 2;
    }
    GiveBuffer();
    const std::string dir = argv[0];
    const int validOnly = argc > 1 && std::strcmp(argv[1], "--valid") == 0;
    QuorContext ctx{};
    const int32_t s = QuorOpen(ConfigOf(dir).c_str(), dir.c_str(), &ctx);
    if (s != 0) {
        std::fprintf(stderr, "quor certs: cannot open %s (status %d)\n", dir.c_str(), static_cast<int>(s));
        return 1;
    }
    std::printf("number    version  name      issuer    valid from  valid to    withdrawn\n");
    CrtInfo info;
    int32_t e = QuorCrtFF(&info, validOnly, nullptr, &ctx);
    for (; e == 0; e = QuorCrtFN(&info, &ctx)) {
        std::printf("%-9u %-8u %s  %-9u %s  %s  %s\n", info.certNo, info.keyVersion, Name(info.keyName).c_str(),
                    info.issuerCertNo, Date(info.validFrom).c_str(), Date(info.validTo).c_str(),
                    Date(info.withdrawn).c_str());
    }
    QuorClose(&ctx);
    if (e != 221) std::fprintf(stderr, "quor certs: enumeration ended with status %d\n", static_cast<int>(e));
    return e == 221 ? 0 : 1;
}

int Log(int argc, char** argv, const uint8_t* logKey) {
    if (argc < 1) {
        std::fprintf(stderr, "usage: quor log FILE\n");
        return 2;
    }
    GiveBuffer();
    TblStatus st{};
    TblHandle h{};
    tblStart(&st);
    if (tblOpen(&h, argv[0], logKey, &st) != 0) {
        std::fprintf(stderr, "quor log: cannot open %s (engine status %d)\n", argv[0], static_cast<int>(st.status));
        tblStop(&st);
        return 1;
    }
    int bad = 0, count = 0;
    LogRecord r;
    for (int32_t s = tblGetFst(&h, &r, -1, &st); s == 0; s = tblGetNext(&h, &r, &st)) {
        uint8_t d[16];
        QuorHash(d, &r, 52);
        const bool holds = std::memcmp(d, r.digest, 16) == 0;
        bad += holds ? 0 : 1;
        ++count;
        std::printf("%s event %2u status %5u %s %s %u %u %u \"%.18s\"\n", holds ? "ok " : "BAD", r.event, r.status,
                    Name(r.name1).c_str(), Name(r.name2).c_str(), r.number1, r.number2, r.number3,
                    reinterpret_cast<const char*>(r.info));
    }
    tblClose(&h, &st);
    tblStop(&st);
    std::printf("%d records, %d with a digest that does not hold\n", count, bad);
    return bad == 0 ? 0 : 1;
}

}  // namespace

// The demo's second half: a key directory from the authority side, a
// context opened on it, its certificates, a log record and the log read
// back. Run in a fresh folder that is removed afterwards.
int DemoKeyDirectory(const uint8_t* logKey) {
#if defined(QUOR_HAVE_AUTHORITY)
    char pattern[] = "/tmp/quor-keys-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    std::printf("\nkey directory %s\n", dir.c_str());
    char user1[] = "AB000001", user2[] = "AB000002";
    char* initArgs[] = {pattern, user1, user2};
    int rc = Init(3, initArgs);
    if (rc == 0) {
        GiveBuffer();
        QuorContext ctx{};
        const int32_t s = QuorOpen(ConfigOf(dir).c_str(), dir.c_str(), &ctx);
        std::printf("  QuorOpen -> %d: authority certificate %u, root %u, both verified\n", static_cast<int>(s),
                    ctx.authorityCertNo, ctx.rootCertNo);
        if (s == 0) {
            SignBlock block{};
            block.signerCertNo = 3;
            block.stamp = 0x5EED;
            const int32_t w = ProtWrite(reinterpret_cast<const uint8_t*>(user1), &block, "demo", &ctx);
            std::printf("  ProtWrite -> %d: one signature record in today's operations log\n", static_cast<int>(w));
            std::printf("  QuorClose -> %d\n", static_cast<int>(QuorClose(&ctx)));
        }
        std::printf("  certificates usable today:\n");
        char valid[] = "--valid";
        char* certArgs[] = {pattern, valid};
        rc = Certs(2, certArgs);
        char name[13] = {};
        quor::frame::LogNameDaily(name, reinterpret_cast<const uint8_t*>("AB"),
                                  reinterpret_cast<const uint8_t*>("7 1 "), quor::frame::TodayPacked());
        std::string log = dir + "/" + name;
        std::printf("  operations log %s:\n", name);
        char* logArgs[] = {log.data()};
        if (rc == 0) rc = Log(1, logArgs, logKey);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
#else
    (void)logKey;
    return 0;
#endif
}

// The log file key is the build's own (generated settings).
int KeydirCommand(const char* command, int argc, char** argv, const uint8_t* logKey) {
    if (std::strcmp(command, "init") == 0) return Init(argc, argv);
    if (std::strcmp(command, "certs") == 0) return Certs(argc, argv);
    if (std::strcmp(command, "log") == 0) return Log(argc, argv, logKey);
    return -1;
}
