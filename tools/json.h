// A small JSON writer for the tool's --json output: one line per result.
//
//   Json j;
//   j.Object().Field("file", path).Key("status").Status(215).End();
//   j.Line(stdout);   // {"file": "a.doc", "status": {"code": 215, "word": "wrong password"}}
//
// Strings are taken as UTF-8: valid sequences pass through, control bytes,
// quote and backslash are escaped, and every byte that does not belong to a
// valid sequence becomes U+FFFD, so the output is always valid JSON (a field
// whose exact bytes matter is written as hex beside its text). U+2028 and
// U+2029 are escaped too, for readers that take the line as script. The
// writer inserts the commas; a key is only valid inside an object.
#pragma once

#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quor32_status.h"

namespace quor::tool {

class Json {
public:
    Json& Object() { return Open('{'); }
    Json& Array() { return Open('['); }
    // Closes the innermost object or array.
    Json& End() {
        assert(!open_.empty() && !afterKey_);
        text_ += open_.back() == '{' ? '}' : ']';
        open_.pop_back();
        first_.pop_back();
        return *this;
    }
    Json& Key(std::string_view key) {
        assert(!open_.empty() && open_.back() == '{' && !afterKey_);
        Separate();
        Quote(key);
        text_ += ": ";
        afterKey_ = true;
        return *this;
    }

    Json& String(std::string_view s) { Value(); Quote(s); return *this; }
    Json& Int(int64_t v) { return Number("%" PRId64, v); }
    Json& Uint(uint64_t v) { return Number("%" PRIu64, v); }
    Json& Bool(bool v) { Value(); text_ += v ? "true" : "false"; return *this; }
    Json& Null() { Value(); text_ += "null"; return *this; }
    // Bytes as lower-case hex in a string.
    Json& Hex(const void* data, size_t n) {
        static const char digits[] = "0123456789abcdef";
        Value();
        text_ += '"';
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = static_cast<const uint8_t*>(data)[i];
            text_ += digits[b >> 4];
            text_ += digits[b & 15];
        }
        text_ += '"';
        return *this;
    }
    // {"code": N, "word": "..."}: the module's status as number and words,
    // the small success values read by the call that returned them.
    Json& Status(int32_t status, int32_t call = QUOR32_FROM_ANY) {
        Object();
        Key("code").Int(status);
        Key("word").String(quor32_result_text(call, status));
        return End();
    }

    // Key and value in one step.
    Json& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
    Json& Field(std::string_view key, const char* v) { return Key(key).String(v); }
    Json& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
    Json& Field(std::string_view key, int v) { return Key(key).Int(v); }
    Json& Field(std::string_view key, long v) { return Key(key).Int(v); }
    Json& Field(std::string_view key, long long v) { return Key(key).Int(v); }
    Json& Field(std::string_view key, unsigned v) { return Key(key).Uint(v); }
    Json& Field(std::string_view key, unsigned long v) { return Key(key).Uint(v); }
    Json& Field(std::string_view key, unsigned long long v) { return Key(key).Uint(v); }

    // The text so far (complete once every object and array is closed).
    const std::string& text() const { return text_; }
    // Writes the finished value and a newline to f and starts afresh.
    void Line(std::FILE* f) {
        assert(open_.empty());
        text_ += '\n';
        std::fwrite(text_.data(), 1, text_.size(), f);
        text_.clear();
        afterKey_ = false;
    }

private:
    Json& Open(char c) {
        Value();
        text_ += c;
        open_.push_back(c);
        first_.push_back(true);
        return *this;
    }
    // Before any value: the comma of an array element, or the key's colon
    // already written.
    void Value() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        assert(open_.empty() || open_.back() == '[');
        Separate();
    }
    void Separate() {
        if (first_.empty()) return;
        if (!first_.back()) text_ += ", ";
        first_.back() = false;
    }
    template <typename T>
    Json& Number(const char* format, T v) {
        char s[24];
        std::snprintf(s, sizeof s, format, v);
        Value();
        text_ += s;
        return *this;
    }

    // Length of the valid UTF-8 sequence at s[i], or 0: no overlong forms,
    // no surrogates, nothing above U+10FFFF.
    static size_t Utf8Length(std::string_view s, size_t i) {
        const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
        const uint8_t b = at(i);
        size_t n;
        uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else return 0;
        if (i + n > s.size()) return 0;
        if (at(i + 1) < lo || at(i + 1) > hi) return 0;
        for (size_t k = 2; k < n; ++k) {
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
        }
        return n;
    }

    void Quote(std::string_view s) {
        text_ += '"';
        for (size_t i = 0; i < s.size();) {
            const uint8_t b = static_cast<uint8_t>(s[i]);
            if (b < 0x80) {
                switch (b) {
                case '"': text_ += "\\\""; break;
                case '\\': text_ += "\\\\"; break;
                case '\n': text_ += "\\n"; break;
                case '\r': text_ += "\\r"; break;
                case '\t': text_ += "\\t"; break;
                case '\b': text_ += "\\b"; break;
                case '\f': text_ += "\\f"; break;
                default:
                    if (b < 0x20 || b == 0x7F) {
                        char e[8];
                        std::snprintf(e, sizeof e, "\\u%04x", b);
                        text_ += e;
                    } else {
                        text_ += static_cast<char>(b);
                    }
                }
                ++i;
                continue;
            }
            const size_t n = Utf8Length(s, i);
            if (n == 0) {
                text_ += "\\ufffd";
                ++i;
            } else if (n == 3 && b == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                       (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
                text_ += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += n;
            } else {
                text_.append(s.substr(i, n));
                i += n;
            }
        }
        text_ += '"';
    }

    std::string text_;
    std::vector<char> open_;   // '{' or '[' per open level
    std::vector<bool> first_;  // no element written yet at that level
    bool afterKey_ = false;
};

}  // namespace quor::tool
