// log_tamper FILE: changes the status of the first record of an operations
// log in place, its digest left as it was: the change quor log verify must
// find.
#include <cstdio>

#include "quor32.h"
#include "quor_settings.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    static uint8_t cache[256 * 1024];
    tblSetBuf(cache, sizeof cache);
    TblStatus st{};
    TblHandle h{};
    tblStart(&st);
    const auto* key = reinterpret_cast<const uint8_t*>(quor::settings::kLogFileKey);
    LogRecord r;
    int32_t s = tblOpen(&h, argv[1], key, &st);
    if (s == 0) s = tblGetFst(&h, &r, -1, &st);
    if (s == 0) {
        r.status ^= 0x0101;
        s = tblUpdate(&h, &r, &st);
    }
    tblClose(&h, &st);
    tblStop(&st);
    if (s != 0) std::fprintf(stderr, "log_tamper: %s: status %d\n", argv[1], static_cast<int>(s));
    return s == 0 ? 0 : 1;
}
