// Fuzz target for certificate requests as the authority side reads them.
// The input is laid over a request the module wrote for the registered
// user's new key (KeyGenX), and the authority certifies it: the request's
// signer, name, addressee and signature are checked and, where they hold,
// the certificate is issued, stored and written as a certificate file,
// which the station then takes in with QuorMail. Status codes are not
// findings; a crash or a sanitizer report is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_station.h"
#include "keys/keys.h"

namespace {

using namespace quor;

constexpr size_t kRequest = sizeof(keys::CertRequest);   // 174
const std::string kRequests = "station/REQ";
const std::string kOut = "station/OUT";
const std::string kRequestFile = kRequests + "/AB000001.REQ";

uint8_t g_valid[kRequest];

void MakeRequest(fuzz::Station& s, QuorContext* ctx) {
    uint8_t material[32] = {1, 2, 3};
    if (KeyGenX(s.keyFile.c_str(), kRequests.c_str(), "fuzz", material, ctx) != 0) std::abort();
    const std::string request = fuzz::GetFile(kRequestFile);
    if (request.size() != kRequest) std::abort();
    std::memcpy(g_valid, request.data(), kRequest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Station& s = fuzz::MakeStation(MakeRequest);
    if (size > kRequest) return 0;
    uint8_t bytes[kRequest];
    fuzz::LayOver(bytes, g_valid, kRequest, data, size);
    fuzz::PutFile(kRequestFile, bytes, kRequest);
    const uint16_t today = frame::TodayPacked();
    const authority::Certified done = authority::Certify(*s.net, kRequestFile, s.ca, today,
                                                         static_cast<uint16_t>(today + 512), kOut, true);
    if (done.status == 0) {
        QuorContext ctx;
        if (fuzz::OpenStation(s, &ctx, false) == 0) {
            QuorMail(done.file.c_str(), nullptr, &ctx);
            QuorClose(&ctx);
        }
        platform::FileDelete(done.file.c_str());
    }
    s.tables.Restore();
    return 0;
}
