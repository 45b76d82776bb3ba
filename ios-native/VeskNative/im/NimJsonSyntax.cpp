#include "im/NimJsonSyntax.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "im/NimText.h"

namespace vesk::im::NimJsonSyntax {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Every integer of up to this many digits is below the largest double.
constexpr std::size_t kSurelyFiniteDigits = 308;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parsers read numbers in the C locale, whatever the process's locale says.
double cLocaleDouble(const std::string& number) {
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return strtod_l(number.c_str(), nullptr, cLocale);
}

// One pass over the text. Containers still open are kept as their opening
// brackets, so nesting costs no recursion.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  bool objectOrArrayDocument() {
    if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
    skipBlanks();
    if (!next('{') && !next('[')) return false;
    for (;;) {
      const Read read = value();
      if (read == Read::fault) return false;
      if (read == Read::complete && !afterValue()) return false;
      // A NUL where the next token would start ends the text, as for the parser.
      if (read == Read::complete && open_.empty()) return atEnd() || text_[at_] == '\0';
    }
  }

 private:
  enum class Read { fault, complete, opened };

  bool atEnd() const { return at_ >= text_.size(); }
  bool next(char c) const { return !atEnd() && text_[at_] == c; }
  bool take(char c) {
    if (!next(c)) return false;
    ++at_;
    return true;
  }
  bool takeWord(std::string_view word) {
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }
  void skipBlanks() {
    while (!atEnd() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }

  // A scalar, an empty container, or the opening of a container (an object's
  // first key read) that later values fill.
  Read value() {
    skipBlanks();
    if (atEnd()) return Read::fault;
    switch (text_[at_]) {
      case '{':
        return open('{', '}');
      case '[':
        return open('[', ']');
      case '"':
        return complete(string());
      case 't':
        return complete(takeWord("true"));
      case 'f':
        return complete(takeWord("false"));
      case 'n':
        return complete(takeWord("null"));
      default:
        return complete(number());
    }
  }

  static Read complete(bool ok) { return ok ? Read::complete : Read::fault; }

  Read open(char bracket, char closing) {
    ++at_;
    skipBlanks();
    if (take(closing)) return Read::complete;
    open_.push_back(bracket);
    return bracket == '{' && !key() ? Read::fault : Read::opened;
  }

  // After a whole value: closes the containers it ends, then moves to the
  // next element. True when the document is done or a value is due.
  bool afterValue() {
    for (;;) {
      skipBlanks();
      if (open_.empty()) return true;
      const bool inObject = open_.back() == '{';
      if (take(inObject ? '}' : ']')) {
        open_.pop_back();
        continue;
      }
      return take(',') && (!inObject || key());
    }
  }

  bool key() {
    skipBlanks();
    if (!string()) return false;
    skipBlanks();
    return take(':');
  }

  bool string() {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (!atEnd()) {
      const char c = text_[at_++];
      if (c == '"') return NimText::isValidUtf8(text_.substr(start, at_ - 1 - start));
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\' && !escape()) return false;
    }
    return false;
  }

  bool escape() {
    if (atEnd()) return false;
    const char c = text_[at_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    const int unit = hexUnit();
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate must follow a high one
    if (unit < 0xD800 || unit > 0xDBFF) return unit >= 0;
    if (!takeWord("\\u")) return false;
    const int low = hexUnit();
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  // Four hexadecimal digits, or -1.
  int hexUnit() {
    if (text_.size() - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(text_[at_ + i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    at_ += 4;
    return unit;
  }

  bool number() {
    const std::size_t start = at_;
    take('-');
    if (!take('0') && !digits()) return false;
    const std::size_t integerLength = at_ - start;
    const bool fraction = take('.');
    if (fraction && !digits()) return false;
    const bool exponent = take('e') || take('E');
    if (exponent && !take('+')) take('-');
    if (exponent && !digits()) return false;
    if (!fraction && !exponent && integerLength <= kSurelyFiniteDigits) return true;
    return std::isfinite(cLocaleDouble(std::string(text_.substr(start, at_ - start))));
  }

  bool digits() {
    const std::size_t start = at_;
    while (!atEnd() && isDigit(text_[at_])) ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string open_;  // short nestings stay inside the string itself
};

}  // namespace

bool isObjectOrArray(std::string_view text) { return Checker(text).objectOrArrayDocument(); }

}  // namespace vesk::im::NimJsonSyntax
