/*
 * Tests the JSON readers and writers, mostly as tables of input text against the exact output or
 * error sentence. The tests go from plain parsing and its syntax faults, through string scanning
 * and repeated keys, to records read from text or from a parsed value, and end with the message
 * and dump helpers. parse_outcome and read_outcome fold success and failure into one string, so a
 * single comparison covers both. Where two readers should agree, as with Envelope and
 * EnvelopeView, one is checked against the other instead of against a table. Error wording and
 * column numbers are pinned exactly in the tables, so a change to either shows up here.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/records.hpp"
#include "json_internal.hpp"

namespace hl {
namespace {

struct Case {
  std::string_view text;
  std::string_view want;  // the compact form read back, or the error text
};

// A successful parse is dumped without indentation, so a case also pins how numbers and escapes
// are written back: 1.5e3 returns as 1500.0, and an escaped slash returns bare.
std::string parse_outcome(std::string_view text) {
  auto r = parse_json(text);
  return r ? r->dump() : r.error();
}

// The record is written out again instead of being compared field by field, so keys that name no
// field vanish from the result and the rest appear in the writer's order.
template <class R>
std::string read_outcome(std::string_view text) {
  auto r = read_record<R>(text);
  return r ? write_compact(*r) : r.error();
}

TEST(ParseJson, AcceptsWellFormedValues) {
  // The number rows mark the edges. -0 becomes a float because an integer could not hold its sign,
  // the largest unsigned and smallest signed 64-bit integers stay exact, and exponents far too
  // small round to zero without an error, where the table of faults below refuses 1e400.
  const std::vector<Case> cases = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0.0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5e3", "1500.0"},
      {"1E-2", "0.01"},
      {"0e99999999999", "0.0"},
      {"1e-99999999999", "0.0"},
      {"-1e-400", "-0.0"},
      {R"("a\"\\\/\b\f\n\r\t")", R"("a\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"b":1,"a":[1,{"c":null}]})", R"({"b":1,"a":[1,{"c":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.want) << c.text;
}

// Syntax faults, each with the position at which reading stopped.
TEST(ParseJson, RefusesMalformedText) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{},", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.8e308 ", "number out of range at line 1 column 8"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.want) << c.text;
}

// Objects of many keys: every key is checked against all seen before, in
// whatever order, and the members keep the order they were read in.
// Strings are scanned many bytes at a time: a byte that ends the plain run
// is found wherever it falls in the string, at every place of a block.
TEST(ParseJson, StringsReadTheSameWhereverTheirSpecialByteFalls) {
  struct Special {
    std::string_view bytes;      // put into a run of 'a's
    std::string_view read_as;    // what the string then holds, or
    std::string_view error;      // the start of the error
  };
  // The first three must read and the last three must fail. Between them they cover both kinds of
  // escape, a valid two-byte character, the lowest and highest control values tried, and a byte
  // that UTF-8 never contains.
  const Special specials[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x01", "", "control character"},
      {"\x1f", "", "control character"},
      {"\xff", "", "invalid unicode code point"},
  };
  for (const auto& sp : specials) {
    // Past 128 bytes: the longest vector step is 64.
    for (std::size_t at = 0; at < 150; ++at) {
      // The run always has 149 letters in total, so only the place of the special bytes changes:
      // at 0 they open the string, at 149 they close it.
      const std::string before(at, 'a'), after(149 - at, 'a');
      const std::string text = "\"" + before + std::string(sp.bytes) + after + "\"";
      auto r = parse_json(text);
      SCOPED_TRACE(text);
      // An empty error marks a row that must read. For the others only the start of the message is
      // compared, because the column moves with the position.
      if (sp.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->get<std::string>(), before + std::string(sp.read_as) + after);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(sp.error)) << r.error();
      }
    }
  }
}

// The run that goes into a JSON string as it is ends at the first special
// byte, wherever it falls among the wide steps, the eight-byte ones and the
// tail.
TEST(JsonPlainPrefix, EndsAtTheFirstSpecialByteAndTellsOfNonAscii) {
  // Sixteen bytes come first, then the wide steps: from byte 16 to 80, 144, ...,
  // four of them at a time (from byte 16 to 272, 528, ...) where the processor
  // has the byte look-up.
  for (const std::size_t length : {0, 5, 15, 17, 64, 65, 80, 81, 200, 272, 273, 600}) {
    for (const std::size_t at : {0, 3, 8, 16, 63, 64, 70, 79, 80, 143, 144, 199, 271, 272, 336, 527, 528, 599}) {
      // Positions outside the text are skipped. The pair 0 and 0 is let through so that the empty
      // string is tested once.
      if (at >= length && !(at == 0 && length == 0)) continue;
      for (const char special : {'"', '\\', '\n', '\x1f'}) {
        SCOPED_TRACE(std::to_string(length) + " bytes, special at " + std::to_string(at));
        std::string text(length, 'a');
        // Starting from true shows that the call itself clears the flag; a function that only ever
        // set it would fail the check below.
        bool high = true;
        EXPECT_EQ(json_plain_prefix(text, high), length);
        EXPECT_FALSE(high);
        // An empty text has no byte to replace, so the writes to text[at] below must not be
        // reached.
        if (length == 0) continue;
        text[at] = special;
        EXPECT_EQ(json_plain_prefix(text, high), at);
        EXPECT_FALSE(high);
        // Only the bytes before the end tell: one past ASCII just after it does not.
        if (at + 1 < length) {
          // A wide step may load this byte together with the special one, yet it lies beyond the
          // end and must not set the flag. The line that puts the letter back keeps the next check
          // separate.
          text[at + 1] = '\xc3';
          EXPECT_EQ(json_plain_prefix(text, high), at);
          EXPECT_FALSE(high);
          text[at + 1] = 'a';
        }
        // The mirror case: a non-ASCII byte just before the end belongs to the prefix, so the flag
        // must be set while the length stays the same.
        if (at > 0) {
          text[at - 1] = '\xc3';
          EXPECT_EQ(json_plain_prefix(text, high), at);
          EXPECT_TRUE(high);
          text[at - 1] = 'a';
        }
        // Overwriting the special byte itself leaves nothing to stop at, so the prefix is the
        // whole text and the flag comes from this one byte.
        text[at] = '\xc3';
        EXPECT_EQ(json_plain_prefix(text, high), length);
        EXPECT_TRUE(high);
      }
      // Bytes that are no end, among them those above ASCII whose low seven
      // bits are a quote, a backslash or a control character.
      if (at >= length) continue;
      // 0xa2, 0xdc and 0x8a become a quote, a backslash and a newline once the top bit is dropped,
      // so a look-up that ignored that bit would stop too early. 0x7f and the space are the plain
      // ASCII neighbours.
      for (const char other : {'\x7f', ' ', '\x80', '\x8a', '\x9f', '\xa2', '\xdc', '\xff'}) {
        SCOPED_TRACE(std::to_string(length) + " bytes, byte " + std::to_string(static_cast<unsigned char>(other)) +
                     " at " + std::to_string(at));
        std::string text(length, 'a');
        text[at] = other;
        // Here the flag starts false, the opposite of the loop above, so a true result must have
        // been written by the call.
        bool high = false;
        EXPECT_EQ(json_plain_prefix(text, high), length);
        EXPECT_EQ(high, static_cast<unsigned char>(other) >= 0x80);
      }
    }
  }
}

TEST(ParseJson, ManyKeysKeepOrderAndRefuseRepeats) {
  // Multiplying by the prime 7919 modulo n visits each number below n once, since none of the
  // sizes used is a multiple of it. The keys are therefore distinct but out of order: for n = 3
  // they run k0, k2, k1. A given repeat is appended as one more member at the end.
  auto object = [](std::size_t n, std::optional<std::size_t> repeat) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string((i * 7919) % n) + "\":" + std::to_string(i);
    if (repeat) s += ",\"k" + std::to_string(*repeat) + "\":0";
    return s + "}";
  };
  // 16 and 17 lie on either side of the point where KeySet leaves linear search for its slot
  // table. The first table has 128 slots and is rebuilt at the 65th key, so 100 covers one growth
  // and 5000 several.
  for (std::size_t n : {3u, 16u, 17u, 100u, 5000u}) {
    SCOPED_TRACE(n);
    auto v = parse_json(object(n, std::nullopt));
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), n);
    std::size_t i = 0;
    // Keys are compared in the order they were generated, so a container that sorted its members
    // would fail. The counter moves on in the second comparison, after both have used it.
    for (const auto& [key, value] : v->items()) {
      EXPECT_EQ(key, "k" + std::to_string((i * 7919) % n));
      EXPECT_EQ(value, i++);
    }
    // The repeated numbers are 0, the middle one and the last. As keys are generated out of order,
    // these do not simply stand for the first, middle and last members read.
    for (std::size_t repeat : {std::size_t{0}, n / 2, n - 1}) {
      const std::string text = object(n, repeat);
      // The text ends in a quote, a colon, 0 and a brace, so the closing quote of the repeated key
      // is three columns before the last one.
      EXPECT_EQ(parse_outcome(text), "duplicate field `k" + std::to_string(repeat) + "` at line 1 column " +
                                         std::to_string(text.size() - 3));
    }
  }
}

// A body of any JSON value (not a record): a key given twice keeps its last
// value, in the place of its first, at every depth and however many keys the
// object has; the syntax and its errors are the strict reader's.
TEST(ParseJsonValue, TheLastOfARepeatedKeyStands) {
  // The rows cover a repeat at the top, one with another key in between, repeats nested in objects
  // and arrays, and a repeat inside a top-level array. In the second row a keeps its first place
  // although its value came last.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":null})", R"({"a":null,"b":2})"},
      {R"({"x":{"k":[1],"k":{"z":1,"z":2}},"x2":[{"q":1,"q":2}]})", R"({"x":{"k":{"z":2}},"x2":[{"q":2}]})"},
      {R"([1,{"a":"x","a":"y"}])", R"([1,{"a":"y"}])"},
  };
  for (const auto& [text, want] : rows) {
    auto v = parse_json_value(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->dump(), want) << text;
    EXPECT_FALSE(parse_json(text)) << text;  // the strict parse still refuses it
  }
  // 100 members share 40 keys, enough to go past the linear search of 16. The last member to write
  // k0 is number 80 and the last to write k39 is number 79, which are the values checked below.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Overwrites the comma left after the last member, which closes the object without a trailing
  // comma.
  many.back() = '}';
  auto v = parse_json_value(many);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 40u);
  EXPECT_EQ((*v)["k0"], 80);
  EXPECT_EQ((*v)["k39"], 79);
  EXPECT_EQ(v->begin().key(), "k0");
  // A repeated key is no fault here, but its missing value still is: the brace at column 12 stands
  // where a value has to start.
  auto bad = parse_json_value(R"({"a":1,"a":})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "expected value at line 1 column 12");
}

// 127 open arrays are accepted and the 128th is refused at its own bracket, before any closing
// bracket is read. Both texts are balanced, so depth is the only possible fault.
TEST(ParseJson, LimitsNesting) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(parse_outcome(deep), "recursion limit exceeded at line 1 column 128");
}

// What a skipped value (a key that names no field) must still be.
TEST(ReadRecord, SkippedValuesMustBeWellFormed) {
  // The tail supplies the four fields, so the unknown key x before it is all that can go wrong. It
  // opens with a key, which is why each case ends in a comma.
  const std::string tail = R"("n":"a","c":"b","ts":1,"seq":2})";
  // Skipping is not the same as parsing. A lone surrogate escape and an out-of-range number pass,
  // because the value is not kept, and a comma before a closing bracket is reported as a missing
  // value or key instead of a trailing comma. Malformed literals, numbers, escapes and raw control
  // characters still fail.
  const std::vector<Case> cases = {
      {R"({"x":[1,{"y":[{}]}],"z":-1.5e-3,)", R"({"n":"a","c":"b","ts":1,"seq":2})"},
      {R"({"x":"\ud800",)", R"({"n":"a","c":"b","ts":1,"seq":2})"},
      {R"({"x":1e999,)", R"({"n":"a","c":"b","ts":1,"seq":2})"},  // not range-checked
      {R"({"x":[1,],)", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},)", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2],)", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1},)", "expected `:` at line 1 column 11"},
      {R"({"x":tru,)", "expected ident at line 1 column 9"},
      {R"({"x":01,)", "invalid number at line 1 column 7"},
      {R"({"x":1.,)", "invalid number at line 1 column 8"},
      {R"({"x":"\q",)", "invalid escape at line 1 column 8"},
      {"{\"x\":\"a\x01\",", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(c.text) + tail;
    EXPECT_EQ(read_outcome<Envelope>(text), c.want) << text;
  }
  // These two stop inside the skipped value itself, so they are written out in full: the tail
  // would have supplied more input.
  EXPECT_EQ(read_outcome<Envelope>(R"({"x":[1,2)"), "EOF while parsing a list at line 1 column 9");
  EXPECT_EQ(read_outcome<Envelope>(R"({"x":{"a":1)"), "EOF while parsing an object at line 1 column 11");
}

// Every cut of a valid text fails with an end-of-input fault (a skipped number
// cut after its "." or "e" is an invalid number); every one-byte
// change either reads or fails with a message, never anything worse.
TEST(ReadRecord, TruncatedAndMutatedTexts) {
  // The text mixes an escape, nested objects, booleans, an integer and an unknown key with a
  // fraction, an exponent and a null, so cuts and changes land in many parser states. It holds no
  // newline, which the position checks below rely on.
  const std::string text =
      "{\"pc_uuid\":\"u\\u00e9\",\"pc_device_name\":\"PC\",\"settings\":{\"minimize_to_tray\":true,"
      "\"auto_start\":false,\"auto_sync_clipboard\":true,\"x\":[1.5e3,null,{\"y\":\"z\"}]},"
      "\"server_port\":5000}";
  // Checked first, because the loops below prove nothing unless the untouched text reads.
  ASSERT_TRUE(read_record<AppConfig>(text));
  // The cut stops one short of the full size, so at least the closing brace is missing each time
  // and success would be wrong.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto r = read_record<AppConfig>(std::string_view(text).substr(0, cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().starts_with("EOF while parsing") ||
                r.error().starts_with("invalid number"))
        << cut << ": " << r.error();
  }
  const std::string_view replacements = "\"\\{}[]:,0-.eE tnfx\x01\xff";
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char c : replacements) {
      std::string changed = text;
      changed[i] = c;
      auto r = read_record<AppConfig>(changed);
      // Some changes leave the text valid, for example a letter replaced inside a string, so
      // success is accepted and only a failure is examined, for its position.
      if (!r) {
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << changed;
      }
      auto v = parse_json(changed);
      if (!v) {
        EXPECT_NE(v.error().find(" at line 1 column "), std::string::npos) << changed;
      }
    }
  }
}

// Every supported field type, read and written through one record.
struct Inner {
  // One byte wide, so the range check can be tried just outside its limits: 128 and -129 are
  // refused below, while -128 is read.
  std::int8_t small = 0;
};
// Boost.Describe sees only the members listed here, so a field added to the struct must be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(Inner, (), (small))

struct AllTypes {
  double ratio = 0;
  std::vector<std::string> names;
  std::optional<Inner> inner;
  // nlohmann::json sorts its keys and ordered_json keeps them as inserted. The first case below
  // gives both fields b before a, and only this one comes back with a first.
  nlohmann::json any;
  nlohmann::ordered_json ordered;
  std::filesystem::path where;
  std::vector<Inner> list;
};
// The order matters as well as the names: the array form of a record is read by position, so the
// second case below fits only this order.
BOOST_DESCRIBE_STRUCT(AllTypes, (), (ratio, names, inner, any, ordered, where, list))

TEST(ReadRecord, FieldTypes) {
  // Faults inside nested records carry the position in the whole text. A missing field is known
  // only at the closing brace, so the empty inner object fails at column 11, while a repeated
  // field fails at its second key, even when that key is spelled with an escape.
  const std::vector<Case> cases = {
      {R"({"ratio":85,"names":[],"inner":null,"any":{"b":1,"a":[true]},"ordered":{"b":1,"a":2},"where":"/x","list":[]})",
       R"({"ratio":85.0,"names":[],"inner":null,"any":{"a":[true],"b":1},"ordered":{"b":1,"a":2},"where":"/x","list":[]})"},
      {R"([1.5,["a","b"],{"small":-128},null,null,"",[[1],{"small":2}]])",
       R"({"ratio":1.5,"names":["a","b"],"inner":{"small":-128},"any":null,"ordered":null,"where":"","list":[{"small":1},{"small":2}]})"},
      {R"({"ratio":"1"})", R"(invalid type: string "1", expected f64 at line 1 column 12)"},
      {R"({"names":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 12)"},
      {R"({"names":[1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"inner":{"small":128}})", "invalid value: integer `128`, expected i8 at line 1 column 21"},
      {R"({"inner":{"small":-129}})", "invalid value: integer `-129`, expected i8 at line 1 column 22"},
      {R"({"inner":{"small":1,"small":2}})", "duplicate field `small` at line 1 column 27"},
      // keys in any order, and a key spelled with an escape, name their fields
      {R"({"list":[],"where":"/x","ordered":1,"any":1,"inner":{"sm\u0061ll":3},"names":[],"ratio":85})",
       R"({"ratio":85.0,"names":[],"inner":{"small":3},"any":1,"ordered":1,"where":"/x","list":[]})"},
      {R"({"inner":{"small":1,"sm\u0061ll":2}})", "duplicate field `small` at line 1 column 32"},
      {R"({"inner":{}})", "missing field `small` at line 1 column 11"},
      {R"({"inner":7})", "invalid type: integer `7`, expected struct Inner at line 1 column 10"},
      {R"({"any":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 17"},
      {R"({"where":5})", "invalid type: integer `5`, expected path string at line 1 column 10"},
      {R"({"list":[{"small":1},[]]})", "invalid length 0, expected struct Inner with 1 element at line 1 column 23"},
      {R"({"ratio":1,"names":[],"inner":null,"any":1,"ordered":1,"where":"w"})", "missing field `list` at line 1 column 67"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<AllTypes>(c.text), c.want) << c.text;
}

TEST(ReadRecordValue, SameTextsWithoutPosition) {
  using J = nlohmann::ordered_json;
  // The input is built in memory instead of parsed, so no text exists to give a position, and the
  // expected errors end after the sentence.
  struct ValueCase {
    J value;
    std::string_view want;
  };
  // The integer rows test the limits by stored type: 5.0 is refused although it is whole, -1 does
  // not fit u64, and 9223372036854775808 is one above the largest i64. An array must have exactly
  // four elements, with a different sentence for too few and too many.
  const std::vector<ValueCase> cases = {
      {J{{"n", "a"}, {"c", "b"}, {"ts", -5}, {"seq", 2}}, R"({"n":"a","c":"b","ts":-5,"seq":2})"},
      {J{{"x", {1, 2}}, {"seq", 2u}, {"ts", 1}, {"c", "b"}, {"n", "a"}},
       R"({"n":"a","c":"b","ts":1,"seq":2})"},
      {J::array({"a", "b", 1, 2}), R"({"n":"a","c":"b","ts":1,"seq":2})"},
      {J::array({"a", "b", 1}), "invalid length 3, expected struct Envelope with 4 elements"},
      {J::array({"a", "b", 1, 2, 3}), "invalid length 5, expected fewer elements in array"},
      {J{{"n", "a"}, {"c", "b"}, {"ts", 1}}, "missing field `seq`"},
      {J{{"n", 5}, {"c", "b"}, {"ts", 1}, {"seq", 2}}, "invalid type: integer `5`, expected a string"},
      {J{{"n", "a"}, {"c", "b"}, {"ts", 5.0}, {"seq", 2}},
       "invalid type: floating point `5.0`, expected i64"},
      {J{{"n", "a"}, {"c", "b"}, {"ts", 1}, {"seq", -1}}, "invalid value: integer `-1`, expected u64"},
      {J{{"n", "a"}, {"c", "b"}, {"ts", 9223372036854775808u}, {"seq", 1}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {J{{"n", nullptr}, {"c", "b"}, {"ts", 1}, {"seq", 1}}, "invalid type: null, expected a string"},
      // Keys are visited in byte order: c's fault is found before n's.
      {J{{"n", 1}, {"c", true}, {"ts", 1}, {"seq", 1}},
       "invalid type: boolean `true`, expected a string"},
      {J("x\"y"), R"(invalid type: string "x\"y", expected struct Envelope)"},
      {J(nullptr), "invalid type: null, expected struct Envelope"},
      {J::array(), "invalid length 0, expected struct Envelope with 4 elements"},
  };
  // Each outcome is folded into one string as in read_outcome, which cannot be used here because
  // it takes text.
  for (const auto& c : cases) {
    auto r = read_record_value<Envelope>(c.value);
    EXPECT_EQ(r ? write_compact(*r) : r.error(), c.want) << c.value.dump();
  }
}

// An envelope read in place reads as the owning record does, text for text,
// and views the text itself wherever its string needed no unescaping.
TEST(ReadRecord, EnvelopeViewReadsAsEnvelope) {
  // A single escape between two runs of 100,000 letters makes the field long and impossible to
  // view in place, so the unescaped copy is tested at a size well past any small-string buffer.
  const std::string long_c = std::string(100'000, 'Q') + "\\/" + std::string(100'000, 'Q');
  const std::string long_text = R"({"n":"AAAA","c":")" + long_c + R"(","ts":1,"seq":2})";
  const std::vector<std::string_view> texts = {
      R"({"n":"AAAA","c":"QUJD","ts":1,"seq":2})",
      R"( ["AAAA","",-1,2] )",
      R"({"c":"a\/b","n":"","ts":1,"seq":2,"x":"y"})",
      R"({"n":"AAAA","c":"QU\u004aD","ts":1,"seq":2})",
      long_text,
      R"({"n":"AAAA","c":"QUJD","ts":1})",
      R"({"n":"AAAA","c":"QUJD","c":"x","ts":1,"seq":2})",
      R"({"n":"AAAA","c":5,"ts":1,"seq":2})",
      "{\"n\":\"AAAA\",\"c\":\"QU\x01JD\",\"ts\":1,\"seq\":2}",
      "{\"n\":\"AAAA\",\"c\":\"QU\xffJD\",\"ts\":1,\"seq\":2}",
      R"({"n":"AAAA","c":"QU\qJD","ts":1,"seq":2})",
      R"({"n":"AAAA","c":"QUJD)",
      R"({"n":"AAAA","c":"QUJD","ts":1,"seq":2} x)",
      "7",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    // The owning record sets the standard: for texts that fail, the view must give the same
    // sentence and column, so no expected errors are listed in the table.
    const auto owned = read_record<Envelope>(text);
    const auto view = read_record<EnvelopeView>(text);
    ASSERT_EQ(view.has_value(), owned.has_value());
    if (!owned) {
      EXPECT_EQ(view.error(), owned.error());
      continue;
    }
    // These compare contents only and would pass for a copy too; the pointer check below tells the
    // two apart.
    EXPECT_EQ(view->n.view(), owned->n);
    EXPECT_EQ(view->c.view(), owned->c);
    EXPECT_EQ(view->ts, owned->ts);
    EXPECT_EQ(view->seq, owned->seq);
    const std::string_view c = view->c.view();
    // An empty string counts as inside too, which the second text relies on: its view must still
    // point into the text, not at some other address.
    const bool inside = c.data() >= text.data() && c.data() + c.size() <= text.data() + text.size();
    // A search of the whole text is enough, because in the texts that read successfully a
    // backslash appears only within the string being checked.
    EXPECT_EQ(inside, text.find('\\') == std::string_view::npos);
    // From a parsed value the strings are the record's own.
    const auto from_value = read_record_value<EnvelopeView>(*parse_json(text));
    ASSERT_TRUE(from_value) << from_value.error();
    // The parsed value was a temporary and is already destroyed, so this comparison holds only if
    // the record does not point into it.
    EXPECT_EQ(from_value->c.view(), owned->c);
  }
}

// A long base64 string read from text has its bytes decoded as it is read,
// when it is canonical base64 without escapes; they go to the first taker, of
// the record or a copy of it. Read from a parsed value, it is a string alone.
TEST(ReadRecord, LongBase64DecodedWhileRead) {
  // 3,075 is a multiple of three, so its base64 is 4,100 symbols without padding. The shorter
  // inputs below are prefixes of the same bytes.
  Bytes bytes(3'075);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
  auto b64 = [&](std::size_t n) { return base64_encode(ByteView(bytes.data(), n)); };
  const std::string c = b64(3'075);  // 4,100 symbols: past the 4,096 tried first
  // Replaces one symbol in a copy of c with the given text, so a longer replacement also changes
  // the length.
  auto at = [&](std::size_t i, std::string_view what) { return std::string(c).replace(i, 1, what); };
  struct Case {
    std::string name, c;
    bool decoded;
  } cases[] = {
      {"long", c, true},
      {"long, padded", b64(3'074), true},
      {"just the symbols tried first", b64(3'072), true},
      {"a group short of them", b64(3'069), false},
      {"escape after them", at(4'098, "\\u0041"), false},
      {"escape among them", at(10, "\\/"), false},
      {"padding inside", at(4'098, "=="), false},
      {"not a multiple of four", c + "A", false},
      {"no base64 after them", at(4'098, "!"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string text = R"({"n":"AAAA","c":")" + k.c + R"(","ts":1,"seq":2})";
    const auto view = read_record<EnvelopeView>(text);
    // Every row reads as a record, including those that are not base64: a failed decode costs only
    // the bytes, never the string.
    ASSERT_TRUE(view) << view.error();
    const EnvelopeView copy = *view;
    // The bytes are taken through the copy first. The original must then have none left, which
    // shows that the two share one result instead of each holding its own.
    const auto taken = copy.c.take_bytes();
    ASSERT_EQ(taken.has_value(), k.decoded);
    if (taken) {
      // The reference comes from decoding the field's string separately, so bytes and string are
      // also shown to agree.
      const auto want = base64_decode(view->c.view());
      ASSERT_TRUE(want);
      EXPECT_TRUE(std::ranges::equal(as_bytes(*taken), *want));
    }
    EXPECT_FALSE(view->c.take_bytes());
    const auto from_value = read_record_value<EnvelopeView>(*parse_json(text));
    ASSERT_TRUE(from_value);
    // The string is the same, but this route offers no decoded bytes, so a caller has to be ready
    // to decode for itself.
    EXPECT_FALSE(from_value->c.take_bytes());
  }
}

// Reading a text and reading its parsed value agree on every text that parses:
// both succeed with the same record, or both fail with the same kind of fault.
TEST(ReadRecordValue, AgreesWithTextReader) {
  const std::string seed =
      R"({"type":null,"content_type":"text","text":"h\u00e9","html":"<b>","image_base64":null,)"
      R"("timestamp":-5,"source":"phone","extra":[1,{"a":2}]})";
  // A fixed starting value makes the same 4,000 texts on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  const std::string_view alphabet = "\"\\{}[]:,0123456789-.eEtrufalsn x";
  int agreed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    // Changes one to three characters. The draws are shifted right by eight because the low bits
    // of such a generator repeat with short periods.
    for (int k = next() % 3 + 1; k > 0; --k)
      text[(next() >> 8) % text.size()] = alphabet[(next() >> 8) % alphabet.size()];
    auto value = parse_json(text);
    // Texts that no longer parse have no value to read from, so there is nothing to compare.
    if (!value) continue;
    auto from_text = read_record<ClipboardPayload>(text);
    auto from_value = read_record_value<ClipboardPayload>(*value);
    // Both readers must reach the same verdict; only then does it make sense to compare records or
    // errors.
    ASSERT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text) {
      EXPECT_EQ(write_compact(*from_text), write_compact(*from_value)) << text;
    } else {
      // Only the first seven letters are compared, such as "invalid" or "missing". The text reader
      // adds a position, and where a text has several faults the value reader may meet another one
      // first, since it visits keys in byte order.
      auto kind = [](const std::string& e) { return e.substr(0, e.find(':')); };
      EXPECT_EQ(kind(from_text.error()).substr(0, 7), kind(from_value.error()).substr(0, 7))
          << text << "\n" << from_text.error() << "\n" << from_value.error();
    }
    ++agreed;
  }
  // Guards against a test that passes because nearly every changed text was thrown out before the
  // comparison.
  EXPECT_GT(agreed, 100);
}

TEST(FoundValue, NamesWhatWasMet) {
  using namespace json_detail;
  // The float rows sit at the switches of float_text: 1e15 is written in full and 1e16 with an
  // exponent, 0.0001 as a decimal and 1e-7 with an exponent. The second string row passes its
  // length because it contains a NUL byte. An accented letter stays raw when it is one code point,
  // but a separate combining accent is escaped.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {found_float(5.0), "floating point `5.0`"},
      {found_float(59.94), "floating point `59.94`"},
      {found_float(-0.0), "floating point `-0.0`"},
      {found_float(1200.0), "floating point `1200.0`"},
      {found_float(1e16), "floating point `1e16`"},
      {found_float(1e15), "floating point `1000000000000000.0`"},
      {found_float(1.5e300), "floating point `1.5e300`"},
      {found_float(0.0001), "floating point `0.0001`"},
      {found_float(1e-7), "floating point `1e-7`"},
      {found_float(1.25e-9), "floating point `1.25e-9`"},
      {found_string("a\"b\\c\n\t\r"), R"(string "a\"b\\c\n\t\r")"},
      {found_string(std::string("\x01\x00\x7f", 3)), R"(string "\u{1}\0\u{7f}")"},
      {found_string("h\xc3\xa9/"), "string \"h\xc3\xa9/\""},
      {found_string("e\xcc\x81\xe2\x80\x8b"), R"(string "e\u{301}\u{200b}")"},
      {found_bool(false), "boolean `false`"},
      {found_signed(-1), "integer `-1`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Write, CompactAndPrettyForms) {
  using J = nlohmann::ordered_json;
  // The string combines a quote and a control character, which have to be escaped, with a two-byte
  // letter and a slash, which have to come out unchanged.
  J v = J{{"b", 85.0}, {"a", J::array({1, -2})}, {"e", J::object()}, {"s", "q\"\x01\xc3\xa9/"}};
  // A negative indent selects the one-line form, while 2 puts each member and element on its own
  // line; the empty object stays {} in both.
  EXPECT_EQ(json_detail::dump(v, -1), "{\"b\":85.0,\"a\":[1,-2],\"e\":{},\"s\":\"q\\\"\\u0001\xc3\xa9/\"}");
  EXPECT_EQ(json_detail::dump(v, 2),
            "{\n  \"b\": 85.0,\n  \"a\": [\n    1,\n    -2\n  ],\n  \"e\": {},\n  \"s\": "
            "\"q\\\"\\u0001\xc3\xa9/\"\n}");
  // A generic reply object keeps its keys in byte order.
  nlohmann::json reply = {{"status", "ok"}, {"Zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(reply.dump(), R"({"Zeta":1,"alpha":2,"status":"ok"})");
}

TEST(Utf8, Validates) {
  // One character of each encoded length, from one byte to four.
  EXPECT_TRUE(json_detail::utf8_valid("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // In order: a stray continuation byte, a sequence cut short, overlong forms in two and three
  // bytes, the surrogate U+DFFF, a value just above U+10FFFF, and a five-byte form.
  for (std::string_view bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xbf\xbf",
                               "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"})
    EXPECT_FALSE(json_detail::utf8_valid(bad)) << bad.size();
}

}  // namespace
}  // namespace hl
