// The tool's JSON writer: escapes, the commas it inserts, statuses in words.
#include <gtest/gtest.h>

#include <string>

#include "tools/json.h"

using quor::tool::Json;

namespace {

std::string Quoted(const std::string& s) {
    Json j;
    j.String(s);
    return j.text();
}

TEST(Json, EscapesEveryStringByte) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", "\"\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87\""},  // valid UTF-8 kept
        {"\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\""},
        {"\xca\xeb\xfe\xf7", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // CP1251 bytes
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                          // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},               // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},    // above U+10FFFF
        {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},                        // cut short
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

TEST(Json, NestsWithCommasAndStatusWords) {
    Json j;
    j.Object().Field("file", "a.doc").Field("ok", false).Field("size", 4294967296ULL).Field("n", -3);
    j.Key("status").Status(215);
    j.Key("warnings").Status(1, QUOR32_FROM_CHECK);
    j.Key("list").Array().Int(1).Object().End().Array().End().Null().End();
    j.End();
    EXPECT_EQ(j.text(),
              "{\"file\": \"a.doc\", \"ok\": false, \"size\": 4294967296, \"n\": -3, "
              "\"status\": {\"code\": 215, \"word\": \"" + std::string(quor32_status_text(215)) + "\"}, "
              "\"warnings\": {\"code\": 1, \"word\": \"" + std::string(quor32_result_text(QUOR32_FROM_CHECK, 1)) +
                  "\"}, \"list\": [1, {}, [], null]}");
}

}  // namespace
