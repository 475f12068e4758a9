// The two wire encodings and the reading side of JSON text.
#include <gtest/gtest.h>

#include "util/json_text.h"

using namespace tavrin;

TEST(JsonText, CompactAndSpacedKeepOrderAndEscapeNonAscii) {
  json v = json::object();
  // Keys go in as z, a, s, o, e, n, and the expected text has the same order, so a json object
  // that sorted its keys would fail here.
  v["z"] = 1;
  // 1 and 5.0 differ in type: the integer prints bare, while the double must keep its ".0".
  v["a"] = json::array({1, 2.5, 5.0, 12.3, nullptr, true});
  v["s"] = "caf\xC3\xA9 \xF0\x9F\xA5\x8A \"q\" \\ \n\x01";
  v["o"] = json::object();
  v["e"] = json::array();
  v["n"] = json::object({{"k", json::array({json::object({{"x", -7}})})}});
  EXPECT_EQ(compact(v),
            R"({"z":1,"a":[1,2.5,5.0,12.3,null,true],"s":"caf\u00e9 \ud83e\udd4a \"q\" \\ \n\u0001",)"
            R"("o":{},"e":[],"n":{"k":[{"x":-7}]}})");
  EXPECT_EQ(spaced(v),
            R"({"z": 1, "a": [1, 2.5, 5.0, 12.3, null, true], "s": "caf\u00e9 \ud83e\udd4a \"q\" \\ \n\u0001", )"
            R"("o": {}, "e": [], "n": {"k": [{"x": -7}]}})");
  // A key outside ASCII is escaped too.
  EXPECT_EQ(spaced(json::object({{"cl\xC3\xA9", "v"}})), R"({"cl\u00e9": "v"})");
  EXPECT_EQ(compact(json::object({{"cl\xC3\xA9", "v"}})), R"({"cl\u00e9":"v"})");
}

TEST(JsonText, InvalidUtf8InATreeIsReplacedNotThrown) {
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one. 0xFF
  // never occurs in UTF-8, so it comes out as U+FFFD.
  json v = json::object({{"s", std::string("a\xFF" "b")}});
  EXPECT_NO_THROW(compact(v));
  EXPECT_NO_THROW(spaced(v));
  EXPECT_EQ(compact(v), R"({"s":"a\ufffdb"})");
  EXPECT_EQ(spaced(v), R"({"s": "a\ufffdb"})");
}

TEST(JsonText, IndentedFormIsRawUtf8WithoutTrailingNewline) {
  json v = json::object({{"a", json::object()}, {"b", "\xC3\xA9"}});
  EXPECT_EQ(to_indented_text(v), "{\n  \"a\": {},\n  \"b\": \"\xC3\xA9\"\n}");
}

TEST(JsonText, ParseRejectsBadUtf8BadJsonAndDeepNesting) {
  EXPECT_TRUE(parse_json(R"({"a":[1,{"b":null}]})"));
  // C0 AF would decode to 0x2F, a slash, which must be encoded as one byte.
  EXPECT_FALSE(parse_json("{\"a\":\"\xC0\xAF\"}")) << "overlong encoding";
  EXPECT_FALSE(parse_json("{\"a\":\"\xED\xA0\x80\"}")) << "surrogate";
  EXPECT_FALSE(parse_json("{\"a\":1"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_TRUE(parse_json(std::string(64, '[') + std::string(64, ']')));
  // Extreme depth must give an empty result, not exhaust the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(parse_json_object("{}"));
  EXPECT_FALSE(parse_json_object("[]"));
  EXPECT_FALSE(parse_json_object("\"x\""));
  // A byte-order mark is not part of JSON text, at the start or anywhere.
  EXPECT_FALSE(parse_json_object("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_json_object("\xEF\xBB\xBF{\"action\":\"start\"}"));
  EXPECT_FALSE(parse_json_object(" \xEF\xBB\xBF{}"));
  EXPECT_TRUE(parse_json_object("{\"a\":\"\xEF\xBB\xBF\"}")) << "inside a string it is a character";
}

TEST(JsonText, Utf8LengthCountsCodePoints) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  // Sequences of 2, 3 and 4 bytes: nine bytes, three code points.
  EXPECT_EQ(utf8_length("\xC3\xA9\xE5\xBD\xB1\xF0\x9F\xA5\x8A"), 3u);
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80")) << "beyond U+10FFFF";
  // E5 announces three bytes, but only two are present.
  EXPECT_FALSE(is_valid_utf8("\xE5\xBD")) << "cut short";
}

TEST(JsonText, NestingBoundCountsEveryLevelOnce) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(tavrin::parse_json(nested(64)).has_value());
  // With no second argument the limit is 64, inclusive.
  EXPECT_FALSE(tavrin::parse_json(nested(65)).has_value());
  EXPECT_TRUE(tavrin::parse_json(nested(3), 3).has_value());
  EXPECT_FALSE(tavrin::parse_json(nested(4), 3).has_value());
}
