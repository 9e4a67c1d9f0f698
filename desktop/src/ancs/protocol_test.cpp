/*
 * Checks the ANCS wire format in both directions: the bytes written for each kind of request, and
 * what is read back from notification packets and attribute replies. The larger tests walk tables
 * of cases, with small helpers turning literals into bytes. notif_reply() builds one complete
 * reply, which the matching test feeds in whole or altered and the prefix test cuts at every
 * length. A parser result is either complete or empty, so the tables pair each input with one of
 * the two.
 */
#include "ancs/protocol.hpp"

#include <gtest/gtest.h>

namespace hl::ancs {
namespace {

// Takes int so that character literals and values such as 0xFF can stand in one braced list
// without a cast on each.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ControlPoint, EncodesEveryRequestExactly) {
  struct Case {
    AncsRequest request;
    Bytes expected;
  };
  // In the first row the uid 0x04030201 goes out low byte first, as 01 02 03 04. The attribute ids
  // follow, and 1, 2 and 3 each carry a two-byte limit: 80 00 is 128 and 00 02 is 512. An app
  // request closes its text with a zero byte before attribute id 0, so an empty text still gives
  // 01 00 00.
  const Case cases[] = {
      {NotifAttrs{0x04030201},
       bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x80, 0x00, 0x02, 0x80, 0x00, 0x03, 0x00, 0x02, 0x05, 0x06,
              0x07})},
      {NotifAttrs{0}, bytes({0x00, 0, 0, 0, 0, 0x00, 0x01, 0x80, 0x00, 0x02, 0x80, 0x00, 0x03, 0x00, 0x02, 0x05,
                             0x06, 0x07})},
      {AppAttrs{"com.x"}, bytes({0x01, 'c', 'o', 'm', '.', 'x', 0x00, 0x00})},
      {AppAttrs{""}, bytes({0x01, 0x00, 0x00})},
      {Action{0xFFFFFFFF, kActionNegative}, bytes({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {Action{7, kActionPositive}, bytes({0x02, 0x07, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_control_point(c.request), c.expected) << debug_form(c.request);
}

TEST(ControlPoint, DebugForms) {
  EXPECT_EQ(debug_form(NotifAttrs{42}), "NotifAttrs(42)");
  // The quote, the backslash and the newline must each come out as a two-character escape, which
  // keeps the form on one line.
  EXPECT_EQ(debug_form(AppAttrs{"com.a\"b\\c\n"}), "AppAttrs(\"com.a\\\"b\\\\c\\n\")");
  EXPECT_EQ(debug_form(Action{3, 1}), "Action(3, 1)");
}

TEST(NotificationSource, ReadsTheFirstEightBytes) {
  struct Case {
    Bytes packet;
    std::optional<NotificationSourcePacket> expected;
  };
  // Seven bytes are one short of a packet and give nothing, while a ninth is passed over. The uid
  // bytes 10 20 30 40 read as 0x40302010. An event id of 7 comes through unchanged: the parser
  // doesn't judge the values.
  const Case cases[] = {
      {bytes({0, 1, 2, 3, 4, 5, 6}), std::nullopt},
      {bytes({}), std::nullopt},
      {bytes({0, 0x05, 4, 1, 0x10, 0x20, 0x30, 0x40}), NotificationSourcePacket{0, 5, 4, 1, 0x40302010}},
      {bytes({2, 0, 1, 9, 1, 0, 0, 0, 0xEE}), NotificationSourcePacket{2, 0, 1, 9, 1}},
      {bytes({7, 0, 0, 0, 1, 0, 0, 0}), NotificationSourcePacket{7, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto got = parse_notification_source(c.packet);
    // Ends the test on a mismatch, because the comparisons below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->event_id, c.expected->event_id);
    EXPECT_EQ(got->event_flags, c.expected->event_flags);
    EXPECT_EQ(got->category_id, c.expected->category_id);
    EXPECT_EQ(got->category_count, c.expected->category_count);
    EXPECT_EQ(got->uid, c.expected->uid);
  }
}

TEST(Attributes, ParsesTuplesOrReportsIncomplete) {
  struct Case {
    const char* what;
    Bytes data;
    std::size_t count;
    std::optional<AttributeMap> expected;
  };
  // A tuple is an id, a two-byte length and that many bytes of value. The count says how many
  // tuples must be whole: with 2 asked for and one present the result is none, not a map of one.
  const Case cases[] = {
      {"none asked", bytes({}), 0, AttributeMap{}},
      {"one", bytes({1, 2, 0, 'h', 'i'}), 1, AttributeMap{{1, "hi"}}},
      {"empty value", bytes({5, 0, 0}), 1, AttributeMap{{5, ""}}},
      {"header cut", bytes({1, 2}), 1, std::nullopt},
      {"value cut", bytes({1, 3, 0, 'a', 'b'}), 1, std::nullopt},
      {"second missing", bytes({1, 1, 0, 'a'}), 2, std::nullopt},
      {"repeated id keeps the later", bytes({1, 1, 0, 'a', 1, 1, 0, 'b'}), 2, AttributeMap{{1, "b"}}},
      {"trailing bytes ignored", bytes({1, 1, 0, 'a', 9, 9}), 1, AttributeMap{{1, "a"}}},
      {"invalid utf-8 repaired", bytes({3, 3, 0, 'x', 0xFF, 'y'}), 1, AttributeMap{{3, "x\xEF\xBF\xBDy"}}},
      {"length little-endian", [] {
         // The length bytes 00 01 mean 256. Read the other way round they would mean 1, and the
         // value would come out as a single z.
         Bytes b = {2, 0x00, 0x01};
         b.insert(b.end(), 256, 'z');
         return b;
       }(), 1, AttributeMap{{2, std::string(256, 'z')}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ancs_attributes(c.data, c.count), c.expected) << c.what;
}

// A whole Get Notification Attributes reply with all seven tuples.
Bytes notif_reply(std::uint32_t uid) {
  // The uid goes in lowest byte first: 0x01020304 gives 04 03 02 01 after the command byte.
  Bytes b = {0x00, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8),
             static_cast<std::uint8_t>(uid >> 16), static_cast<std::uint8_t>(uid >> 24)};
  auto tuple = [&](std::uint8_t id, std::string_view v) {
    b.push_back(id);
    b.push_back(static_cast<std::uint8_t>(v.size()));
    b.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    b.insert(b.end(), v.begin(), v.end());
  };
  // These are the ids a notification request asks for, so there is no 4. A 5-byte header, seven
  // 3-byte tuple headers and 49 bytes of text make 75 bytes.
  tuple(0, "com.apple.MobileSMS");
  tuple(1, "Anna");
  tuple(2, "");
  tuple(3, "Lunch?");
  tuple(5, "20240102T030405");
  tuple(6, "");
  tuple(7, "Clear");
  return b;
}

TEST(DataSource, MatchesTheReplyToTheRequestInFlight) {
  Bytes app_ok = bytes({0x01, 'c', 'o', 'm', '.', 'a', 0x00, 0x00, 0x04, 0x00, 'N', 'o', 't', 'e'});
  Bytes app_other = bytes({0x01, 'c', 'o', 'm', '.', 'b', 0x00, 0x00, 0x04, 0x00, 'N', 'o', 't', 'e'});
  Bytes app_cut = bytes({0x01, 'c', 'o', 'm', '.', 'a', 0x00, 0x00, 0x04, 0x00, 'N'});
  struct Case {
    const char* what;
    AncsRequest request;
    Bytes buffer;
    bool complete;
  };
  // An unfinished reply and one that belongs to another request give the same empty result. An
  // action has no reply at all, so even a well-formed buffer with its uid is turned down.
  const Case cases[] = {
      {"notification reply", NotifAttrs{9}, notif_reply(9), true},
      {"reply for another uid", NotifAttrs{9}, notif_reply(10), false},
      {"wrong command id", NotifAttrs{9}, [] { auto b = notif_reply(9); b[0] = 1; return b; }(), false},
      {"header only", NotifAttrs{9}, bytes({0, 9, 0, 0, 0}), false},
      {"four bytes", NotifAttrs{9}, bytes({0, 9, 0, 0}), false},
      {"app reply", AppAttrs{"com.a"}, app_ok, true},
      {"app reply for another app", AppAttrs{"com.a"}, app_other, false},
      {"app reply cut", AppAttrs{"com.a"}, app_cut, false},
      {"app reply, wrong command", AppAttrs{"com.a"}, [&] { auto b = app_ok; b[0] = 0; return b; }(), false},
      {"action gets no reply", Action{9, 1}, notif_reply(9), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_data_source_response(c.request, c.buffer).has_value(), c.complete) << c.what;

  auto attrs = parse_data_source_response(NotifAttrs{9}, notif_reply(9));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->at(0), "com.apple.MobileSMS");
  EXPECT_EQ(attrs->at(1), "Anna");
  EXPECT_EQ(attrs->at(5), "20240102T030405");
  EXPECT_EQ(parse_data_source_response(AppAttrs{"com.a"}, app_ok)->at(0), "Note");
}

TEST(DataSource, EveryPrefixShorterThanTheReplyIsIncomplete) {
  Bytes whole = notif_reply(0x01020304);
  // Runs through the lengths 0 to 74. Cuts between tuples count too: the first 67 bytes hold six
  // whole tuples and are still incomplete, since seven were asked for.
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(parse_data_source_response(NotifAttrs{0x01020304}, ByteView(whole).first(n))) << n;
  EXPECT_TRUE(parse_data_source_response(NotifAttrs{0x01020304}, whole));
}

TEST(AppNames, FallbackAndKnownNames) {
  // The fallback is the text after the last dot: the whole id when there is no dot, and nothing
  // when the dot comes last.
  EXPECT_EQ(fallback_app_name("com.example.notes"), "notes");
  EXPECT_EQ(fallback_app_name("notes"), "notes");
  EXPECT_EQ(fallback_app_name("com.example."), "");
  EXPECT_EQ(known_app_name("com.apple.MobileSMS"), "Messages");
  EXPECT_EQ(known_app_name("com.tallowmoorapps.harborlume.ios"), "Harborlume");
  EXPECT_EQ(known_app_name("com.apple.mobilesms"), std::nullopt);  // case-sensitive
}

TEST(Attributes, InvalidUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    Bytes in;
    std::string out;
  };
  // A sequence that starts well but is cut short becomes one replacement character, as E2 82 does.
  // Bytes that can't belong together count singly: ED may not be followed by A0, so ED A0 80 gives
  // three.
  const Case cases[] = {
      {text_bytes("plain"), "plain"},
      {text_bytes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x94"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x94"},
      {bytes({0x80}), R},
      {bytes({0xC0, 0xAF}), R + R},                // overlong
      {bytes({0xE2, 0x82}), R},                    // cut short at the end
      {bytes({0xE2, 0x82, 'a'}), R + "a"},         // cut short before ASCII
      {bytes({0xED, 0xA0, 0x80}), R + R + R},      // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), R + R + R + R},  // beyond U+10FFFF
      {bytes({0xF0, 0x9F, 0x94}), R},
  };
  for (const auto& c : cases) {
    // The high length byte is fixed at zero, so an input in this table must stay under 256 bytes.
    Bytes tuple{0x01, static_cast<std::uint8_t>(c.in.size()), 0x00};
    tuple.insert(tuple.end(), c.in.begin(), c.in.end());
    const auto attributes = parse_ancs_attributes(tuple, 1);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->at(1), c.out);
  }
}

}  // namespace
}  // namespace hl::ancs
