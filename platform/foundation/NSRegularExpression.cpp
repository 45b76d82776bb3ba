/*
 * Compiles and runs ICU regular expressions over UTF-8 text. ICU works on UTF-16, so text is
 * converted on the way in and back out, and an NSRange counts UTF-16 units, not bytes. make
 * compiles a pattern once; matches and stringByReplacingMatches then each get a matcher of their
 * own from matcherFor. The substring functions use the same units, so ranges from matches can be
 * passed to them with the same text.
 */
#include "foundation/NSRegularExpression.h"

#include <unicode/uregex.h>

#include <algorithm>

#include "Utf16.h"
#include "foundation/CocoaError.h"

namespace foundation {
namespace {

struct RegexCloser {
  void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
using RegexHandle = std::unique_ptr<URegularExpression, RegexCloser>;

}  // namespace

// ICU's matcher keeps per-match state, so every use works on its own clone.
struct NSRegularExpression::Compiled {
  RegexHandle pattern;

  // ICU refers to the text without copying it, so the string must outlive the matcher. ICU calls
  // do nothing once the status is a failure, so one check at the end covers both steps.
  RegexHandle matcherFor(const std::u16string& text) const {
    UErrorCode status = U_ZERO_ERROR;
    RegexHandle matcher(uregex_clone(pattern.get(), &status));
    uregex_setText(matcher.get(), text.data(), static_cast<int32_t>(text.size()), &status);
    return U_SUCCESS(status) ? std::move(matcher) : nullptr;
  }
};

Result<NSRegularExpression> NSRegularExpression::make(std::string_view pattern) {
  const std::u16string units = utf16::fromUtf8(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  RegexHandle compiled(uregex_open(units.data(), static_cast<int32_t>(units.size()), 0, &where, &status));
  if (U_FAILURE(status)) {
    return Error{NSCocoaErrorDomain, NSFormattingError,
                 "The value \"" + std::string(pattern) + "\" is invalid: " + u_errorName(status)};
  }
  return NSRegularExpression(std::make_shared<const Compiled>(Compiled{std::move(compiled)}));
}

std::vector<NSRange> NSRegularExpression::matches(std::string_view text) const {
  const std::u16string units = utf16::fromUtf8(text);
  RegexHandle matcher = compiled_->matcherFor(units);
  std::vector<NSRange> found;
  if (!matcher) return found;
  UErrorCode status = U_ZERO_ERROR;
  while (uregex_findNext(matcher.get(), &status) && U_SUCCESS(status)) {
    int32_t start = uregex_start(matcher.get(), 0, &status);
    int32_t end = uregex_end(matcher.get(), 0, &status);
    // For the text "é1" and the pattern "[0-9]" this gives location 1 and length 1, although the
    // digit is at byte 2.
    found.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
  }
  return found;
}

std::string NSRegularExpression::stringByReplacingMatches(std::string_view text,
                                                          std::string_view replacementTemplate) const {
  const std::u16string units = utf16::fromUtf8(text);
  const std::u16string replacement = utf16::fromUtf8(replacementTemplate);
  RegexHandle matcher = compiled_->matcherFor(units);
  if (!matcher) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // With no buffer this pass only measures the length of the result.
  int32_t length = uregex_replaceAll(matcher.get(), replacement.data(), static_cast<int32_t>(replacement.size()),
                                     nullptr, 0, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  // Measuring a result that is not empty leaves a buffer overflow status, and the second pass
  // would do nothing unless it is cleared.
  status = U_ZERO_ERROR;
  uregex_reset(matcher.get(), 0, &status);
  uregex_replaceAll(matcher.get(), replacement.data(), static_cast<int32_t>(replacement.size()), out.data(), length,
                    &status);
  // The buffer fits exactly, without a terminator; ICU reports that as a warning, which still
  // counts as success. On a failure the text comes back unchanged.
  return U_SUCCESS(status) ? utf16::toUtf8(out) : std::string(text);
}

std::size_t utf16Length(std::string_view text) { return utf16::fromUtf8(text).size(); }

std::string substringWithRange(std::string_view text, NSRange range) {
  return substringsWithRanges(text, {range}).front();
}

std::vector<std::string> substringsWithRanges(std::string_view text, const std::vector<NSRange>& ranges) {
  const std::u16string units = utf16::fromUtf8(text);
  std::vector<std::string> parts;
  parts.reserve(ranges.size());
  for (const NSRange& range : ranges) {
    // substr throws for a start past the end, so the start is clamped. With 5 units, location 9
    // gives an empty part, and location 3 with length 10 gives the last 2 units.
    const std::size_t start = std::min(range.location, units.size());
    parts.push_back(utf16::toUtf8(std::u16string_view(units).substr(start, range.length)));
  }
  return parts;
}

}  // namespace foundation
