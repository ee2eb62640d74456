/*
 * quor32_text.h - the module's fixed-width texts, for hosts.
 *
 * Header only, plain C99, usable from C and C++; nothing here is exported.
 * The module makes its own passwords and log names with these functions, so
 * a host that uses them gets exactly the bytes the module does.
 *
 *   quor32_password(out, text)           a password text as the 32 bytes
 *                                        the key-file calls take
 *   quor32_log_name_daily(out, ...)      the 12-character names of the
 *   quor32_log_name_key(out, ...)        operations-log files
 *   quor32_is_log_name(name)             1 for a name those two make
 */
#ifndef QUOR32_TEXT_H
#define QUOR32_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A password text as the 32 bytes every key-file call takes: its first 32
 * characters (up to its NUL), then spaces (0x20) up to 32 bytes; a null
 * text gives 32 spaces. KeyGen and KeyGenX make the same of their text, so
 * "abc" opens there what "abc" and 29 spaces open everywhere else. */
static inline void quor32_password(uint8_t out[32], const char *text)
{
    size_t i = 0;
    if (text != NULL) {
        for (; i < 32 && text[i] != '\0'; ++i) out[i] = (uint8_t)text[i];
    }
    for (; i < 32; ++i) out[i] = ' ';
}

/* Operations-log file names: 12 characters in the key directory, without
 * extension; the two builders write no terminator. Dates are packed (day in
 * bits 0..4, month in 5..8, year - 1980 in 9..15).
 *  - a day and station: the 2-byte network code, the 4-byte station code
 *    with each space made '_', the day in two digits, '.', the month as one
 *    hexadecimal digit (1..C), the last digit of the year, '&':
 *    "AB7_1_05.C8&" for AB, station "7 1 " and 5 December 1998;
 *  - a key and month (per-key logs): '^', the key name without its first
 *    byte, '.', the month digit, the year digit, '&': "^B123456.33&" for
 *    AB123456 in March 2003.
 * The module refuses codes and key names whose bytes could lead a name out
 * of the key directory before it builds one. */
#define QUOR_LOG_NAME_LENGTH 12

/* ".", month, year digit, "&": the end both names share. */
static inline void quor32_log_name_end_(char out[12], uint16_t date)
{
    out[8] = '.';
    out[9] = "0123456789ABCDEF"[(date >> 5) & 15];
    out[10] = (char)('0' + (1980 + (date >> 9)) % 10);
    out[11] = '&';
}

static inline void quor32_log_name_daily(char out[12], const uint8_t networkCode[2],
                                         const uint8_t stationCode[4], uint16_t date)
{
    int i;
    out[0] = (char)networkCode[0];
    out[1] = (char)networkCode[1];
    for (i = 0; i < 4; ++i) out[2 + i] = stationCode[i] == ' ' ? '_' : (char)stationCode[i];
    out[6] = (char)('0' + (date & 31) / 10);
    out[7] = (char)('0' + (date & 31) % 10);
    quor32_log_name_end_(out, date);
}

static inline void quor32_log_name_key(char out[12], const uint8_t keyName[8], uint16_t date)
{
    out[0] = '^';
    memcpy(out + 1, keyName + 1, 7);
    quor32_log_name_end_(out, date);
}

/* 1 when name (NUL-terminated, without its folder) is one that the two
 * builders above make for some codes or key name and a valid date: its date
 * digits are read and the name made again from its own bytes. Else 0. */
static inline int quor32_is_log_name(const char *name)
{
    char made[QUOR_LOG_NAME_LENGTH];
    uint8_t keyName[8];
    unsigned month, day = 0, i;
    char m;
    for (i = 0; i < QUOR_LOG_NAME_LENGTH; ++i) {
        if (name[i] == '\0') return 0;
    }
    if (name[QUOR_LOG_NAME_LENGTH] != '\0' || name[10] < '0' || name[10] > '9') return 0;
    m = name[9];
    if (m >= '1' && m <= '9') month = (unsigned)(m - '0');
    else if (m >= 'A' && m <= 'C') month = (unsigned)(m - 'A' + 10);
    else return 0;
    if (name[0] == '^') {
        keyName[0] = 0;
        memcpy(keyName + 1, name + 1, 7);
        quor32_log_name_key(made, keyName, (uint16_t)((unsigned)(name[10] - '0') << 9 | month << 5));
    } else {
        if (name[6] < '0' || name[6] > '9' || name[7] < '0' || name[7] > '9') return 0;
        day = (unsigned)(name[6] - '0') * 10 + (unsigned)(name[7] - '0');
        if (day < 1 || day > 31) return 0;
        quor32_log_name_daily(made, (const uint8_t *)name, (const uint8_t *)name + 2,
                              (uint16_t)((unsigned)(name[10] - '0') << 9 | month << 5 | day));
    }
    return memcmp(made, name, QUOR_LOG_NAME_LENGTH) == 0;
}

#ifdef __cplusplus
}
#endif

#endif /* QUOR32_TEXT_H */
