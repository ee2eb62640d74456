// Key files: the password key of either method, reading (outer digest,
// identity, then the password under method A and method B) and writing
// (method by date), QuorSecKeyInfo and QuorChangePsw, and the lock that
// holds a key file from its read to its replace. The decrypted image, the
// password keys and the cipher contexts are wiped on every path.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"

namespace quor::keys {

namespace {

using platform::WipeOnExit;

void OuterDigest(uint8_t out[16], const KeyFile& image) {
    crypto::XorMd4Digest(out, &image, offsetof(KeyFile, outerDigest));
}

void InnerDigest(uint8_t out[16], const uint8_t* secretArea) {
    crypto::XorMd4Digest(out, secretArea, kInnerDigested);
}

uint8_t* SecretArea(KeyFile* image) { return reinterpret_cast<uint8_t*>(image) + kSecretOffset; }

// Decrypts a copy of the secret area under one method; true (and the image
// takes the plain area) when its inner digest holds.
bool TryPassword(KeyFile* image, const uint8_t password[32], PasswordMethod method,
                 QuorContext* ctx) {
    uint8_t key[32];
    WipeOnExit<decltype(key)> wipeKey(key);
    Gost89Ctx cipher;
    WipeOnExit<Gost89Ctx> wipeCipher(cipher);
    uint8_t area[kSecretBlocks * 8];
    WipeOnExit<decltype(area)> wipeArea(area);
    uint8_t digest[16];
    WipeOnExit<decltype(digest)> wipeDigest(digest);

    PasswordKey(key, image->keyName, password, method, ctx);
    crypto::Gost89SetKey(key, nullptr, &cipher, &ctx->cipherSboxTable);
    std::memcpy(area, SecretArea(image), sizeof area);
    crypto::Gost89DecryptBlocks(area, kSecretBlocks, &cipher);
    InnerDigest(digest, area);
    // The digest stands behind the password: its comparison must not tell
    // how many leading bytes a guess got right.
    if (!platform::EqualSecret(digest, area + kInnerDigested, 16)) return false;
    std::memcpy(SecretArea(image), area, sizeof area);
    return true;
}

}  // namespace

void PasswordKey(uint8_t out[32], const uint8_t keyName[8], const uint8_t password[32],
                 PasswordMethod method, const QuorContext* ctx) {
    if (method == PasswordMethod::A) {
        crypto::XorMd4State st;
        WipeOnExit<crypto::XorMd4State> wipe(st);
        crypto::XorMd4InitWide(&st);
        crypto::XorMd4Update(keyName, 8, &st);
        crypto::XorMd4Update(password, 32, &st);
        crypto::XorMd4Final(out, &st);
        return;
    }
    GostHashState st;
    WipeOnExit<GostHashState> wipe(st);
    crypto::GostHashStart(ctx->hashStartVector, &ctx->hashSboxTable, &st);
    crypto::GostHashUpdate(keyName, 8, &st);
    crypto::GostHashUpdate(password, 32, &st);
    crypto::GostHashFinish(out, &st);
}

int32_t KeyFileRead(KeyFile* image, const char* path, const uint8_t password[32], QuorContext* ctx) {
    ctx->keyFileChanged = 0;
    std::memset(image, 0, sizeof *image);
    const int32_t read = frame::ReadWholeFile(path, image, kKeyFileSize, platform::Share::Exclusive,
                                              QUOR_OBJ_KEY_FILE, ctx->memoryMode);
    if (read != QUOR_OK) return read;
    frame::XorScramble(image, kKeyFileSize);
    uint8_t digest[16];
    OuterDigest(digest, *image);
    int32_t status = QUOR_OK;
    if (std::memcmp(digest, image->outerDigest, 16) != 0 || image->currentSlot > 1) {
        status = QUOR_OBJ_KEY_FILE + QUOR_KIND_CONTENT;
    } else if (image->networkId != ctx->networkId) {
        status = QUOR_E_NETWORK_ID;
    } else if (std::memcmp(image->networkCode, ctx->networkCode, 2) != 0) {
        status = QUOR_E_NETWORK_CODE;
    } else if (std::memcmp(image->stationCode, ctx->stationCode, 4) != 0) {
        status = QUOR_E_STATION_CODE;
    } else if (password == nullptr || (!TryPassword(image, password, PasswordMethod::A, ctx) &&
                                       !TryPassword(image, password, PasswordMethod::B, ctx))) {
        status = QUOR_E_PASSWORD;
    }
    if (status != QUOR_OK) platform::Wipe(image, sizeof *image);
    return status;
}

int32_t KeyFileWrite(const KeyFile& image, const char* path, const uint8_t password[32],
                     QuorContext* ctx) {
    KeyFile copy = image;
    WipeOnExit<KeyFile> wipeCopy(copy);
    uint8_t key[32];
    WipeOnExit<decltype(key)> wipeKey(key);
    Gost89Ctx cipher;
    WipeOnExit<Gost89Ctx> wipeCipher(cipher);

    const PasswordMethod method =
        frame::TodayPacked() >= kMethodBFrom ? PasswordMethod::B : PasswordMethod::A;
    InnerDigest(copy.innerDigest, SecretArea(&copy));
    PasswordKey(key, copy.keyName, password, method, ctx);
    crypto::Gost89SetKey(key, nullptr, &cipher, &ctx->cipherSboxTable);
    crypto::Gost89EncryptBlocks(SecretArea(&copy), kSecretBlocks, &cipher);
    OuterDigest(copy.outerDigest, copy);
    frame::XorScramble(&copy, kKeyFileSize);
    return frame::WriteWholeFile(path, &copy, kKeyFileSize, platform::Share::Exclusive,
                                 QUOR_OBJ_KEY_FILE, ctx->memoryMode);
}

namespace {

void SlotInfo(KeyInfo* out, const KeySlot& slot, const uint8_t keyName[8]) {
    out->validFrom = slot.validFrom;
    out->validTo = slot.validTo;
    out->certNo = slot.certNo;
    if (slot.version == 0) {
        std::memset(out->keyName, ' ', 8);
    } else {
        std::memcpy(out->keyName, keyName, 8);
    }
}

}  // namespace

int32_t KeyFileInfo(const char* path, const uint8_t password[32], KeyInfo* slot0, KeyInfo* slot1,
                    KeyInfo* authority, QuorContext* ctx) {
    KeyFile image;
    WipeOnExit<KeyFile> wipe(image);
    if (const int32_t s = KeyFileRead(&image, path, password, ctx); s != QUOR_OK) return s;
    if (slot0 != nullptr) SlotInfo(slot0, image.slots[0], image.keyName);
    if (slot1 != nullptr) SlotInfo(slot1, image.slots[1], image.keyName);
    if (authority != nullptr) {
        authority->validFrom = image.authorityFrom;
        authority->validTo = image.authorityTo;
        authority->certNo = image.authorityCertNo;
        AuthorityName(authority->keyName, image.networkCode);
    }
    return QUOR_OK;
}

namespace {

// How long a writer waits for the lock of a key file: far longer than any
// other writer holds it (a read, a signature, a few table records and a
// replace), short enough that a host is answered.
constexpr uint32_t kLockWaitMs = 5000;
constexpr uint32_t kLockPauseMaxMs = 50;

// Whether the key file is a regular file, as its read would open it: held
// exclusively by a reader counts (on POSIX only a regular file gets that
// far, on Windows a folder or device never does).
bool KeyFilePresent(const char* path) {
    platform::FileId f = 0;
    const platform::OpenError e = platform::FileOpenReplaceable(path, platform::Share::Shared, &f);
    if (e == platform::OpenError::None) platform::FileClose(f);
    return e == platform::OpenError::None || e == platform::OpenError::InUse;
}

}  // namespace

// The lock file is made only beside a key file that is there: a missing
// path, a folder or a device gets none. Should the key file go between the
// look and the lock, the lock file is still made exclusively and never
// through a link, so nothing else is ever made or written.
KeyFileLock::Result KeyFileLock::Take(const char* path, const QuorContext* ctx) {
    Release();
    if (ctx->memoryMode != 0) return Result::Held;
    char name[frame::kNameBuffer + 5];
    const size_t n = path != nullptr ? std::strlen(path) : sizeof name;
    if (n + 5 > sizeof name) return Result::NoLockFile;
    if (!KeyFilePresent(path)) return Result::NoKeyFile;
    std::memcpy(name, path, n);
    std::memcpy(name + n, ".LCK", 5);
    if (platform::FileOpenLock(name, &file_) != platform::OpenError::None) {
        file_ = 0;
        return Result::NoLockFile;
    }
    frame::Backoff backoff(kLockWaitMs, kLockPauseMaxMs);
    do {
        if (platform::FileLockRange(file_, 0, 1)) return Result::Held;
    } while (backoff.Wait());
    Release();
    return Result::Busy;
}

void KeyFileLock::Release() {
    // Closing the handle drops its range lock.
    if (file_ > 0) platform::FileClose(file_);
    file_ = 0;
}

int32_t KeyFileChangePassword(const char* path, const uint8_t oldPassword[32],
                              const uint8_t newPassword[32], QuorContext* ctx) {
    if (newPassword == nullptr) return QUOR_E_PASSWORD;
    KeyFileLock lock;
    if (lock.Take(path, ctx) != KeyFileLock::Result::Held) return kKeyFileBusy;
    KeyFile image;
    WipeOnExit<KeyFile> wipe(image);
    if (const int32_t s = KeyFileRead(&image, path, oldPassword, ctx); s != QUOR_OK) return s;
    return KeyFileWrite(image, path, newPassword, ctx);
}

bool KeyDirFileName(char out[kMaxPath], const char* directory, const uint8_t* name, uint32_t nameLength,
                    const char* extension) {
    out[0] = '\0';
    char base[16];
    if (nameLength + 1 > sizeof base) return false;
    for (uint32_t i = 0; i < nameLength; ++i) {
        if (frame::UnsafeNameByte(name[i])) return false;
        base[i] = static_cast<char>(name[i]);
    }
    base[nameLength] = '\0';
    char full[frame::kNameBuffer];
    if (!frame::DirectoryFileName(full, directory, base, extension)) return false;
    const size_t length = std::strlen(full);
    if (length + 1 > kMaxPath) return false;
    std::memcpy(out, full, length + 1);
    return true;
}

}  // namespace quor::keys
