#include "core/classify.h"

#include "json/utf8.h"

namespace lumaquist::core {

namespace {

bool isSpace(char32_t c) {
  switch (c) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

/// The members that make a message without a method a response rather than a request.
struct ResponseMembers {
  json::RawJSON Result; ///< "result"
  json::RawJSON Error;  ///< "error"
};
Error fromJSON(json::Reader &in, ResponseMembers &out) {
  return in.readRecord({{"result", json::into(out.Result)}, {"error", json::into(out.Error)}});
}

} // namespace

std::string_view trimUnicodeWhitespace(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size()) {
    const json::UTF8Step step = json::decodeUTF8(line, start);
    if (!step.valid || !isSpace(step.codePoint)) break;
    start += step.length;
  }
  std::size_t end = line.size();
  while (end > start) {
    // Find where the last code point starts: at most three continuation bytes back.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80)
      --lead;
    const json::UTF8Step step = json::decodeUTF8(line.substr(0, end), lead);
    if (!step.valid || lead + step.length != end || !isSpace(step.codePoint)) break;
    end = lead;
  }
  return line.substr(start, end - start);
}

Message classify(std::string_view text) {
  Message message;
  text = trimUnicodeWhitespace(text);
  if (text.empty()) return message;
  if (json::decode(text, message.request).failed()) {
    message.kind = MessageKind::Undecodable;
    return message;
  }
  const rpcRequest &r = message.request;
  if (!r.ID) {
    message.kind = MessageKind::Notification;
    return message;
  }
  message.kind = MessageKind::Request;
  // Only a message without a method can be a response; the second look costs nothing else.
  if (r.Method.empty()) {
    ResponseMembers members;
    if (!json::decode(text, members).failed() &&
        (!members.Result.text.empty() || !members.Error.text.empty()))
      message.kind = MessageKind::Response;
  }
  return message;
}

rpcResponse parseErrorResponse() {
  return {std::string(kJSONRPCVersion), std::nullopt, std::nullopt,
          rpcError{kParseError, "Parse error", {}}, std::nullopt};
}

} // namespace lumaquist::core
