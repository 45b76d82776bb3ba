// Foundation's text, date, notification and cache stand-ins.
#include <gtest/gtest.h>

#include <ctime>

#include "dispatch/Dispatch.h"
#include "foundation/DateFormatter.h"
#include "foundation/NSCache.h"
#include "foundation/NSRegularExpression.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Scanner.h"
#include "foundation/Text.h"

namespace {

using foundation::NSRange;
using foundation::NSRegularExpression;

// U+200B is a format character, not white space, so the trim must leave it at the front. White
// space between two kept characters stays as it is, the ideographic space included.
TEST(Text, TrimsUnicodeWhiteSpaceFromBothEndsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"\u3000 name \u00A0", "name"},
      {"\t\r\n a \u3000 b \u2029", "a \u3000 b"},
      {"\u200Bkept", "\u200Bkept"},
      {" \u3000 ", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(foundation::trimWhitespaceAndNewlines(text), expected) << text;
}

// Full case mapping: some letters grow, and no language's rules apply.
TEST(Text, LowerCasesByUnicode) {
  // U+0130 becomes two code points, i and the combining dot U+0307, so two bytes of UTF-8 grow to
  // three and a result can't be assumed to fit the input's length. The sigma here opens its word
  // and so takes the ordinary small form, not the word-final one.
  const std::pair<const char*, const char*> cases[] = {
      {"ABCDEF0123", "abcdef0123"},
      {"\u00C4\u00D6 \u0130", "\u00E4\u00F6 i\u0307"},
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(foundation::lowercased(text), expected) << text;
}

TEST(Text, ReplacementTakesOneCodePointAtATime) {
  // The negated class keeps ASCII letters, digits, dot, underscore, hyphen and the range U+4E00 to
  // U+9FFF. Any other code point becomes one underscore: the emoji is four bytes of UTF-8 and two
  // UTF-16 units, yet "a_b" has a single one.
  auto pattern = NSRegularExpression::make("[^A-Za-z0-9._\\-\\u4e00-\\u9fff]");
  ASSERT_TRUE(pattern);
  const std::pair<const char*, const char*> cases[] = {
      {"caf\u00E9", "caf_"},
      {"a\U0001F600b", "a_b"},
      {"\u4E2D\u6587 clip.mp4", "\u4E2D\u6587_clip.mp4"},
      {"a/b:c", "a_b_c"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(pattern.value().stringByReplacingMatches(text, "_"), expected) << text;
  }
  // A pattern that doesn't compile comes back as an error value, so a caller has to test the
  // result before using value().
  auto invalid = NSRegularExpression::make("([unclosed");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, foundation::NSFormattingError);
}

// A combined Set-Cookie field splits at the commas that start a cookie, not
// at the one inside an Expires date; positions count UTF-16 units.
TEST(Text, LookAheadSplitOfACombinedCookieField) {
  // The look-ahead wants a run free of semicolons, commas and equals signs, then an equals sign.
  // After "Wed," the run "21 Oct 2026 07:28:00 GMT" meets a semicolon first, so that comma is no
  // match. Since a look-ahead consumes nothing, the cookie's name stays in the next piece.
  auto comma = NSRegularExpression::make(",\\s*(?=[^;,=]+=)");
  ASSERT_TRUE(comma);
  const std::string field = "sessions=\U0001F600x; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/, csrf=abc, uid=1";
  auto matches = comma.value().matches(field);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0], (NSRange{59, 2})) << "the emoji counts as two units: not 58 code points nor 61 bytes";
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Each piece runs from the end of the last separator to the start of the next. The matches at 59
  // and 69, two units long each, give pieces starting at 0, 61 and 71. The last piece has no
  // separator after it and is cut after the loop.
  for (const NSRange& match : matches) {
    pieces.push_back(foundation::substringWithRange(field, {start, match.location - start}));
    start = match.location + match.length;
  }
  pieces.push_back(foundation::substringWithRange(field, {start, foundation::utf16Length(field) - start}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"sessions=\U0001F600x; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/",
                                              "csrf=abc", "uid=1"}));
}

TEST(Text, TrimsSpacesAndTabsButNotLineBreaks) {
  // A line break also shields what lies behind it: in "\n1\t" the leading break stays while the
  // tab at the other end goes.
  const std::pair<const char*, const char*> cases[] = {
      {"\t 1 \u3000", "1"},
      {"\n1\t", "\n1"},
      {"\u00A0a b\r", "a b\r"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(foundation::trimWhitespace(text), expected) << text;
}

TEST(Text, LowerCasesBeyondAscii) {
  EXPECT_EQ(foundation::lowercased(" HeAVY \u00C9"), " heavy \u00E9");
  EXPECT_EQ(foundation::lowercased(""), "");
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(Text, CountsUserPerceivedCharacters) {
  // The cases hold std::string because some are built with repeat. The literal with \xFF is split
  // in two since a hex escape takes every hex digit that follows, and b is one. The lone \xC3
  // after 101 letters is a cut-off sequence and still counts, giving 102.
  const std::pair<std::string, std::size_t> cases[] = {
      {"hello", 5},
      {"", 0},
      {"\u5F39\u5E55", 2},
      {"\U0001F44D\U0001F3FD", 1},                        // emoji with a skin-tone modifier
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // joined family
      {"e\xCC\x81", 1},                                   // e + combining acute
      {repeat("\U0001F600", 100), 100},
      {"a\xFF"
       "b",
       3},  // an ill-formed byte counts as one character
      {repeat("x", 101) + "\xC3", 102},
      {"12ab\u00E9", 5},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(foundation::graphemeCount(text), count) << text;
}

TEST(Scanner, HexScanSkipsBlanksTakesAPrefixOnlyBeforeADigitAndSaturates) {
  // In "0xGG" no hex digit follows the x, so the prefix isn't taken and the scan ends after the 0
  // with the value 0. "GG" has no digit at all and gives nothing. Sixteen Fs are exactly
  // UINT64_MAX; the 19-digit number overflows and is held at that value.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"ff000", 0xff000},
      {" \n\u3000ff", 0xff},
      {"12abzz", 0x12ab},
      {"0x12ab", 0x12ab},
      {"0X12ab", 0x12ab},
      {"0xGG", 0},
      {"0x", 0},
      {"GG", std::nullopt},
      {"-12", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\uFF11", std::nullopt},  // a full-width digit is no hex digit
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"123456789abcdef0123", UINT64_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(foundation::Scanner(text).scanHexInt64(), value) << text;
}

TEST(Text, DatesFormatInTheProcesssTimeZone) {
  foundation::DateFormatter formatter;
  formatter.setDateFormat("yyyyMMdd_HHmmss");
  // In UTC this is 19:55:02 on that day, which formats as 20240131_195502. Zones far enough east
  // are already in February, so the expected text is computed from local time instead of written
  // out.
  const std::time_t when = 1706730902;  // the last day of January 2024
  std::tm local{};
  ::localtime_r(&when, &local);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y%m%d_%H%M%S", &local);
  EXPECT_EQ(formatter.string(std::chrono::system_clock::from_time_t(when)), expected);
}

TEST(Notifications, DeliverByNameAndSenderOnTheChosenQueue) {
  // The default center is shared by the whole process and both handlers capture locals by
  // reference, so they must be removed before the test returns.
  auto& center = foundation::NotificationCenter::defaultCenter();
  int session = 0, other = 0;
  std::vector<std::string> heard;
  // With a null queue the handler runs inside post, on the posting thread. The sender filter also
  // keeps it from the post by other, whose reason is a signed value that std::get<std::uint64_t>
  // would throw on.
  auto onPoster = center.addObserver("route", &session, nullptr, [&](const foundation::Notification& note) {
    heard.push_back("poster:" + std::to_string(std::get<std::uint64_t>(note.userInfo.at("reason"))));
  });
  // A null sender matches every sender, so this observer hears both "route" posts.
  auto onMain = center.addObserver("route", nullptr, dispatch::mainQueue(), [&](const foundation::Notification& note) {
    EXPECT_TRUE(dispatch::isMainThread());
    heard.push_back(std::string("main:") + (note.object == &other ? "other" : "session"));
  });
  center.post("route", &session, {{"reason", std::uint64_t{2}}});
  EXPECT_EQ(heard, std::vector<std::string>{"poster:2"}) << "the main queue has not run yet";
  center.post("route", &other, {{"reason", std::int64_t{2}}});
  center.post("elsewhere", &session);
  // Both deliveries wait on the main queue until it is run here. Nobody observes "elsewhere", so
  // three entries are all that can come.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return heard.size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(heard, (std::vector<std::string>{"poster:2", "main:session", "main:other"}));

  // Removed with a delivery already queued: it never arrives.
  center.post("route", &other);
  // The removal has to come before drainMain, while the delivery is still waiting; otherwise the
  // handler would add a fourth entry.
  center.removeObserver(onMain);
  center.removeObserver(onPoster);
  center.post("route", &session, {{"reason", std::uint64_t{1}}});
  dispatch::drainMain();
  EXPECT_EQ(heard.size(), 3u);
}

TEST(Cache, DropsTheOldestEntryPastItsCountLimit) {
  foundation::NSCache<std::string, int> cache;
  cache.setCountLimit(2);
  cache.setObject(1, "a");
  cache.setObject(2, "b");
  cache.setObject(3, "c");
  EXPECT_FALSE(cache.object("a"));
  cache.setObject(20, "b");
  // Oldest first, the entries were b, c; storing b again made that c, b. So d pushes out c and the
  // newer b keeps its value 20.
  cache.setObject(4, "d");
  EXPECT_FALSE(cache.object("c")) << "storing again made b the newest";
  EXPECT_EQ(cache.object("b"), 20);
  EXPECT_EQ(cache.object("d"), 4);
}

}  // namespace
