// Stand-in for Foundation's NSRegularExpression over ICU regular expressions.
// Text goes in and out as UTF-8; positions count UTF-16 units, as NSString
// does. A pattern matches per code point, so "[^a-z]" takes an emoji whole.
// Safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CocoaError.h"
#include "foundation/Result.h"

namespace foundation {

// A stretch of text in UTF-16 units.
struct NSRange {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const NSRange&) const = default;
};

class NSRegularExpression {
 public:
  // An invalid pattern gives an NSCocoaErrorDomain error (2048).
  static Result<NSRegularExpression> make(std::string_view pattern);

  // Every match, in order.
  std::vector<NSRange> matches(std::string_view text) const;
  // Each match replaced by the template, in which "$0" ... "$9" stand for the
  // match and its groups and "\\" escapes the next character.
  std::string stringByReplacingMatches(std::string_view text, std::string_view replacementTemplate) const;

 private:
  struct Compiled;
  explicit NSRegularExpression(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// The UTF-16 length of UTF-8 text, and the part of it in a range of UTF-16
// units (clamped to the text).
std::size_t utf16Length(std::string_view text);
std::string substringWithRange(std::string_view text, NSRange range);
// The same for several ranges, converting the text once.
std::vector<std::string> substringsWithRanges(std::string_view text, const std::vector<NSRange>& ranges);

}  // namespace foundation
