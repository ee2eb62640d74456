// A key directory with an open context and one registered user: the
// authority's first key file for "AB000010" (slot 0 certified for the
// period around today, a request key slot), the test clock fixed.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "authority/authority.h"
#include "keys/keys.h"
#include "support/key_dir.h"

namespace quor::test {

inline uint16_t DaysFrom(uint16_t date, int days) {
    return frame::DateFromDayNumber(frame::DayNumber(date) + days);
}

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct UserDirectory {
    // keyFrom / keyTo in days from today.
    explicit UserDirectory(uint16_t today, authority::NetworkSetup setup = {}, int keyFrom = -100,
                           int keyTo = 300, const char* name = "AB000010")
        : clock(today & 31, (today >> 5) & 15, 1980 + (today >> 9)),
          kd(1980 + (today >> 9), setup),
          password(authority::PasswordOf("secret")),
          user(authority::Register(kd.net, name, kd.ca, kd.root, DaysFrom(today, keyFrom),
                                   DaysFrom(today, keyTo), password, kd.dir.File("USER.KEY"))),
          ctx(std::make_unique<QuorContext>()) {
        std::memset(ctx.get(), 0, sizeof(QuorContext));
        openStatus = QuorOpen(kd.Config().c_str(), kd.Path(), ctx.get());
    }
    ~UserDirectory() { QuorClose(ctx.get()); }

    // Closes and opens the context again: a context in read-only (local)
    // mode does not see records other handles stored after it opened.
    int32_t Reopen() {
        QuorClose(ctx.get());
        return openStatus = QuorOpen(kd.Config().c_str(), kd.Path(), ctx.get());
    }

    const char* KeyFile() const { return user.keyFile.c_str(); }
    const uint8_t* Password() const { return password.data(); }
    std::string Path(const char* name) const { return kd.dir.File(name); }

    // The plain image of the user's key file (the password read with it).
    keys::KeyFile Image(const uint8_t* pw = nullptr) {
        keys::KeyFile image{};
        readStatus = keys::KeyFileRead(&image, KeyFile(), pw != nullptr ? pw : Password(), ctx.get());
        return image;
    }
    int32_t Write(const keys::KeyFile& image, const uint8_t* pw = nullptr) {
        return keys::KeyFileWrite(image, KeyFile(), pw != nullptr ? pw : Password(), ctx.get());
    }

    TestClock clock;
    KeyDirectory kd;
    authority::Password password;
    authority::Registered user;
    std::unique_ptr<QuorContext> ctx;
    int32_t openStatus = -1;
    int32_t readStatus = -1;
};

}  // namespace quor::test
