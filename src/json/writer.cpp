#include "json/writer.h"

#include "json/relayout.h"
#include "json/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace lumaquist::json {

namespace {

/// True for the bytes that appendEscaped can copy without a look: printable ASCII other than
/// the quote, the backslash and the three HTML characters.
constexpr bool isPlain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

constexpr auto kPlainTable = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[static_cast<std::size_t>(b)] = isPlain(static_cast<unsigned char>(b));
  return table;
}();

void appendHexEscape(std::string &out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xF],
                         kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

} // namespace

void appendEscaped(std::string &out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t runEnd = i;
    while (runEnd < n && kPlainTable[static_cast<unsigned char>(text[runEnd])])
      ++runEnd;
    out.append(text, i, runEnd - i);
    i = runEnd;
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const Utf8Step step = decodeUtf8(text, i);
      if (!step.valid)
        out.append("\\ufffd");
      else if (step.codePoint == 0x2028 || step.codePoint == 0x2029)
        appendHexEscape(out, static_cast<unsigned>(step.codePoint));
      else
        out.append(text, i, step.length);
      i += step.length;
      continue;
    }
    switch (b) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\r':
      out.append("\\r");
      break;
    default: // other control characters and < > &
      appendHexEscape(out, b);
      break;
    }
    ++i;
  }
}

void appendQuoted(std::string &out, std::string_view text) {
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

void appendInteger(std::string &out, std::int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void appendNumber(std::string &out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in scientific form ("d.ddde+XX"), then laid out by magnitude.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t ePos = sci.find('e');
  std::string_view mantissa = sci.substr(0, ePos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t digitCount = 0;
  for (char c : mantissa)
    if (c != '.') digits[digitCount++] = c;
  int exponent = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+'), sci.data() + sci.size(),
                  exponent);

  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      const auto intDigits = static_cast<std::size_t>(exponent) + 1;
      if (digitCount <= intDigits) {
        out.append(digits, digitCount);
        out.append(intDigits - digitCount, '0');
      } else {
        out.append(digits, intDigits);
        out.push_back('.');
        out.append(digits + intDigits, digitCount - intDigits);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, digitCount);
    }
    return;
  }
  out.push_back(digits[0]);
  if (digitCount > 1) {
    out.push_back('.');
    out.append(digits + 1, digitCount - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  appendInteger(out, exponent < 0 ? -exponent : exponent);
}

void Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_.push_back(':');
  needComma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  appendQuoted(out_, text);
}

void Writer::number(double value) {
  separate();
  appendNumber(out_, value);
}

void Writer::integer(std::int64_t value) {
  separate();
  appendInteger(out_, value);
}

void Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::raw(std::string_view text) {
  separate();
  if (!appendCompact(out_, text)) out_.append("null");
}

void Writer::value(const Value &root) {
  // Each frame is an open container and the position of its next child; scalars are written
  // on the spot.
  struct Frame {
    const Value *container;
    std::size_t nextIndex;
    Value::Object::const_iterator nextMember;
  };
  std::vector<Frame> stack;
  const Value *current = &root;
  for (;;) {
    if (current) {
      switch (current->kind()) {
      case Value::Kind::Null:
        null();
        break;
      case Value::Kind::Bool:
        boolean(current->asBool());
        break;
      case Value::Kind::Number:
        number(current->asNumber());
        break;
      case Value::Kind::String:
        string(current->asString());
        break;
      case Value::Kind::Array:
        beginArray();
        stack.push_back({current, 0, {}});
        break;
      case Value::Kind::Object:
        beginObject();
        stack.push_back({current, 0, current->asObject().begin()});
        break;
      }
      current = nullptr;
    }
    if (stack.empty()) return;
    Frame &top = stack.back();
    if (top.container->kind() == Value::Kind::Array) {
      const auto &items = top.container->asArray();
      if (top.nextIndex < items.size()) {
        current = &items[top.nextIndex++];
        continue;
      }
      endArray();
    } else {
      if (top.nextMember != top.container->asObject().end()) {
        key(top.nextMember->first);
        current = &top.nextMember->second;
        ++top.nextMember;
        continue;
      }
      endObject();
    }
    stack.pop_back();
  }
}

} // namespace lumaquist::json
