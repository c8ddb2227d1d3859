#include "json/writer.h"

#include "json/escape.h"
#include "json/output.h"
#include "json/relayout.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace lumaquist::json {

void appendEscaped(std::string &out, std::string_view text) {
  char buffer[kStringChunk];
  ChunkOut sink(buffer, sizeof buffer, ChunkOut::appendToString, &out);
  escapeInto<Escape::String>(sink, text);
  sink.flush();
}

std::size_t escapedSize(std::string_view text) {
  return escapedSize<Escape::String>(text);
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

ShortestDigits shortestDigits(double value) {
  // to_chars picks the shortest round-trip digits; scientific form makes them easy to take
  // apart: "-d.ddde+XX".
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t ePos = sci.find('e');
  ShortestDigits d;
  for (char c : sci.substr(0, ePos)) {
    if (c == '-')
      d.negative = true;
    else if (c != '.')
      d.digits[d.count++] = c;
  }
  const char *expStart = sci.data() + ePos + 1;
  if (*expStart == '+') ++expStart;
  std::from_chars(expStart, sci.data() + sci.size(), d.exponent);
  return d;
}

void appendPlainDecimal(std::string &out, const ShortestDigits &d) {
  if (d.negative) out.push_back('-');
  if (d.exponent >= 0) {
    const auto intDigits = static_cast<std::size_t>(d.exponent) + 1;
    if (d.count <= intDigits) {
      out.append(d.digits, d.count);
      out.append(intDigits - d.count, '0');
    } else {
      out.append(d.digits, intDigits);
      out.push_back('.');
      out.append(d.digits + intDigits, d.count - intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, d.count);
  }
}

void appendNumber(std::string &out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  const ShortestDigits d = shortestDigits(value);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    appendPlainDecimal(out, d);
    return;
  }
  appendExponentForm(out, d, 1);
}

void appendExponentForm(std::string &out, const ShortestDigits &d, int minExponentDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  if (minExponentDigits > 1 && magnitude < 10) out.push_back('0');
  appendInteger(out, magnitude);
}

void Writer::quoted(std::string_view text) {
  if (string_) {
    appendQuoted(*string_, text);
    return;
  }
  chunks_->put('"');
  escapeInto<Escape::String>(*chunks_, text);
  chunks_->put('"');
}

void Writer::key(std::string_view name) {
  separate();
  quoted(name);
  put(':');
  needComma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  quoted(text);
}

void Writer::string(const EscapedText &text) {
  separate();
  put('"');
  if (chunks_) {
    text.writeTo(*chunks_);
  } else {
    char buffer[kStringChunk];
    ChunkOut pieces(buffer, sizeof buffer, ChunkOut::appendToString, string_);
    text.writeTo(pieces);
    pieces.flush();
  }
  put('"');
}

void Writer::number(double value) {
  separate();
  if (string_) {
    appendNumber(*string_, value);
    return;
  }
  std::string text;
  appendNumber(text, value);
  append(text);
}

void Writer::integer(std::int64_t value) {
  separate();
  if (string_) {
    appendInteger(*string_, value);
    return;
  }
  std::string text;
  appendInteger(text, value);
  append(text);
}

void Writer::boolean(bool value) {
  separate();
  append(value ? "true" : "false");
}

void Writer::null() {
  separate();
  append("null");
}

void Writer::raw(std::string_view text) {
  separate();
  // A piecewise target gets the text once it is known to be valid (a piece once handed on
  // cannot be taken back), so it is compacted aside first; a string takes it in place.
  std::string aside;
  std::string &target = string_ ? *string_ : aside;
  if (!appendCompact(target, text)) target.append("null");
  if (!string_) append(aside);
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
