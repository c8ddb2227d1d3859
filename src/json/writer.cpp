#include "json/writer.h"

#include "json/escape.h"
#include "json/layout.h"
#include "json/numbers.h"

#include <vector>

namespace lumaquist::json {

void appendEscaped(std::string &out, std::string_view text) {
  StringOut sink(out);
  escapeInto<Escape::String>(sink, text);
}

std::size_t escapedSize(std::string_view text) {
  return escapedSize<Escape::String>(text);
}

void appendQuoted(std::string &out, std::string_view text) {
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

void Writer::quoted(std::string_view text) {
  out_.put('"');
  escapeInto<Escape::String>(out_, text);
  out_.put('"');
}

void Writer::key(std::string_view name) {
  separate();
  quoted(name);
  out_.put(':');
  needComma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  quoted(text);
}

void Writer::string(const EscapedText &text) {
  separate();
  out_.put('"');
  text.writeTo(out_);
  out_.put('"');
}

void Writer::number(double value) {
  separate();
  std::string text;
  appendNumber(text, value);
  out_.append(text);
}

void Writer::integer(std::int64_t value) {
  separate();
  std::string text;
  appendInteger(text, value);
  out_.append(text);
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
  // A piece once handed on cannot be taken back, so the text is compacted aside first and
  // written once it is known to be valid.
  std::string compacted;
  out_.append(appendCompact(compacted, text) ? std::string_view(compacted) : "null");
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
