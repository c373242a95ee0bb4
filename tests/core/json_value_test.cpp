/*
 * Exercises parseJson, which reports refused memory as an error status and text that is not JSON
 * as an ok result holding no document. The tree is read through root(), members(), items() and
 * find(). The tests cover member order, number kinds chosen by range, string escapes, and
 * duplicate keys across wide and nested objects. They also cover nesting a million deep, a hollow
 * key whose values keep only their kind, and block sources that refuse or track memory.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vex {
namespace {

// Expects the call itself to succeed and returns the document, or nullopt when the text was
// refused as not JSON.
std::optional<JsonDocument> parse(std::string_view text) {
  Result<std::optional<JsonDocument>> parsed = parseJson(text);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? std::move(parsed).take() : std::nullopt;
}

TEST(JsonParse, BuildsTreeInTextOrder) {
  // Keys stay in the order written, not sorted, so b precedes a; an empty object and an empty
  // array still report their kinds.
  auto doc = parse(" {\"b\":[1,true,null,\"x\"],\"a\":{\"k\":false},\"e\":{},\"f\":[]} \n");
  ASSERT_TRUE(doc);
  const JsonValue& root = doc->root();
  ASSERT_TRUE(root.isObject());
  ASSERT_EQ(root.members().size(), 4u);
  EXPECT_EQ(root.members()[0].key(), "b");
  EXPECT_EQ(root.members()[1].key(), "a");
  const JsonValue* array = root.find("b");
  ASSERT_TRUE(array && array->isArray());
  ASSERT_EQ(array->items().size(), 4u);
  EXPECT_EQ(array->items()[0].integer(), 1);
  EXPECT_TRUE(array->items()[1].boolean());
  EXPECT_EQ(array->items()[2].kind(), JsonKind::Null);
  EXPECT_EQ(array->items()[3].text(), "x");
  EXPECT_FALSE(root.find("a")->find("k")->boolean());
  EXPECT_TRUE(root.find("e")->members().empty());
  EXPECT_TRUE(root.find("f")->items().empty());
  // An absent key gives nullptr rather than a null value.
  EXPECT_EQ(root.find("missing"), nullptr);
}

// A whole number within int64 becomes Integer, while one past either end becomes NumberText and
// keeps its text. A fraction, an exponent or -0 becomes Float; 1e-400 underflows to a Float, while
// 1e400 overflows to NumberText.
TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    JsonKind kind;
  } cases[] = {
      {"0", JsonKind::Integer},
      {"-9223372036854775808", JsonKind::Integer},
      {"9223372036854775807", JsonKind::Integer},
      {"9223372036854775808", JsonKind::NumberText},
      {"18446744073709551616", JsonKind::NumberText},
      {"-9223372036854775809", JsonKind::NumberText},
      {"-0", JsonKind::Float},
      {"1.5", JsonKind::Float},
      {"3.0", JsonKind::Float},
      {"1e2", JsonKind::Float},
      {"1e-400", JsonKind::Float},
      {"1e400", JsonKind::NumberText},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->root().kind(), c.kind) << c.text;
    // Only NumberText keeps the source digits, so only it is compared with the input.
    if (c.kind == JsonKind::NumberText) {
      EXPECT_EQ(doc->root().text(), c.text);
    }
  }
  // The lowest int64 value is an Integer with its exact value, so the bound is inclusive on the
  // negative side too.
  EXPECT_EQ(parse("-9223372036854775808")->root().integer(), INT64_MIN);
  EXPECT_EQ(parse("1.5")->root().number(), 1.5);
}

TEST(JsonParse, StringEscapesAndUtf8) {
  auto doc = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\u0000", "caf)" "\xc3\xa9" R"("])");
  ASSERT_TRUE(doc);
  auto items = doc->root().items();
  EXPECT_EQ(items[0].text(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(items[1].text(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(items[2].text(), std::string_view("\0", 1));
  EXPECT_EQ(items[3].text(), "caf\xc3\xa9");
  // Escaped keys are found by their decoded text.
  EXPECT_NE(parse(R"({"\u0061":1})")->root().find("a"), nullptr);
}

// Each entry must give an ok result with no document. The entries cover trailing commas, leading
// zeros, bare signs, lone or mismatched surrogates, raw control bytes, ill-formed UTF-8, duplicate
// keys (even when one is escaped), trailing text, and a NUL after the value.
TEST(JsonParse, NotJson) {
  for (std::string text : std::initializer_list<std::string>{
           "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "1.", ".5", "-", "1e", "+1",
           "tru", "nul", "\"open", "\"a\"x", "{} {}", "[]]", "\"\x01\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"",
           "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xff\"", "\"\xc0\xaf\"", "{\"a\":1,\"a\":2}",
           "{\"a\":1,\"\\u0061\":2}", "NaN", std::string("[1]\0", 4),
       }) {
    Result<std::optional<JsonDocument>> parsed = parseJson(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_FALSE(*parsed) << text;
  }
}

// A hundred distinct keys pass, and a repeat of k42 at the very end must still be caught, so
// repeats are found even far apart in a wide object.
TEST(JsonParse, DuplicateKeysInLargeObjectsAndNestedScopes) {
  std::string wide = "{";
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(wide + "\"last\":0}"));
  EXPECT_FALSE(parse(wide + "\"k42\":0}"));
  // The same key in a nested object and around it is not a repeat.
  EXPECT_TRUE(parse(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"));
}

// A million nested arrays must parse without exhausting the call stack. Walking ten levels down
// checks that the tree was really built, and one missing closing bracket makes the text invalid.
TEST(JsonParse, DeepNestingNeedsNoStack) {
  const size_t depth = 1000000;
  std::string text(depth, '[');
  text.append(depth, ']');
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  const JsonValue* value = &doc->root();
  for (int i = 0; i < 10; ++i) value = &value->items()[0];
  EXPECT_TRUE(value->isArray());
  EXPECT_FALSE(parse(std::string(depth, '[') + std::string(depth - 1, ']')));
}

// Parses on the heap block source with hollowKey set to chunks, so values of members named chunks
// are checked but their contents are not kept.
std::optional<JsonDocument> parseHollow(std::string_view text) {
  JsonReadOptions options;
  options.hollowKey = "chunks";
  Result<std::optional<JsonDocument>> parsed = parseJson(text, heapBlockSource(), options);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? std::move(parsed).take() : std::nullopt;
}

// A member whose decoded key is chunks keeps its kind, but arrays and objects come out empty, and
// strings and NumberText lose their text. An Integer keeps its value. The key is hollowed at any
// depth, inside arrays too.
TEST(JsonParse, HollowValuesKeepOnlyTheirKind) {
  auto doc = parseHollow(R"({"chunks":[1,{"a":"x"}],"keep":{"chunks":"text","n":5},"files":[{"chunks":{"b":[2]},)"
                         R"("path":"p"}],"list":[1,"s"],"escaped":{"\u0063hunks":[3]}})");
  ASSERT_TRUE(doc);
  const JsonValue& root = doc->root();
  // All five members remain, the hollow one included.
  ASSERT_EQ(root.members().size(), 5u);
  EXPECT_TRUE(root.find("chunks")->isArray());
  EXPECT_TRUE(root.find("chunks")->items().empty());
  EXPECT_TRUE(root.find("escaped")->find("chunks")->isArray());  // found by its decoded text
  EXPECT_TRUE(root.find("escaped")->find("chunks")->items().empty());
  EXPECT_TRUE(root.find("keep")->find("chunks")->isString());
  EXPECT_EQ(root.find("keep")->find("chunks")->text(), "");
  EXPECT_EQ(root.find("keep")->find("n")->integer(), 5);
  const JsonValue& file = root.find("files")->items()[0];
  EXPECT_TRUE(file.find("chunks")->isObject());
  EXPECT_TRUE(file.find("chunks")->members().empty());
  EXPECT_EQ(file.find("path")->text(), "p");
  EXPECT_EQ(root.find("list")->items()[1].text(), "s");

  struct Scalar {
    const char* text;
    JsonKind kind;
  } scalars[] = {{"7", JsonKind::Integer}, {"1.5", JsonKind::Float}, {"1e400", JsonKind::NumberText},
                 {"true", JsonKind::Boolean}, {"null", JsonKind::Null}, {"{}", JsonKind::Object}};
  // Each kind of value under the hollow key still reports that same kind.
  for (const Scalar& scalar : scalars) {
    auto one = parseHollow(std::string(R"({"chunks":)") + scalar.text + "}");
    ASSERT_TRUE(one) << scalar.text;
    EXPECT_EQ(one->root().find("chunks")->kind(), scalar.kind) << scalar.text;
  }
  EXPECT_EQ(parseHollow(R"({"chunks":7})")->root().find("chunks")->integer(), 7);
  EXPECT_EQ(parseHollow(R"({"chunks":1e400})")->root().find("chunks")->text(), "");
  // A hollow root is not a member: nothing to hollow.
  EXPECT_EQ(parseHollow(R"(["chunks"])")->root().items()[0].text(), "chunks");
}

// Each value is placed under chunks three ways: at the top level, inside an array, and after an
// earlier chunks member. A plain parse and a hollow parse must agree on whether the text is JSON,
// so hollowing skips no check. The third form repeats the key and must fail in both.
TEST(JsonParse, HollowValuesPassAndFailAsAnyOther) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (std::string value : std::initializer_list<std::string>{
           "[]", "[1,[2,[3,{}]]]", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", R"("\u00e9\ud83d\ude00")",
           wide + "\"last\":0}", wide + "\"k9\":0}", "[1,]", "{\"a\":1,\"a\":2}", "{\"a\":1,\"\\u0061\":2}",
           "[\"\xff\"]", "[\"\xc0\xaf\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\u12\"]", "[\"\\x\"]",
           "[\"\x01\"]", "[01]", "[1.]", "[-]", "[tru]", "[nul]", "{\"a\" 1}", "{1:2}", "[1 2]", "[[[", "]", "",
           "[\"open", std::string(2000, '[') + std::string(2000, ']'), std::string(2000, '[') + std::string(1999, ']'),
       }) {
    for (std::string text : {R"({"chunks":)" + value + "}", R"({"a":[{"chunks":)" + value + "}]}",
                             R"({"chunks":[],"chunks":)" + value + "}"}) {
      Result<std::optional<JsonDocument>> whole = parseJson(text);
      ASSERT_TRUE(whole.ok()) << text;
      std::optional<JsonDocument> hollow = parseHollow(text);
      EXPECT_EQ(whole->has_value(), hollow.has_value()) << text;
    }
  }
}

// Twenty thousand objects sit under chunks, and the hollow arena must be under a twentieth of the
// full one, so hollow contents are not stored.
TEST(JsonParse, HollowValuesTakeNoTreeMemory) {
  std::string text = R"({"files":[],"chunks":[)";
  for (int i = 0; i < 20000; ++i) {
    text += (i == 0 ? "" : ",") + std::string(R"({"id":)") + std::to_string(i) + R"(,"raw_sha256":")" +
            std::string(64, 'a') + "\"}";
  }
  text += "]}";
  auto whole = parse(text);
  auto hollow = parseHollow(text);
  ASSERT_TRUE(whole && hollow);
  EXPECT_LT(hollow->arenaBytes() * 20, whole->arenaBytes());
}

// Memory from a fixed allowance; `largest` is the largest block asked for.
struct Allowance {
  // Bytes that can still be granted; lowered on each grant and raised on each release.
  size_t left;
  size_t largest = 0;
};

// Builds a BlockSource whose allocate and release hooks charge the allowance, adding a reallocate
// hook when asked.
BlockSource allowanceSource(Allowance& allowance, bool reallocates) {
  BlockSource source{&allowance,
                     [](void* context, size_t bytes) -> void* {
                       auto* a = static_cast<Allowance*>(context);
                       a->largest = std::max(a->largest, bytes);
                       // A request larger than what is left is refused with nullptr, which the
                       // parser must turn into OutOfMemory.
                       if (bytes > a->left) return nullptr;
                       a->left -= bytes;
                       return std::malloc(bytes);
                     },
                     [](void* context, void* block, size_t bytes) {
                       static_cast<Allowance*>(context)->left += bytes;
                       std::free(block);
                     }};
  if (reallocates) {
    source.reallocate = [](void* context, void* block, size_t bytes, size_t newBytes) -> void* {
      auto* a = static_cast<Allowance*>(context);
      // Only the growth, newBytes - bytes, is charged, and only after realloc succeeds, so a
      // failed move leaves the allowance unchanged.
      if (newBytes - bytes > a->left) return nullptr;
      void* moved = std::realloc(block, newBytes);
      if (moved != nullptr) a->left -= newBytes - bytes;
      return moved;
    };
  }
  return source;
}

// A hundred thousand elements cannot fit in 20000 bytes, so parsing fails with OutOfMemory. Both
// with and without reallocate, left returning to 20000 shows every block taken was given back.
TEST(JsonParse, RefusedMemoryIsAnError) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += "1,";
  text += "1]";
  for (bool reallocates : {false, true}) {
    Allowance allowance{20000};
    Result<std::optional<JsonDocument>> parsed = parseJson(text, allowanceSource(allowance, reallocates));
    EXPECT_EQ(parsed.error(), ErrorCode::OutOfMemory) << reallocates;
    EXPECT_EQ(allowance.left, 20000u) << reallocates;
  }
}

// With expectedTreeBytes at 4 << 20 (4194304), some single request reaches that size even for a
// two-element array, and arenaBytes counts it.
TEST(JsonParse, ExpectedTreeBytesAreTakenInOneBlock) {
  const std::string text = "[" + std::string(R"("abc",)") + R"("def"])";
  for (bool reallocates : {false, true}) {
    Allowance allowance{8 << 20};
    JsonReadOptions options;
    options.expectedTreeBytes = 4 << 20;
    Result<std::optional<JsonDocument>> parsed = parseJson(text, allowanceSource(allowance, reallocates), options);
    ASSERT_TRUE(parsed.ok() && *parsed);
    EXPECT_EQ((*parsed)->root().items()[1].text(), "def");
    EXPECT_GE(allowance.largest, size_t{4} << 20);
    EXPECT_GE((*parsed)->arenaBytes(), uint64_t{4} << 20);
  }
}

}  // namespace
}  // namespace vex
