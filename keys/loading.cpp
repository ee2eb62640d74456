// Key loading: the key file is read, brought up to date against the
// certificate store (authority anchor, then each key slot), switched to the
// newest usable slot, written back when anything changed (the replaced key
// archived in SKA first), and its usable key installed in the context.
//
//   slot state    version  certNo  becomes
//   empty         0        -       pending (key generation)
//   pending       set      0       certified when its certificate arrives
//   certified     set      set     current when chosen; erased when its
//                                  certificate stops matching
//   current       set      set     archived in SKA when another slot is chosen
//
// Every valid-to may be the open end, which lies after every date.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"

namespace quor::keys {

namespace {

using platform::WipeOnExit;

// Valid-to a ends later than valid-to b.
bool LaterEnd(uint16_t a, uint16_t b) {
    if (a == b || b == frame::kOpenEnd) return false;
    return a == frame::kOpenEnd || a > b;
}

bool IsAnchorSlot(const KeySlot& slot, const QuorContext* ctx) {
    return slot.certNo != 0 && (slot.certNo == ctx->authorityCertNo || slot.certNo == ctx->rootCertNo ||
                                slot.certNo == ctx->prevAuthorityCertNo);
}

bool Usable(const KeySlot& slot, uint16_t today) {
    return slot.version != 0 && frame::WithinPeriod(today, slot.validFrom, slot.validTo);
}

// Whether certificate r still stands for the slot's key. Computing the
// public key normalises the slot's secret key (reduced modulo q, 0 made 1).
bool Matches(const CrtRecord& r, KeySlot& slot, const uint8_t keyName[8], uint16_t today,
             QuorContext* ctx) {
    uint8_t publicKey[64];
    crypto::Gost94PublicKey(slot.secretKey, publicKey, &ctx->signParams);
    return std::memcmp(r.keyName, keyName, 8) == 0 && std::memcmp(r.publicKey, publicKey, 64) == 0 &&
           r.keyVersion == slot.version && r.validFrom == slot.validFrom && today < r.withdrawn;
}

// The key file's anchors stand on nothing but its unkeyed outer digest:
// whoever can write the file can put any key there, and every chain check
// would trust it. They are held against what the context already trusts
// from the store: the anchors QuorOpen established up the chain of signed
// certificates, or those of an earlier load that passed these checks.
// 0, 20682 when they disagree, 24780 for a table failure.
constexpr int32_t kAnchorsDisagree = QUOR_OBJ_KEY_FILE + QUOR_KIND_CONTENT;

// The root is never refreshed from the store: it must be the context's.
int32_t RootHolds(const KeyFile& image, const QuorContext* ctx) {
    return image.rootCertNo == ctx->rootCertNo && std::memcmp(image.rootPublicKey, ctx->rootPublicKey, 64) == 0
               ? QUOR_OK
               : kAnchorsDisagree;
}

// The authority (as refreshed) is the context's, or a stored certificate
// of the own authority name with the same key whose chain leads to the
// context's anchors (an older authority still in force, say).
int32_t AuthorityHolds(const KeyFile& image, QuorContext* ctx) {
    if (image.authorityCertNo == ctx->authorityCertNo)
        return std::memcmp(image.authorityPublicKey, ctx->authorityPublicKey, 64) == 0 ? QUOR_OK
                                                                                      : kAnchorsDisagree;
    CrtRecord r;
    const int32_t s = CrtGetByNumber(image.authorityCertNo, &r, ctx);
    if (s == QUOR_E_CRT_TABLE) return s;
    uint8_t name[8];
    AuthorityName(name, ctx->networkCode);
    if (s != QUOR_OK || std::memcmp(r.keyName, name, 8) != 0 ||
        std::memcmp(r.publicKey, image.authorityPublicKey, 64) != 0) {
        return kAnchorsDisagree;
    }
    const int32_t chain = CrtCheckChain(r, ctx);
    if (chain == QUOR_E_CRT_TABLE) return chain;
    return chain == QUOR_OK ? QUOR_OK : kAnchorsDisagree;
}

void InstallAnchors(const KeyFile& image, QuorContext* ctx) {
    ctx->authorityFrom = image.authorityFrom;
    ctx->authorityTo = image.authorityTo;
    ctx->authorityCertNo = image.authorityCertNo;
    ctx->rootCertNo = image.rootCertNo;
    std::memcpy(ctx->authorityPublicKey, image.authorityPublicKey, 64);
    std::memcpy(ctx->rootPublicKey, image.rootPublicKey, 64);
    ctx->slotsDiscarded = 0;
}

// The latest valid-to among the image's authority and every certificate
// carrying the own authority name.
int32_t AuthorityHorizon(const KeyFile& image, uint16_t* latest, QuorContext* ctx) {
    *latest = image.authorityTo;
    uint8_t name[8];
    AuthorityName(name, ctx->networkCode);
    CrtInfo info;
    int32_t s = CrtEnumFirst(&info, 0, name, ctx);
    for (; s == QUOR_OK; s = CrtEnumNext(&info, ctx)) {
        if (LaterEnd(info.validTo, *latest)) *latest = info.validTo;
    }
    return s == QUOR_E_END_OF_LIST ? QUOR_OK : s;
}

int32_t WarningBits(const KeyFile& image, int32_t chosen, int32_t horizonDays, QuorContext* ctx) {
    const int32_t w = ctx->warningDays;
    int32_t bits = 0;
    if (w > horizonDays) bits |= QUOR_WARN_AUTHORITY;
    if (w > ctx->daysLeft) {
        const KeySlot& current = image.slots[chosen];
        const KeySlot& other = image.slots[1 - chosen];
        if (other.version != 0 && other.certNo == 0) {
            bits |= QUOR_WARN_KEY_PENDING;
        } else if (other.version == 0 || !LaterEnd(other.validTo, current.validTo)) {
            bits |= QUOR_WARN_NEW_KEY;
        }
    }
    return bits;
}

// What one load keeps across its steps; all of it wiped at the end.
struct Load {
    KeyFile image;
    KeySlot kept;          // the current slot as read
    bool read = false;     // the key file was read: its key name is known
    bool logOpen = true;   // the log is there to take QUOR_EVENT_KEY_LOADED
    uint32_t chosenCertNo = 0;
};

int32_t LoadSteps(Load& l, const char* path, const uint8_t password[32], uint8_t keyNameOut[8],
                  QuorContext* ctx) {
    KeyFile& image = l.image;
    const uint16_t today = frame::TodayPacked();
    if (const int32_t s = KeyFileRead(&image, path, password, ctx); s != QUOR_OK) return s;
    l.read = true;
    if (ctx->perKeyLog != 0) {
        frame::LogClose(ctx);
        if (frame::LogOpen(ctx->directory, image.keyName, nullptr, today, ctx) != 0) {
            l.logOpen = false;
            return QUOR_E_LOG_OPEN;
        }
    }
    l.kept = image.slots[image.currentSlot];
    ctx->prevAuthorityCertNo = image.authorityCertNo;
    if (const int32_t s = RootHolds(image, ctx); s != QUOR_OK) return s;
    if (const int32_t s = KeyFileRefreshAnchors(&image, ctx); s != QUOR_OK) return s;
    if (const int32_t s = AuthorityHolds(image, ctx); s != QUOR_OK) return s;
    InstallAnchors(image, ctx);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        if (const int32_t s = KeySlotRefresh(&image, slot, ctx); s != QUOR_OK) return s;
    }

    const int32_t chosen = KeySlotChoose(image, today);
    if (chosen < 0) return QUOR_E_NO_USABLE_SLOT;
    if (chosen != image.currentSlot) {
        platform::Wipe(&image.slots[image.currentSlot], sizeof(KeySlot));
        image.currentSlot = static_cast<uint16_t>(chosen);
        ctx->keyFileChanged = 1;
    }
    const KeySlot& slot = image.slots[chosen];
    l.chosenCertNo = slot.certNo;

    if (ctx->keyFileChanged != 0 && frame::Module().readOnly == 0) {
        if (slot.certNo != l.kept.certNo && l.kept.certNo != 0) {
            if (KeyArchive(l.kept, image.keyName, image.archiveKey, ctx) != QUOR_OK) return QUOR_E_SKA_TABLE;
        }
        if (const int32_t s = KeyFileWrite(image, path, password, ctx); s != QUOR_OK) return s;
    }
    if (const int32_t s = LoadedKeyInstall(slot, image.keyName, image.archiveKey, ctx); s != QUOR_OK) return s;

    ctx->daysLeft = DaysUntil(slot.validTo, today);
    ctx->daysLeftAuthority = DaysUntil(image.authorityTo, today);
    uint16_t latest = 0;
    if (const int32_t s = AuthorityHorizon(image, &latest, ctx); s != QUOR_OK) return s;
    const int32_t bits = WarningBits(image, chosen, DaysUntil(latest, today), ctx);
    if (keyNameOut != nullptr) std::memcpy(keyNameOut, image.keyName, 8);
    return bits;
}

}  // namespace

int32_t DaysUntil(uint16_t validTo, uint16_t today) {
    if (validTo == frame::kOpenEnd) return QUOR_DAYS_OPEN_END;
    return frame::DayNumber(validTo) - frame::DayNumber(today);
}

int32_t KeyFileRefreshAnchors(KeyFile* image, QuorContext* ctx) {
    const uint16_t today = frame::TodayPacked();
    CrtRecord c;
    const int32_t s = CrtStatus(CrtFindAuthority(ctx->networkCode, today, &c, ctx));
    if (s == QUOR_E_CERT_NOT_FOUND) {
        return frame::WithinPeriod(today, image->authorityFrom, image->authorityTo) ? QUOR_OK
                                                                                   : QUOR_E_NO_AUTHORITY;
    }
    if (s != QUOR_OK) return s;
    if (c.certNo == image->authorityCertNo) return QUOR_OK;
    if (const int32_t chain = CrtCheckChain(c, ctx); chain != QUOR_OK) return chain;
    image->authorityFrom = c.validFrom;
    image->authorityTo = c.validTo;
    image->authorityCertNo = c.certNo;
    std::memcpy(image->authorityPublicKey, c.publicKey, 64);
    ctx->keyFileChanged = 1;
    if (frame::LogWrite(QUOR_EVENT_AUTHORITY_REFRESHED, QUOR_OK, image->keyName, nullptr, c.certNo, 0, 0,
                        ctx) != 0) {
        return QUOR_E_LOG_WRITE;
    }
    return QUOR_OK;
}

int32_t KeySlotRefresh(KeyFile* image, uint32_t index, QuorContext* ctx) {
    KeySlot& slot = image->slots[index];
    const uint16_t today = frame::TodayPacked();
    if (slot.version == 0) return QUOR_OK;
    if (slot.certNo != 0 && !frame::NotAfterEnd(today, slot.validTo)) return QUOR_OK;

    const bool anchor = IsAnchorSlot(slot, ctx);
    CrtRecord r;
    bool search = slot.certNo == 0;
    if (!search) {
        if (const int32_t s = CrtGetByNumber(slot.certNo, &r, ctx); s != QUOR_OK) return s;
        search = !anchor && r.issuer.signerCertNo != ctx->authorityCertNo;
    }
    bool changed = false;
    if (search) {
        const int32_t s = CrtStatus(CrtFindExact(image->keyName, ctx->authorityCertNo, slot.version, &r, ctx));
        if (s == QUOR_E_CERT_NOT_FOUND) return QUOR_OK;
        if (s != QUOR_OK) return s;
        slot.certNo = r.certNo;
        slot.validFrom = r.validFrom;
        slot.validTo = r.validTo;
        image->certFlag = r.ownerText[sizeof r.ownerText - 1];
        changed = true;
    }
    if (!anchor) {
        if (const int32_t s = CrtCheckChain(r, ctx); s != QUOR_OK) return s;
    }
    if (!Matches(r, slot, image->keyName, today, ctx)) {
        platform::Wipe(&slot, sizeof slot);
        ++ctx->slotsDiscarded;
        changed = true;
    } else if (LaterEnd(r.validTo, slot.validTo)) {
        slot.validTo = r.validTo;
        changed = true;
    }
    if (!changed) return QUOR_OK;
    ctx->keyFileChanged = 1;
    return frame::LogWrite(QUOR_EVENT_SLOT_REFRESHED, QUOR_OK, image->keyName, nullptr, r.certNo, 0, 0, ctx) == 0
               ? QUOR_OK
               : QUOR_E_LOG_WRITE;
}

int32_t KeySlotChoose(const KeyFile& image, uint16_t today) {
    const bool usable0 = Usable(image.slots[0], today);
    const bool usable1 = Usable(image.slots[1], today);
    if (usable0 && usable1) return image.slots[1].version >= image.slots[0].version ? 1 : 0;
    if (usable0) return 0;
    if (usable1) return 1;
    return -1;
}

int32_t KeyArchive(const KeySlot& slot, const uint8_t keyName[8], const uint8_t archiveKey[32],
                   QuorContext* ctx) {
    SkaRecord record{};
    WipeOnExit<SkaRecord> wipeRecord(record);
    Gost89Ctx cipher;
    WipeOnExit<Gost89Ctx> wipeCipher(cipher);
    record.validFrom = slot.validFrom;
    record.validTo = slot.validTo;
    record.certNo = slot.certNo;
    std::memcpy(record.keyName, keyName, 8);
    std::memcpy(record.secretKey, slot.secretKey, 32);
    crypto::Gost89SetKey(archiveKey, nullptr, &cipher, &ctx->cipherSboxTable);
    crypto::Gost89EncryptBlocks(record.secretKey, 4, &cipher);
    return SkaStatus(SkaStore(record, ctx), QUOR_E_SKA_TABLE);
}

int32_t LoadedKeyInstall(const KeySlot& slot, const uint8_t keyName[8], const uint8_t archiveKey[32],
                         QuorContext* ctx) {
    static constexpr uint8_t kFree[8] = {};
    LoadedKey* entry = frame::LoadedKeyFind(keyName, ctx);
    if (entry == nullptr) entry = frame::LoadedKeyFind(kFree, ctx);
    if (entry == nullptr) return QUOR_E_KEYS_FULL;
    entry->validFrom = slot.validFrom;
    entry->validTo = slot.validTo;
    entry->certNo = slot.certNo;
    std::memcpy(entry->keyName, keyName, 8);
    std::memcpy(entry->secretKey, slot.secretKey, 32);
    std::memcpy(entry->archiveKey, archiveKey, 32);
    return QUOR_OK;
}

int32_t LoadedKeyNext(KeyListing* listing, QuorContext* ctx) {
    for (uint32_t i = listing->position; i < 3; ++i) {
        const LoadedKey& k = ctx->loadedKeys[i];
        if (k.validFrom == 0) continue;
        listing->key.validFrom = k.validFrom;
        listing->key.validTo = k.validTo;
        listing->key.certNo = k.certNo;
        std::memcpy(listing->key.keyName, k.keyName, 8);
        listing->position = static_cast<uint16_t>(i + 1);
        return QUOR_OK;
    }
    return QUOR_E_END_OF_LIST;
}

int32_t KeyLoad(const char* path, const uint8_t password[32], uint8_t keyNameOut[8], QuorContext* ctx) {
    Load l;
    WipeOnExit<Load> wipe(l);
    // A load may write the key file back: it holds the file from the read
    // on. Without a write-back (read-only mode) nothing needs holding, and
    // a folder where no lock file can be made (a write-protected medium)
    // takes no write-back either, so the load goes on there unheld. A key
    // file that is not there fails as its read would.
    KeyFileLock lock;
    const KeyFileLock::Result taken =
        frame::Module().readOnly == 0 ? lock.Take(path, ctx) : KeyFileLock::Result::NoLockFile;
    const bool refused = taken == KeyFileLock::Result::Busy || taken == KeyFileLock::Result::NoKeyFile;
    int32_t result = refused ? kKeyFileBusy : LoadSteps(l, path, password, keyNameOut, ctx);
    lock.Release();
    if (l.logOpen &&
        frame::LogWrite(QUOR_EVENT_KEY_LOADED, static_cast<uint16_t>(result),
                        l.read ? l.image.keyName : nullptr, nullptr, l.chosenCertNo, 0, 0, ctx) != 0) {
        result = QUOR_E_LOG_WRITE;
    }
    // The first load of a process pays for seeding the generator, not the
    // first signature.
    crypto::RngRandom(&l.kept, 1);
    return result;
}

}  // namespace quor::keys
