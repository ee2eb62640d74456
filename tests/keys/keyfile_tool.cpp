// keyfile_tool: the Linux side of the test that takes a key file to the
// Windows module and back.
//   keyfile_tool make DIR     a key directory valid today with the user
//                             AB000010 registered: USER.KEY, password
//                             "secret"
//   keyfile_tool verify DIR   USER.KEY as the Windows module left it: opens
//                             with "changed", loads, holds the pending key
//                             the request (AB000010.REQ) asks to certify
// Prints "N passed, N failed" and exits non-zero on any failure.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "crypto/crypto.h"
#include "support/user_dir.h"

namespace {

using namespace quor;

int passed = 0, failed = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? passed : failed);
}

void Make(const std::string& dir) {
    authority::Network net(dir);
    const uint16_t today = frame::TodayPacked();
    const auto root = net.Root(test::DaysFrom(today, -2000), frame::kOpenEnd);
    const auto ca = net.NetworkAuthority(root, test::DaysFrom(today, -1000), frame::kOpenEnd);
    const auto user = authority::Register(net, "AB000010", ca, root, test::DaysFrom(today, -10),
                                          test::DaysFrom(today, 300), authority::PasswordOf("secret"),
                                          dir + "/USER.KEY");
    Check(net.status() == 0 && !user.keyFile.empty(), "key directory with USER.KEY written in " + dir);
}

void Verify(const std::string& dir) {
    QuorContext ctx{};
    const int32_t open = QuorOpen((dir + "/QUOR.CFG").c_str(), dir.c_str(), &ctx);
    Check(open == 0, "QuorOpen on the directory the Windows module used: " + std::to_string(open));
    if (open != 0) return;
    const std::string keyFile = dir + "/USER.KEY";
    const auto changed = authority::PasswordOf("changed");
    keys::KeyFile image{};
    Check(keys::KeyFileRead(&image, keyFile.c_str(), authority::PasswordOf("secret").data(), &ctx) ==
              QUOR_E_PASSWORD,
          "the old password no longer opens USER.KEY");
    const int32_t read = keys::KeyFileRead(&image, keyFile.c_str(), changed.data(), &ctx);
    Check(read == 0, "USER.KEY written by the Windows module opens with the new password: " + std::to_string(read));
    uint8_t name[8];
    const int32_t load = QuorLoadSecKey(keyFile.c_str(), changed.data(), name, &ctx);
    Check(load >= 0 && load < 200, "QuorLoadSecKey of it returns " + std::to_string(load));
    const std::string req = test::Slurp(dir + "/AB000010.REQ");
    Check(req.size() == sizeof(keys::CertRequest), "the request the Windows module wrote is 174 bytes");
    if (read == 0 && req.size() == sizeof(keys::CertRequest)) {
        keys::CertRequest r;
        std::memcpy(&r, req.data(), sizeof r);
        Check(keys::SignedObjectCheckBySigner(&r, sizeof r, QUOR_OBJ_REQUEST, false, &ctx) == 0,
              "its signature verifies against the request key's certificate");
        uint8_t publicKey[64];
        crypto::Gost94PublicKey(image.slots[1].secretKey, publicKey, &ctx.signParams);
        Check(r.keyVersion == image.slots[1].version && image.slots[1].certNo == 0 &&
                  std::memcmp(r.publicKey, publicKey, 64) == 0,
              "it asks for the pending key of slot 1");
    }
    QuorClose(&ctx);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: keyfile_tool make DIR | verify DIR\n");
        return 2;
    }
    static std::vector<uint8_t> buffer(256 * 1024);
    QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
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
