// The chatroom's pure rules: text rules, message records, the online count in
// room-information bodies, location replies and the choice of what to dial.
#include <gtest/gtest.h>

#include "im/NimChatroomClient.h"
#include "im/NimChatroomMessage.h"
#include "im/NimError.h"
#include "im/NimText.h"
#include "imservice/ImTestCodec.h"

namespace vesk::im {
namespace {

// A push body decoded as the link decodes it, with whether it asks for an acknowledgement.
NimChatroomMessage pushedMessage(NimProtocol::ByteView body, bool& ackRequested) {
  // The batch is local to this call, so the message is handed back by value. Exactly one body is
  // added, which is why index 0 is the record just decoded.
  NimChatroomMessageBatch batch;
  ackRequested = batch.add(body);
  return batch[0].message();
}

using imtest::bytesOf;
using imtest::encodeMap;
using imtest::Map;
using imtest::textOf;

// The test is on characters, not on a value: full-width and Arabic-Indic digits, a fraction sign
// and Chinese numerals pass, while blanks, a sign or a decimal point fail. Empty text and a byte
// that is not valid UTF-8 count as not numeric.
TEST(ChatroomText, NumericCharactersOfAnyScript) {
  const std::pair<std::string, bool> cases[] = {
      {"20240601", true}, {"１２３", true}, {"١٢٣", true}, {"½", true},   {"一二三", true}, {" 123", false},
      {"123 ", false},    {"12a", false},   {"", false},   {"-1", false}, {"1.5", false},   {"\xFF", false},
  };
  for (const auto& [text, numeric] : cases) EXPECT_EQ(NimText::isAllNumericCharacters(text), numeric) << text;
}

// Stricter than the character test above: the full-width "１" passes there and is refused here. One
// sign is allowed, blanks are not, and 9223372036854775808, one past INT64_MAX, gives no value
// instead of wrapping or being clamped.
TEST(ChatroomText, StrictDecimalIntegers) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"１", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(NimText::parseDecimalInt64(text), value) << text;
}

TEST(ChatroomMessageRecord, TakesEachFieldByItsRule) {
  struct Case {
    const char* name;
    NimProtocol::PropertyMap map;
    NimChatroomMessage expected;
  };
  // Tag 2 decides where the text comes from: type 0 reads tag 3, other or missing types read tag
  // 13. "+0" parses to 0, so that row yields "hi". Tag 4 is kept unchanged in customRaw, and
  // reaches extJson only when it parses as a JSON object or array; a word, number, string, blanks
  // or a cut object leaves "{}". Surrounding blanks and a byte order mark survive the copy.
  const Case cases[] = {
      {"empty map", {}, {.msgType = -1, .extJson = "{}"}},
      {"text message takes tag 3",
       {{1, "u1"}, {2, "0"}, {3, "hi"}, {13, "other"}, {7, "nick"}, {8, "a.png"}, {20, "1700000000123"}, {21, "acc"}},
       {"u1", 0, "hi", "nick", "a.png", "acc", 1700000000123, "{}", ""}},
      {"no type takes tag 13", {{3, "hi"}, {13, "other"}}, {.msgType = -1, .text = "other", .extJson = "{}"}},
      {"signed type", {{2, "+0"}, {3, "hi"}}, {.msgType = 0, .text = "hi", .extJson = "{}"}},
      {"other type", {{2, "100"}, {3, "hi"}, {13, "custom"}}, {.msgType = 100, .text = "custom", .extJson = "{}"}},
      {"unreadable type and time", {{2, "x"}, {20, "soon"}}, {.msgType = -1, .time = 0, .extJson = "{}"}},
      {"custom word", {{4, "abc"}}, {.msgType = -1, .extJson = "{}", .customRaw = "abc"}},
      {"custom array", {{4, "[1,2]"}}, {.msgType = -1, .extJson = "[1,2]", .customRaw = "[1,2]"}},
      {"custom object with blanks",
       {{4, " {\"a\":1}\n"}},
       {.msgType = -1, .extJson = " {\"a\":1}\n", .customRaw = " {\"a\":1}\n"}},
      {"custom blanks", {{4, "   "}}, {.msgType = -1, .extJson = "{}", .customRaw = "   "}},
      {"custom fragment", {{4, "\"text\""}}, {.msgType = -1, .extJson = "{}", .customRaw = "\"text\""}},
      {"custom number", {{4, "5"}}, {.msgType = -1, .extJson = "{}", .customRaw = "5"}},
      {"custom cut object", {{4, "{\"a\":"}}, {.msgType = -1, .extJson = "{}", .customRaw = "{\"a\":"}},
      {"custom object after a byte order mark",
       {{4, "\xEF\xBB\xBF{}"}},
       {.msgType = -1, .extJson = "\xEF\xBB\xBF{}", .customRaw = "\xEF\xBB\xBF{}"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeChatroomMessage(c.map), c.expected) << c.name;
    // Starts as true so that the false expected below proves the decoder wrote the flag; none of
    // these maps carries tag 38.
    bool ackRequested = true;
    EXPECT_EQ(pushedMessage(encodeMap(c.map), ackRequested), c.expected) << c.name << " from the bytes";
    EXPECT_FALSE(ackRequested) << c.name;
  }
}

TEST(ChatroomMessageRecord, FromTheBytesReadsLikeTheDecodedMap) {
  // 4 entries: 3 "a", 3 "b" (a later duplicate wins), 7 invalid UTF-8, 38 "1"; then a cut entry.
  const imtest::Bytes body = {4, 3, 1, 'a', 3, 1, 'b', 7, 2, 0xC3, 0x28, 38, 1, '1', 9, 5, 'x'};
  // Starts as false, the opposite of what this body must give, since tag 38 holds "1". The cut
  // entry after the fourth lies beyond the declared count and must not spoil the four before it.
  bool ackRequested = false;
  const NimChatroomMessage fromBytes = pushedMessage(body, ackRequested);
  EXPECT_EQ(fromBytes, decodeChatroomMessage(NimProtocol::decodeProperties(body)));
  EXPECT_EQ(fromBytes.text, "");  // no type: tag 13
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(fromBytes.fromNick, "") << "invalid UTF-8 reads as nothing";
  EXPECT_TRUE(ackRequested);
  // Three entries: type "0", then tag 3 twice. Type 0 selects tag 3 and the later value wins,
  // giving "b". The flag is still true from the previous call, so it has to be cleared here.
  const imtest::Bytes typed = {3, 2, 1, '0', 3, 1, 'a', 3, 1, 'b'};
  EXPECT_EQ(pushedMessage(typed, ackRequested).text, "b");
  EXPECT_FALSE(ackRequested);
}

TEST(ChatroomMessageRecord, ABatchKeepsEveryMessageAsItGrows) {
  NimChatroomMessageBatch batch;
  std::vector<NimChatroomMessage> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    // Odd numbers carry a JSON object in tag 4 and even ones a bare number, so neighbouring
    // records differ in extJson: 1 gives {"n":1}, 2 gives "{}".
    const Map map{{1, "u" + n}, {2, "0"}, {3, "第 " + n + " 条"}, {4, i % 2 ? R"({"n":)" + n + "}" : n}, {20, n}};
    expected.push_back(decodeChatroomMessage(map));
    EXPECT_EQ(batch.add(encodeMap(map)), false);
  }
  ASSERT_EQ(batch.size(), expected.size());
  // Records are read back after the last add, so one that was damaged or left dangling while the
  // batch grew would show up here.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(batch[i].message(), expected[i]) << i;
  EXPECT_EQ(batch[1].extJson, R"({"n":1})");
  EXPECT_EQ(batch[2].extJson, "{}");
}

// {1: {1: ... {101: "77"}}}, the count `levels` maps below the outermost.
imtest::Bytes nestedCount(int levels) {
  imtest::Bytes map = encodeMap({{101, "77"}});
  // Each pass wraps the map so far as the value of tag 1. With levels = 4 the count sits in the
  // fifth map and is found; with 5 it sits in the sixth, past the depth searched.
  for (int i = 0; i < levels; ++i) map = encodeMap({{1, textOf(map)}});
  return map;
}

TEST(ChatroomOnlineCount, FoundByItsRules) {
  imtest::Bytes truncated = encodeMap({{101, "12"}});
  // The last entry still declares two bytes but now has one, so the body must give no count, not
  // 1.
  truncated.pop_back();
  const std::pair<imtest::Bytes, std::optional<std::int64_t>> cases[] = {
      {encodeMap({{101, " 1234 "}}), 1234},
      {encodeMap({{101, "0"}}), 0},
      {encodeMap({{101, "12345678901"}}), std::nullopt},
      {encodeMap({{101, "12345678901"}, {2, textOf(encodeMap({{101, "5"}}))}}), 5},
      {encodeMap({{101, "-5"}}), std::nullopt},
      {encodeMap({{101, "+5"}}), std::nullopt},
      {encodeMap({{101, "１２"}}), std::nullopt},
      {encodeMap({{101, "\xFF"}}), std::nullopt},
      {encodeMap({{7, "x"}}), std::nullopt},
      {nestedCount(4), 77},
      {nestedCount(5), std::nullopt},
      {imtest::concat({imtest::varint(1025), encodeMap({{101, "1"}})}), std::nullopt},
      {truncated, std::nullopt},
      {{}, std::nullopt},
  };
  // Blanks around the count are trimmed, but signs and full-width digits are refused. Eleven
  // digits are refused too, though they would fit the 64-bit result, and the search then moves on
  // to the nested map, which gives 5. The body led by 1025 claims that many entries and yields
  // nothing.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(NimChatroomClient::extractOnlineMemberNum(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(ChatroomLocationReply, FirstLinkAddressOrTheRightFailure) {
  struct Case {
    std::optional<std::string> body;
    std::int64_t code;  // 0: accepted
    std::string host;
    int port;
  };
  // Code -10 means no usable link list: it must be a non-empty array of strings whose first has a
  // colon, and a 5 later in the array spoils a good first entry. Code -11 means the address splits
  // but the host is empty or the port is not a number from 1 to 65535. Failing rows leave host and
  // port unset, as they are not compared.
  const Case cases[] = {
      {std::nullopt, -10},
      {"", -10},
      {"not json", -10},
      {"[]", -10},
      {"{}", -10},
      {R"({"link":[]})", -10},
      {R"({"link":[""]})", -10},
      {R"({"link":["hostonly"]})", -10},
      {R"({"link":"127.0.0.1:1"})", -10},
      {R"({"link":["127.0.0.1:1", 5]})", -10},
      {R"({"link":[":443"]})", -11},
      {R"({"link":["h:0"]})", -11},
      {R"({"link":["h:65536"]})", -11},
      {R"({"link":["h:"]})", -11},
      {R"({"link":["h:abc"]})", -11},
      {R"({"link":["h: 80"]})", -11},
      {R"({"link":["[]:80"]})", -11},
      {R"({"link":["127.0.0.1:9000", "other:1"]})", 0, "127.0.0.1", 9000},
      {R"({"link":["[::1]:443"]})", 0, "::1", 443},
      {R"({"link":["[fe80::1]:443"]})", 0, "fe80::1", 443},
      {R"({"link":["h:+443"]})", 0, "h", 443},
      {R"({"link":["h:65535"], "extra": true})", 0, "h", 65535},
  };
  for (const Case& c : cases) {
    const std::string label = c.body.value_or("(no reply)");
    std::optional<imtest::Bytes> reply;
    // A missing reply stays nullopt, while "" becomes a present but empty body; both paths must
    // end in -10.
    if (c.body) reply = bytesOf(*c.body);
    try {
      auto address = NimChatroomClient::parseLocationReply(reply);
      // Reached when nothing was thrown, so a row that expects a failure is reported here.
      EXPECT_EQ(c.code, 0) << label;
      EXPECT_EQ(address.host, c.host) << label;
      EXPECT_EQ(address.port, c.port) << label;
    } catch (const NimException& failure) {
      EXPECT_EQ(failure.error(), (NimError{"NimChatroom", c.code, "云信没有返回有效的聊天室地址"})) << label;
    }
  }
}

TEST(ChatroomDialChoice, SystemAnswerUnlessBogonThenDnsOverHttpsThenTheName) {
  struct Case {
    std::string system;
    std::optional<std::string> doh;
    std::string dialled;
    int dohQueries;
  };
  const Case cases[] = {
      {"93.184.216.34", "1.1.1.1", "93.184.216.34", 0}, {"10.0.0.5", "93.184.216.35", "93.184.216.35", 1},
      {"198.18.0.7", std::nullopt, "chat.example", 1},  {"", std::nullopt, "chat.example", 1},
      {"", "93.184.216.36", "93.184.216.36", 1},
  };
  for (const Case& c : cases) {
    int queries = 0;
    // Both resolvers are passed in as callables, so the choice is tested without a network and the
    // queries can be counted.
    std::string dialled = NimChatroomClient::chooseDialHost(
        "chat.example", [&](const std::string&) { return c.system; },
        [&](std::string_view) {
          ++queries;
          return c.doh;
        });
    EXPECT_EQ(dialled, c.dialled) << c.system;
    EXPECT_EQ(queries, c.dohQueries) << c.system;
  }
}

}  // namespace
}  // namespace vesk::im
