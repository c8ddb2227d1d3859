#include "json/scanner.h"

#include "base/text.h"
#include "json/utf8.h"

#include "json/byte_scan.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace lumaquist::json {

Error syntaxError(std::string_view what, std::size_t offset) {
  std::string message(what);
  message += " at offset ";
  message += std::to_string(offset);
  return Error(std::move(message));
}

std::string_view describe(TokenKind kind) {
  switch (kind) {
  case TokenKind::Null:
    return "null";
  case TokenKind::Bool:
    return "a boolean";
  case TokenKind::Number:
    return "a number";
  case TokenKind::String:
    return "a string";
  case TokenKind::Array:
    return "an array";
  case TokenKind::Object:
    return "an object";
  case TokenKind::Invalid:
    return "an unexpected character";
  case TokenKind::End:
    break;
  }
  return "the end of input";
}

std::string_view describe(Value::Kind kind) {
  switch (kind) {
  case Value::Kind::Null:
    return describe(TokenKind::Null);
  case Value::Kind::Bool:
    return describe(TokenKind::Bool);
  case Value::Kind::Number:
    return describe(TokenKind::Number);
  case Value::Kind::String:
    return describe(TokenKind::String);
  case Value::Kind::Array:
    return describe(TokenKind::Array);
  case Value::Kind::Object:
    break;
  }
  return describe(TokenKind::Object);
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

/// True for the bytes that end a run of plain string content: the quote, the backslash and
/// controls.
bool endsPlainContent(unsigned char b) {
  return b == '"' || b == '\\' || b < 0x20;
}

/// The index of the first byte at or after `i` that ends a run of plain string content, or
/// `n`. Sixteen bytes at a time: string content is most of a body.
std::size_t stringStop(const char *text, std::size_t i, std::size_t n) {
  for (; i + 16 <= n; i += 16) {
    const Block16 block(text + i);
    if (const unsigned mask = (block.equal('"') | block.equal('\\') | block.control()).bits())
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  while (i < n && !endsPlainContent(static_cast<unsigned char>(text[i])))
    ++i;
  return i;
}

} // namespace

std::size_t plainStringEnd(std::string_view text, std::size_t open) {
  if (open + 17 > text.size()) return 0;
  const Block16 block(text.data() + open + 1);
  const unsigned quotes = block.equal('"').bits();
  const unsigned stops = quotes | (block.equal('\\') | block.control()).bits();
  // The first stop must be a quote: the lowest bit of all stops is one of the quotes'.
  const unsigned first = stops & (0u - stops);
  if ((first & quotes) == 0) return 0;
  return open + 1 + static_cast<std::size_t>(__builtin_ctz(first));
}

namespace {

/// Reads the four hex digits at `p` (already checked by the scanner).
char32_t hex4(const char *p) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v = (v << 4) | static_cast<char32_t>(hexDigitValue(p[i]));
  return v;
}

} // namespace

Error Scanner::missing(char c) {
  const char what[] = {'e', 'x', 'p', 'e', 'c', 't', 'e', 'd', ' ', '\'', c, '\'', '\0'};
  return pos_ >= text_.size() ? endError(what, pos_) : syntaxError(what, pos_);
}

Error Scanner::tooDeep(std::size_t openOffset) {
  return syntaxError("nesting deeper than " + std::to_string(kMaxDepth) + " levels", openOffset);
}

Error Scanner::scanScalar(std::string_view &raw) {
  switch (peek()) {
  case TokenKind::String:
    return scanString(raw);
  case TokenKind::Number:
    return scanNumber(raw);
  case TokenKind::Bool:
    return scanLiteral(text_[pos_] == 't' ? "true" : "false", raw);
  case TokenKind::Null:
    return scanLiteral("null", raw);
  case TokenKind::End:
    return endError("input ends where a value was expected", pos_);
  case TokenKind::Array:
  case TokenKind::Object:
    return syntaxError("expected a scalar", pos_);
  case TokenKind::Invalid:
    break;
  }
  const auto byte = static_cast<unsigned char>(text_[pos_]);
  char what[48];
  if (byte >= 0x21 && byte < 0x7F)
    std::snprintf(what, sizeof what, "unexpected character '%c'", byte);
  else
    std::snprintf(what, sizeof what, "unexpected byte 0x%02x", byte);
  return syntaxError(what, pos_);
}

Error Scanner::scanStringOnward(std::string_view &raw) {
  const std::size_t start = pos_;
  std::size_t i = pos_ + 1;
  const std::size_t n = text_.size();
  for (;;) {
    // Plain bytes are by far the most common: skip them in a tight loop.
    i = stringStop(text_.data(), i, n);
    if (i >= n) return endError("input ends inside a string", start);
    const char c = text_[i];
    if (c == '"') break;
    if (c != '\\') return syntaxError("control character inside a string", i);
    if (i + 1 >= n) return endError("input ends inside a string", start);
    switch (text_[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      i += 2;
      break;
    case 'u':
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (k >= n) return endError("input ends inside a string", start);
        if (hexDigitValue(text_[k]) < 0) return syntaxError("invalid \\u escape", i);
      }
      i += 6;
      break;
    default:
      return syntaxError("invalid escape", i);
    }
  }
  pos_ = i + 1;
  raw = text_.substr(start, pos_ - start);
  return {};
}

Error Scanner::scanNumberOnward(std::string_view &raw) {
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const std::size_t n = text_.size();
  const auto digitsFrom = [&](std::size_t from) {
    std::size_t k = from;
    while (k < n && isDigit(text_[k]))
      ++k;
    return k;
  };
  // A number cut short by the end of the text is not yet invalid: more digits may follow.
  const auto invalid = [&](std::size_t at) {
    return at >= n ? endError("invalid number", start) : syntaxError("invalid number", start);
  };
  if (text_[i] == '-') ++i;
  if (i >= n || !isDigit(text_[i])) return invalid(i);
  if (text_[i] == '0') {
    ++i;
    if (i < n && isDigit(text_[i])) return syntaxError("leading zero in number", start);
  } else {
    i = digitsFrom(i);
  }
  if (i < n && text_[i] == '.') {
    const std::size_t end = digitsFrom(i + 1);
    if (end == i + 1) return invalid(end);
    i = end;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    const std::size_t end = digitsFrom(i);
    if (end == i) return invalid(end);
    i = end;
  }
  pos_ = i;
  raw = text_.substr(start, i - start);
  return {};
}

Error Scanner::scanLiteral(std::string_view word, std::string_view &raw) {
  const std::string_view here = text_.substr(pos_, word.size());
  if (here != word) {
    std::string what = "invalid literal, expected ";
    what += word;
    return here.size() < word.size() && word.starts_with(here) ? endError(what, pos_)
                                                               : syntaxError(what, pos_);
  }
  raw = text_.substr(pos_, word.size());
  pos_ += word.size();
  return {};
}

void decodeString(std::string_view raw, std::string &out) {
  const std::string_view body = raw.substr(1, raw.size() - 2);
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of plain ASCII in one go.
    std::size_t runEnd = i;
    while (runEnd < n) {
      const auto b = static_cast<unsigned char>(body[runEnd]);
      if (b == '\\' || b >= 0x80) break;
      ++runEnd;
    }
    out.append(body, i, runEnd - i);
    i = runEnd;
    if (i >= n) break;
    if (body[i] != '\\') {
      const UTF8Step step = decodeUTF8(body, i);
      if (step.valid)
        out.append(body, i, step.length);
      else
        appendUTF8(out, kReplacementChar);
      i += step.length;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      char32_t cp = hex4(body.data() + i);
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= n && body[i] == '\\' && body[i + 1] == 'u') {
        const char32_t low = hex4(body.data() + i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      // A surrogate still standing alone here had no partner: it reads as U+FFFD, and an escape
      // that followed it is decoded on its own.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
      appendUTF8(out, cp);
      break;
    }
    default: // '"', '\\' and '/' stand for themselves
      out.push_back(e);
      break;
    }
  }
}

Error decodeNumber(std::string_view raw, std::size_t offset, double &out) {
  // Most numbers are small integers (ids, counts, limits): up to 15 digits are exact in a
  // double, and are read without the general parser.
  if (const std::size_t sign = !raw.empty() && raw[0] == '-' ? 1 : 0;
      raw.size() > sign && raw.size() - sign <= 15) {
    std::int64_t whole = 0;
    std::size_t i = sign;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i)
      whole = whole * 10 + (raw[i] - '0');
    if (i == raw.size()) {
      out = sign ? -static_cast<double>(whole) : static_cast<double>(whole); // "-0" is -0.0
      return {};
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec == std::errc() && end == raw.data() + raw.size()) {
    out = value;
    return {};
  }
  // from_chars reports overflow and underflow alike. The decimal exponent of the first
  // significant digit tells them apart: at least 0 can only mean too large, below 0 too small.
  // Every integer digit from the first significant one counts, whatever follows: 1 and 400
  // zeros, then ".0e-1", is about 1e399.
  std::size_t i = raw[0] == '-' ? 1 : 0;
  bool inFraction = false, seenSignificant = false;
  std::int64_t integerDigits = 0, fractionZeros = 0;
  for (; i < raw.size() && raw[i] != 'e' && raw[i] != 'E'; ++i) {
    if (raw[i] == '.') {
      inFraction = true;
      continue;
    }
    if (raw[i] != '0' && !seenSignificant) {
      seenSignificant = true;
      if (inFraction) ++fractionZeros; // counts the position of the first significant digit
    } else if (!seenSignificant && inFraction) {
      ++fractionZeros;
    }
    if (!inFraction && seenSignificant) ++integerDigits;
  }
  std::int64_t leadExponent = integerDigits > 0 ? integerDigits - 1 : -fractionZeros;
  if (i < raw.size()) {
    std::int64_t exponent = 0;
    bool negative = false;
    ++i;
    if (raw[i] == '+' || raw[i] == '-') negative = raw[i++] == '-';
    for (; i < raw.size(); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (raw[i] - '0');
    leadExponent += negative ? -exponent : exponent;
  }
  if (leadExponent < 0) {
    out = raw[0] == '-' ? -0.0 : 0.0;
    return {};
  }
  std::string what = "number ";
  what += raw.substr(0, 40);
  what += " is out of range";
  return syntaxError(what, offset);
}

} // namespace lumaquist::json
