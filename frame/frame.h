// The library frame: the module-wide values, the default context, loaded-key
// lookup, dates and stamps, the configuration file, whole-file I/O for the
// module's small files and the small-file scrambler, validity dates, names
// in the key directory, the operations log, and context open, close and
// daily upkeep. Callers above (keys, protect, exports) use only this
// header; the frame itself calls crypto, tbl and platform.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "quor32.h"

namespace quor::frame {

// ---------------------------------------------------------------------------
// Module-wide values and the default context
// ---------------------------------------------------------------------------

// Shared by every thread of the process and never locked: the setters must
// not run while other calls are in progress.
struct ModuleValues {
    uint16_t openContexts;   // contexts currently open
    uint32_t readOnly;       // set by QuorSetRO
    void* workBuffer;        // the buffer last given to QuorSetBuf
    uint16_t logDate;        // packed date naming the operations-log file
    uint16_t stampCounter;   // counter of the unique stamps
};

ModuleValues& Module();                             // zero at load
QuorContext* ContextOrDefault(QuorContext* ctx);    // null -> the static default context

// The first of the three loaded-key entries whose 8-byte key name equals
// keyName, or null.
LoadedKey* LoadedKeyFind(const uint8_t keyName[8], QuorContext* ctx);

// The operations-log event mask a configuration's logEventWord gives: the
// word itself when it carries its acceptance tag (bits 20..31 are 0xABC and
// bits 10..19 are bits 0..9 xor 0x2BC), else kDefaultLogEventMask.
inline constexpr uint32_t kDefaultLogEventMask = 0x300;
bool LogEventWordValid(uint32_t word);
uint32_t LogEventMaskFromWord(uint32_t word);

// ---------------------------------------------------------------------------
// Dates and stamps
//
// Packed date: day in bits 0..4, month in bits 5..8, year - 1980 in bits
// 9..15; packed dates compare chronologically as unsigned numbers.
// ---------------------------------------------------------------------------

inline constexpr uint16_t kFirstPackedDate = 0x0021;   // 01.01.1980
inline constexpr uint16_t kLastPackedDate = 0xFF9F;    // 31.12.2107

constexpr uint16_t PackDate(uint32_t day, uint32_t month, uint32_t year) {
    return static_cast<uint16_t>((day & 31) | ((month & 15) << 5) | (((year - 1980) & 127) << 9));
}

// The local date as a packed date.
uint16_t TodayPacked();
// Packed date to Julian day number (01.01.2000 is 2451545).
int32_t DayNumber(uint16_t date);
// Julian day number to packed date: the exact inverse of DayNumber over the
// packed range; day numbers before it give kFirstPackedDate and after it
// kLastPackedDate, so date arithmetic never wraps around the range.
uint16_t DateFromDayNumber(int32_t dayNumber);

// Bit 31 set plus the seconds since 01.01.1990 00:00:00 local time in a
// calendar of 12 months of 31 days; 0xFFFFFFFF when the local time lies
// before 1990 or too late for the count to fit 31 bits (late 2056 onward).
uint32_t NowStamp();
// Advances the module's stamp counter modulo 64 and returns
// NowStamp() * 64 + counter (mod 2^32): 64 stamps a second differ.
uint32_t UniqueStamp();

// Parses "DD?MM?YYYY" (any separator characters, nothing after position 9
// read) into a packed date. QUOR_OK, or QUOR_E_DATE (out untouched) when a
// digit position holds a non-digit, the text ends early, or the day (1..31),
// month (1..12) or year (1980..3000) is out of range. Years after 2107 wrap.
int32_t ParseDateText(const char* text, uint16_t* out);

// Digit conversions for names and messages.
constexpr char DecimalDigit(uint32_t value) { return static_cast<char>('0' + value % 10); }
constexpr char HexDigit(uint32_t value) { return "0123456789ABCDEF"[value & 15]; }
// Eight upper-case hexadecimal digits, most significant first (no terminator).
void HexDigits8(char out[8], uint32_t value);
// count decimal digits of value, most significant first, with leading zeros
// and the higher digits dropped (no terminator).
void DecimalDigits(char* out, uint16_t value, uint32_t count);

// ---------------------------------------------------------------------------
// Small files
// ---------------------------------------------------------------------------

// Reads exactly length bytes of a file into buffer; in memory mode fileName
// is the address of a caller buffer holding the bytes. QUOR_OK,
// objectCode + QUOR_KIND_OPEN (open failed; why, when given, says how) or
// objectCode + QUOR_KIND_READ (fewer bytes). A null name fails to open.
int32_t ReadWholeFile(const char* fileName, void* buffer, uint16_t length, platform::Share share,
                      uint16_t objectCode, uint32_t memoryMode,
                      platform::OpenError* why = nullptr);
// Replaces the file whole with length bytes: they are written to a new
// file beside it, flushed to the disk and renamed over the old one, so the
// name always holds the old image or the new one. In memory mode fileName
// is the address of a caller buffer receiving them. QUOR_OK,
// objectCode + QUOR_KIND_OPEN (the new file could not be created) or
// objectCode + QUOR_KIND_WRITE (written short, not flushed, or the rename
// was refused, as on Windows while the file is held open elsewhere; the old
// file is then unchanged).
int32_t WriteWholeFile(const char* fileName, const void* buffer, uint16_t length,
                       platform::Share share, uint16_t objectCode, uint32_t memoryMode);

// Paces the tries at a file another process holds for a short step: the
// first few only give up the time slice, the later ones pause longer each
// time (doubling up to maxPauseMs). Wait returns false, without pausing,
// once totalMs have passed since the object was made.
class Backoff {
public:
    Backoff(uint32_t totalMs, uint32_t maxPauseMs)
        : start_(platform::TickCount()), totalMs_(totalMs), maxPauseMs_(maxPauseMs) {}
    bool Wait();

private:
    static constexpr uint32_t kYields = 8;
    uint32_t start_, totalMs_, maxPauseMs_;
    uint32_t tries_ = 0, pauseMs_ = 0;
};

// Scrambles or unscrambles (the same call) length bytes in place with the
// module's 8-bit linear congruential keystream.
void XorScramble(void* buffer, uint32_t length);

// ---------------------------------------------------------------------------
// Configuration file: a QuorConfig encrypted as 48 blocks under a key
// derived from the build's configuration key text, built-in S-box.
// ---------------------------------------------------------------------------

inline constexpr uint16_t kConfigSize = sizeof(QuorConfig);   // 384

// Decrypts the 384 bytes in place and checks their digest. On success the
// context's cipherSboxTable becomes the expansion of the record's cipher
// S-box; a refused record leaves the context untouched. The record stays
// decrypted either way: the caller wipes it. QUOR_OK or QUOR_E_CONFIG_CONTENT.
int32_t ConfigDecrypt(uint8_t record[kConfigSize], QuorContext* ctx);

// Writes a plain record as an encrypted configuration file (exclusive
// sharing; a buffer address in memory mode). QUOR_OK, QUOR_E_CONFIG_OPEN or
// QUOR_E_CONFIG_WRITE; QUOR_E_CONFIG_CONTENT for a null record.
int32_t ConfigSave(const char* fileName, const QuorConfig* record, uint32_t memoryMode);

// ---------------------------------------------------------------------------
// Validity dates. A valid-to of kOpenEnd means "no end": it is a marker, not
// the date 31.15.2019 it would be as a number, so every comparison of a
// date with a valid-to goes through these.
// ---------------------------------------------------------------------------

inline constexpr uint16_t kOpenEnd = QUOR_OPEN_END;

// date <= validTo, an open end lying after every date.
constexpr bool NotAfterEnd(uint16_t date, uint16_t validTo) {
    return validTo == kOpenEnd || date <= validTo;
}
// validFrom <= date <= validTo with the open-end rule.
constexpr bool WithinPeriod(uint16_t date, uint16_t validFrom, uint16_t validTo) {
    return validFrom <= date && NotAfterEnd(date, validTo);
}

// ---------------------------------------------------------------------------
// File names in the key directory
// ---------------------------------------------------------------------------

// A directory of 247 characters, a separator and a 12-character log name
// make 260 characters and a terminator: one more than the 260-byte buffers
// such names were once built in. Names are built in buffers with room.
inline constexpr uint32_t kMaxDirectory = 247;
inline constexpr uint32_t kNameBuffer = 264;

// A key-name byte that could lead a file name built from it out of the key
// directory (a separator, a drive colon) or hide in it (a control byte).
inline bool UnsafeNameByte(uint8_t c) {
    return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':';
}

// directory, a separator unless it is empty or ends with one, then the
// parts; false (out empty) when the result would not fit kNameBuffer.
bool DirectoryFileName(char out[kNameBuffer], const char* directory, const char* base,
                       const char* extension);

// ---------------------------------------------------------------------------
// Whole-file replacement in steps, and leftovers of dead writers
// ---------------------------------------------------------------------------

// WriteWholeFile in two steps, for writes that must not start unless a
// second file can be written too: Begin creates the new image's file beside
// the target under a name nobody can foresee (platform::FileCreateTemporary:
// exclusively, never through a link), and holds it; Commit writes, flushes
// and renames it over the target; a replacement neither committed nor
// begun again is abandoned (its file deleted) when it ends. In memory mode
// Begin only notes the buffer and Commit copies into it. Begin also removes
// the leftover images of this target whose writers are no longer alive.
class Replacement {
public:
    Replacement() = default;
    ~Replacement() { Abandon(); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // QUOR_OK, or objectCode + QUOR_KIND_OPEN: the name is no place for a
    // file (empty, a folder, a device), or the new file could not be created.
    int32_t Begin(const char* fileName, platform::Share share, uint16_t objectCode, uint32_t memoryMode);
    // QUOR_OK, or objectCode + QUOR_KIND_WRITE with the old file unchanged.
    int32_t Commit(const void* buffer, uint16_t length);
    void Abandon();

private:
    const char* target_ = nullptr;
    char temp_[kNameBuffer + platform::kTemporarySuffix] = {};
    platform::FileId file_ = 0;
    uint16_t objectCode_ = 0;
    uint32_t memoryMode_ = 0;
};

// Removes the leftover images in a folder (names as platform::TemporaryWriter
// knows them) whose writers are no longer alive: of one target's base name,
// or of any with base null. Files held open are left alone. Nothing is
// reported.
void RemoveDeadTemporaries(const char* folder, const char* base);

// ---------------------------------------------------------------------------
// Operations log: one engine table of 68-byte LogRecords a day and station
// (or a key and month), in the key directory, under the build's log file key.
// ---------------------------------------------------------------------------

// Whether an open table holds records of exactly recordLength bytes and at
// least minKeys keys: the module reads and writes its tables (the log, CRT,
// SKA) through fixed-size records, and the engine moves the file's own
// record length.
bool TableShapeFits(const TblHandle* h, uint16_t recordLength, uint8_t minKeys);

// Opens the context's log table, creating the file on first use; the daily
// name with a station code, the per-key name (code = key name) without
// (quor32_log_name_daily and quor32_log_name_key of quor32_text.h).
// Code or key-name bytes that are unsafe in a name (UnsafeNameByte) give
// the engine's open failure. Clears logInfo. 0 or an engine status;
// nothing in read-only mode.
int32_t LogOpen(const char* directory, const uint8_t* codeOrKeyName, const uint8_t* stationCode,
                uint16_t date, QuorContext* ctx);
int32_t LogClose(QuorContext* ctx);
// 18 spaces, then up to 18 characters of text over them (null: spaces).
void LogSetInfo(const char* text, QuorContext* ctx);
// Appends one record unless read-only, an event above QUOR_EVENT_LAST, or a
// success of a masked event; consumes logInfo when it writes. 0 or an engine status.
int32_t LogWrite(uint16_t event, uint16_t status, const uint8_t* name1, const uint8_t* name2,
                 uint32_t number1, uint32_t number2, uint16_t number3, QuorContext* ctx);
// A host's own signature block as QUOR_EVENT_SIGNATURE_MADE, with text as
// its information: the key name, the block's addressee, signer number,
// stamp and signing date. 0, or QUOR_E_LOG_WRITE (also for a null block).
int32_t LogSignature(const uint8_t* keyName, const SignBlock* block, const char* text,
                     QuorContext* ctx);
// XOR-MD4 digest of a record's bytes 0..51, as LogWrite stores it.
void LogRecordDigest(uint8_t out[16], const LogRecord& record);

// ---------------------------------------------------------------------------
// Context open, close and daily upkeep
//
// The certificate store lives in keys/, above the frame: the exports hand
// the frame its two operations, so that calls still go one way.
// ---------------------------------------------------------------------------

struct StoreOps {
    // Deletes expired certificates and archived keys: 0 or an engine status.
    int32_t (*purge)(uint16_t cutoff, QuorContext* ctx);
    // Finds the own authority certificate valid today and walks its chain
    // to the root, setting both anchors: 0 or a status.
    int32_t (*anchors)(uint16_t today, QuorContext* ctx);
};

int32_t ContextOpen(const char* configFile, const char* directory, QuorContext* ctx,
                    const StoreOps& store);
int32_t ContextClose(QuorContext* ctx, const StoreOps& store);
// 0, QUOR_E_DATE or QUOR_E_LOG_OPEN.
int32_t ContextDailyCheck(QuorContext* ctx, const StoreOps& store);
// The two checks every export on an open context makes first: 200 when it
// is not open, 201 when the daily check fails for whatever reason.
int32_t ContextCheck(QuorContext* ctx, const StoreOps& store);
int32_t ContextGetConfig(QuorConfig* record, QuorContext* ctx, const StoreOps& store);
int32_t ContextDeleteKey(const uint8_t keyName[8], QuorContext* ctx, const StoreOps& store);

// The purge cutoff for today: retentionDays before it.
uint16_t PurgeCutoff(uint16_t today, int32_t retentionDays);

}  // namespace quor::frame
