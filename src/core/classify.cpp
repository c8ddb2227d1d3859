#include "core/classify.h"

#include "views/views.h"

#include "json/scanner.h"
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

/// A string member of params that only some methods need: a value of another kind is noted,
/// not an error, since the method that decides whether it matters may come after params.
struct LooseText {
  std::string text;
  bool wrongKind = false;
  bool named = false; ///< a string stood there, even an empty one
};
Error fromJSON(json::Reader &in, LooseText &out) {
  const json::TokenKind kind = in.peek();
  if (kind == json::TokenKind::String) out.named = true;
  if (kind == json::TokenKind::String || kind == json::TokenKind::Null)
    return in.readString(out.text);
  out.wrongKind = true;
  return in.skipValue();
}

/// A dynamic member of params that only some methods need: a value that does not decode (a
/// number past the largest double) is noted, not an error, for the same reason.
struct LooseValue {
  std::optional<json::Value> value;
  bool undecodable = false;
};
Error fromJSON(json::Reader &in, LooseValue &out) {
  const std::size_t start = in.startOfValue();
  if (Error e = in.skipValue()) return e;
  Expected<json::Value> value = json::parse(in.textFrom(start));
  if (!value)
    out.undecodable = true;
  else if (value->isNull())
    out.value.reset();
  else
    out.value = std::move(*value);
  return {};
}

/// A member's bytes as sent, checked and left in the message's text.
struct Span {
  std::string_view text;
};
Error fromJSON(json::Reader &in, Span &out) {
  const std::size_t start = in.startOfValue();
  if (Error e = in.skipValue()) return e;
  out.text = in.textFrom(start);
  return {};
}

/// The params of a message, read in its one walk before its method is known: the union of the
/// members of the methods whose params a reader needs ("tools/call", "initialize",
/// "notifications/cancelled" and "resources/read"), and the _meta beside them. The method then
/// keeps its own.
struct ParamsMembers {
  std::string_view text;     ///< params as sent; empty when absent
  bool record = false;       ///< params were an object or null: the records decode
  LooseText name;            ///< "name" (tools/call)
  json::RawJSON arguments;   ///< "arguments" (tools/call)
  LooseText protocolVersion; ///< "protocolVersion" (initialize)
  Span capabilities;         ///< "capabilities" (initialize)
  LooseText uri;             ///< "uri" (resources/read)
  LooseValue requestID;      ///< "requestId" (notifications/cancelled)
  Span meta;                 ///< "_meta"
};
Error fromJSON(json::Reader &in, ParamsMembers &out) {
  // Only the last params of a message counts.
  out = ParamsMembers{};
  const std::size_t start = in.startOfValue();
  const json::TokenKind kind = in.peek();
  out.record = kind == json::TokenKind::Object || kind == json::TokenKind::Null;
  Error e = out.record ? in.readRecord({{"name", json::intoRecord(out.name)},
                                        {"arguments", json::into(out.arguments)},
                                        {"protocolversion", json::intoRecord(out.protocolVersion)},
                                        {"capabilities", json::intoRecord(out.capabilities)},
                                        {"uri", json::intoRecord(out.uri)},
                                        {"requestid", json::intoRecord(out.requestID)},
                                        {"_meta", json::intoRecord(out.meta)}})
                       : in.skipValue();
  out.text = in.textFrom(start);
  return e;
}

/// The params of a message, made only when it has any: most messages but tool calls (a ping, a
/// list) have none, and then build no set of members at all.
struct ParamsWhenPresent {
  std::optional<ParamsMembers> members;
};
Error fromJSON(json::Reader &in, ParamsWhenPresent &out) {
  return fromJSON(in, out.members.emplace());
}

/// Whether a member is there at all; its value is checked and skipped.
struct Presence {
  bool seen = false;
};
Error fromJSON(json::Reader &in, Presence &out) {
  out.seen = true;
  return in.skipValue();
}

/// A whole message as one record: the request's members, its params, and the members that
/// make a message without a method a response rather than a request.
struct Envelope {
  // Its members are default-initialized, not value-initialized: an aggregate's braces would
  // clear the params' whole storage before every message.
  explicit Envelope(rpcRequest &r) : request(r) {}

  rpcRequest &request;
  ParamsWhenPresent params;
  Presence result; ///< "result"
  Presence error;  ///< "error"
};
Error fromJSON(json::Reader &in, Envelope &out) {
  return in.readRecord({{"jsonrpc", json::into(out.request.JSONRPC)},
                        {"id", json::into(out.request.ID)},
                        {"method", json::into(out.request.Method)},
                        {"params", json::intoRecord(out.params)},
                        {"result", json::intoRecord(out.result)},
                        {"error", json::intoRecord(out.error)}});
}

/// Keeps what `method`'s own params record takes of `params`: none when its members are not of
/// the record's kinds, or params are neither an object nor null.
void keepMethodParams(std::string_view method, ParamsMembers &params, MessageParams &out) {
  if (!params.record) return;
  if (method == "tools/call") {
    if (!params.name.wrongKind) {
      out.toolCall =
          tools::toolCallParams{std::move(params.name.text), std::move(params.arguments)};
      out.toolNamed = params.name.named;
    }
  } else if (method == "initialize") {
    if (!params.protocolVersion.wrongKind)
      out.protocolVersion = std::move(params.protocolVersion.text);
    // Most clients declare no extension: their capabilities are not decoded at all.
    const std::string_view capabilities = params.capabilities.text;
    if (capabilities.find(views::kExtensionName) != std::string_view::npos)
      if (const Expected<json::Value> value = json::parse(capabilities);
          value && value->kind() == json::Value::Kind::Object)
        out.declaresViews = declaresViews(value->asObject());
  } else if (method == "notifications/cancelled") {
    if (!params.requestID.undecodable) out.requestId = std::move(params.requestID.value);
  } else if (method == "resources/read") {
    if (!params.uri.wrongKind) out.resourceURI = std::move(params.uri.text);
  }
}

/// What the params of a request for `method` carry for their readers: the method's record, and
/// with `readMeta` the members of _meta. A request without _meta, or without the revision's
/// namespace or a trace context anywhere in its params, decodes no _meta at all.
MessageParams readParams(std::string_view method, ParamsMembers &params, bool readMeta) {
  MessageParams out;
  keepMethodParams(method, params, out);
  if (!readMeta || params.meta.text.empty()) return out;
  const bool namesRevision = params.text.find("io.modelcontextprotocol/") != std::string_view::npos;
  const bool namesTrace = params.text.find("traceparent") != std::string_view::npos;
  if (!namesRevision && !namesTrace) return out;
  // The names of _meta are matched exactly: they are namespaced keys, not record fields.
  const Expected<json::Value> value = json::parse(params.meta.text);
  if (!value || value->kind() != json::Value::Kind::Object) return out;
  if (namesRevision) out.meta = readRequestMeta(value->asObject());
  if (namesTrace)
    if (const std::string *trace = json::stringMember(value->asObject(), "traceparent"))
      out.traceparent = *trace;
  return out;
}

/// Walks a batch's elements as a parse would check them: numbers must convert.
struct BatchCheck {
  std::string_view text;
  Error onScalar(json::TokenKind kind, std::string_view raw) {
    if (kind != json::TokenKind::Number) return {};
    double ignored = 0;
    return json::decodeNumber(raw, static_cast<std::size_t>(raw.data() - text.data()), ignored);
  }
  void onBegin(bool) {}
  void onKey(std::string_view) {}
  void onEnd(bool) {}
};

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

Message classify(std::string_view text, bool readMeta) {
  Message message;
  text = trimUnicodeWhitespace(text);
  if (text.empty()) return message;
  Envelope envelope(message.request);
  if (json::decode(text, envelope).failed()) {
    message.kind = MessageKind::Undecodable;
    return message;
  }
  const rpcRequest &r = message.request;
  if (envelope.params.members)
    message.params = readParams(r.Method, *envelope.params.members, readMeta);
  if (!r.ID)
    message.kind = MessageKind::Notification;
  else if (r.Method.empty() && (envelope.result.seen || envelope.error.seen))
    message.kind = MessageKind::Response; // only a message without a method can be one
  else
    message.kind = MessageKind::Request;
  return message;
}

Expected<std::vector<std::string_view>> batchElements(std::string_view text) {
  std::vector<std::string_view> elements;
  json::Scanner scanner(text);
  BatchCheck check{text};
  if (Error e = scanner.expect('[')) return e;
  if (Error e = scanner.enter(0)) return e;
  if (!scanner.consumeIf(']')) {
    do {
      scanner.skipSpace();
      const std::size_t start = scanner.offset();
      if (Error e = scanner.walk(check)) return e;
      elements.push_back(text.substr(start, scanner.offset() - start));
    } while (scanner.consumeIf(','));
    if (Error e = scanner.expect(']')) return e;
  }
  scanner.leave();
  scanner.skipSpace();
  if (scanner.offset() != text.size()) return Error("expected the end of the batch");
  return elements;
}

rpcResponse parseErrorResponse() {
  return {std::string(kJSONRPCVersion), std::nullopt, std::nullopt,
          rpcError{kParseError, "Parse error", {}}, std::nullopt};
}

} // namespace lumaquist::core
