// The custom-part check against a strict JSON parser: hand-picked edge cases
// and random mutations of them must get the parser's verdict.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "im/NimJsonSyntax.h"

namespace vesk::im {
namespace {

// With the callback null and exceptions off, bad text gives a discarded value instead of a throw.
// The root must also be an object or array, so "5" and "\"text\"" parse well and still get false.
bool parserVerdict(const std::string& text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  return !document.is_discarded() && (document.is_object() || document.is_array());
}

// The table is built once, on the first call, and handed out by reference, so both tests work from
// the same texts. The texts that hold a zero byte pass their length explicitly; without it they
// would end at that byte.
const std::vector<std::pair<std::string, bool>>& edgeCases() {
  static const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"level":3})", true},
      {" \t\r\n[1, 2.5e-3, -0, true, false, null, \"x\"] \n", true},
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"{}{}", false},
      {"{} x", false},
      {R"({"a":{"b":[[],{}]}})", true},
      {R"({"a" : 1 , "a" : 2})", true},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a"})", false},
      {R"({1:2})", false},
      {"[01]", false},
      {"[-]", false},
      {"[-01]", false},
      {"[+1]", false},
      {"[.5]", false},
      {"[1.]", false},
      {"[1e]", false},
      {"[1e+]", false},
      {"[1E+9]", true},
      {"[1e400]", false},
      {"[-1e400]", false},
      {"[1e-400]", true},
      {"[" + std::string(400, '9') + "]", false},
      {"[" + std::string(300, '9') + "]", true},
      {"[18446744073709551616]", true},
      {"[tru]", false},
      {"[truex]", false},
      {"[nul]", false},
      {"[True]", false},
      {R"(["\u00e9\n\t\"\\\/\b\f\r"])", true},
      {R"(["\x"])", false},
      {R"(["\u12"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\ud83d\ude00"])", true},
      {R"(["\uD83D\uDE00"])", true},
      {R"(["\ud83d"])", false},
      {R"(["\ud83dx"])", false},
      {R"(["\ud83d\u0041"])", false},
      {R"(["\ude00"])", false},
      {"[\"a\tb\"]", false},
      {std::string("[\"a\0b\"]", 7), false},
      {std::string("[1]\0 trailing", 12), true},
      {std::string("[1\0]", 4), false},
      {"[\"\x7F\"]", true},
      {"[\"今晚\"]", true},
      {"[\"\xC3\x28\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xF4\x90\x80\x80\"]", false},
      {"[\"\xE0\x80\xAF\"]", false},
      {"[\xC3\xA9]", false},
      {"[\"open]", false},
      {"[/* no */1]", false},
      {std::string(10000, '[') + std::string(10000, ']'), true},
      {std::string(10000, '[') + std::string(9999, ']'), false},
      {"\"text\"", false},
      {"5", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\":", false},
  };
  return cases;
}

TEST(NimJsonSyntax, EdgeCasesGetTheParsersVerdict) {
  for (const auto& [text, expected] : edgeCases()) {
    // Checking the expectation against the parser first stops the test on a wrong table entry,
    // before the checker could be blamed for it. The message is cut to 80 bytes because some
    // entries hold about 20000 brackets.
    ASSERT_EQ(parserVerdict(text), expected) << "the table itself: " << text.substr(0, 80);
    EXPECT_EQ(NimJsonSyntax::isObjectOrArray(text), expected) << text.substr(0, 80);
  }
}

TEST(NimJsonSyntax, MutatedDocumentsGetTheParsersVerdict) {
  static constexpr std::string_view kPieces[] = {
      "{", "}", "[", "]", ",",  ":",    "\"", "\\", "\\u", "d83d", "0",    "1",        "-",    "+",
      ".", "e", "E", " ", "\n", "true", "nu", "ll", "a",   "\t",   "\x01", "\xC3\xA9", "\xC3", "1e999"};
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 random(20240601);
  // Both bounds are inclusive, hence size - 1. The size must be at least 1, since 0 would wrap to
  // the largest value.
  auto pick = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random); };
  std::size_t valid = 0;
  for (int round = 0; round < 20000; ++round) {
    // The cut keeps rounds cheap. A text such as the 300 nines in brackets loses its closing
    // bracket here and so starts out invalid.
    std::string text = edgeCases()[pick(edgeCases().size())].first.substr(0, 200);
    for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
      // The position may equal the length: insert and replace then append, and erase removes
      // nothing. One further would throw std::out_of_range.
      const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
      const std::string_view piece = kPieces[pick(std::size(kPieces))];
      switch (pick(3)) {
        case 0:
          text.insert(at, piece);
          break;
        case 1:
          // One to three bytes go, fewer at the end of the text, which can split a UTF-8
          // character.
          text.erase(at, 1 + pick(3));
          break;
        default:
          text.replace(at, 1, piece);
          break;
      }
    }
    EXPECT_EQ(NimJsonSyntax::isObjectOrArray(text), parserVerdict(text)) << text;
    valid += parserVerdict(text) ? 1 : 0;
  }
  // A checker that always refused would agree with the parser on every invalid text, so at least
  // 1001 of the 20000 rounds must be valid.
  EXPECT_GT(valid, 1000u) << "the mutations keep enough documents valid to test both verdicts";
}

}  // namespace
}  // namespace vesk::im
