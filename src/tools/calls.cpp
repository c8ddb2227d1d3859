#include "tools/calls.h"

#include "base/text.h"
#include "tools/args.h"
#include "tools/catalogue.h"
#include "tools/table.h"
#include "json/layout.h"

#include <new>
#include <optional>
#include <string>

namespace lumaquist::tools {

namespace {

/// `/v1/profiles/<platform>/<name><suffix>` with both texts encoded as single path segments,
/// so a "/" or "?" inside them can add neither a segment nor a query.
std::string profilePath(const std::string &platform, const std::string &name,
                        std::string_view suffix) {
  std::string path = "/v1/profiles/";
  path.append(service::pathSegmentEscape(platform)).push_back('/');
  path.append(service::pathSegmentEscape(name)).append(suffix);
  return path;
}

/// The semantic_search body, members in ascending order: "filters" only with a platform (the
/// whole text as one list element), "limit" only when positive, then "query".
json::RawJSON searchBody(const Arguments &args) {
  const std::string platform = strArg(args, "platform");
  const std::int64_t limit = intArg(args, "limit");
  return {json::composed([&](json::Writer &out) {
    out.beginObject();
    if (!platform.empty()) {
      out.key("filters");
      out.beginObject();
      out.key("platforms");
      out.beginArray();
      out.string(platform);
      out.endArray();
      out.endObject();
    }
    if (limit > 0) {
      out.key("limit");
      out.integer(limit);
    }
    out.key("query");
    out.string(strArg(args, "query"));
    out.endObject();
  })};
}

} // namespace

Expected<service::HTTPRequest> getPost(const service::APIClient &client, const Arguments &args) {
  const std::int64_t id = intArg(args, "id");
  if (id == 0) return Error("id is required");
  return client.prepareGet("/v1/posts/" + std::to_string(id), {});
}

Expected<service::HTTPRequest> getProfile(const service::APIClient &client, const Arguments &args) {
  const std::string platform = strArg(args, "platform"), name = strArg(args, "name");
  if (platform.empty() || name.empty()) return Error("platform and name are required");
  return client.prepareGet(profilePath(platform, name, ""), {});
}

Expected<service::HTTPRequest> getProfileStats(const service::APIClient &client,
                                               const Arguments &args) {
  const std::string platform = strArg(args, "platform"), name = strArg(args, "name");
  if (platform.empty() || name.empty()) return Error("platform and name are required");
  service::Query query;
  if (std::string days = strArg(args, "days"); !days.empty()) query["days"] = std::move(days);
  return client.prepareGet(profilePath(platform, name, "/stats"), query);
}

Expected<service::HTTPRequest> semanticSearch(const service::APIClient &client,
                                              const Arguments &args) {
  if (strArg(args, "query").empty()) return Error("query is required");
  return client.preparePost("/v1/search", searchBody(args));
}

Expected<service::HTTPRequest> getBalance(const service::APIClient &client, const Arguments &) {
  return client.prepareGet("/v1/account/balance", {});
}

Error fromJSON(json::Reader &in, toolCallParams &out) {
  return in.readRecord({{"name", json::into(out.Name)}, {"arguments", json::into(out.Arguments)}});
}

void toJSON(json::Writer &out, const contentBlock &block) {
  out.beginObject();
  out.key("type");
  out.string(block.Type);
  out.key("text");
  std::visit([&out](const auto &text) { out.string(text); }, block.Text);
  out.endObject();
}

void toJSON(json::Writer &out, const toolCallResult &result) {
  out.beginObject();
  writeMembers(out, result);
  out.endObject();
}

void writeMembers(json::Writer &out, const toolCallResult &result) {
  out.key("content");
  out.beginArray();
  for (const contentBlock &block : result.Content)
    toJSON(out, block);
  out.endArray();
  if (!result.StructuredContent.empty()) {
    out.key("structuredContent");
    out.compacted(result.StructuredContent);
  }
  if (result.IsError) {
    out.key("isError");
    out.boolean(true);
  }
}

namespace {

/// The request of the tool `name`, after its checks.
Expected<service::HTTPRequest> requestFor(const service::APIClient &client,
                                          const ToolOptions &options, std::string_view name,
                                          const Arguments &args) {
  const std::optional<std::size_t> index = toolIndex(name);
  if (!index || !options.offered.test(*index)) {
    std::string message = "unknown tool: ";
    message.append(name);
    // A tool of the catalogue is unknown only because LUMAQUIST_TOOLS leaves it out: say so,
    // or the user looks for a typo that is not there.
    if (index) message.append(" (not offered: LUMAQUIST_TOOLS)");
    return Error(std::move(message));
  }
  if (!options.caller.test(*index))
    return Error("unknown tool: " + std::string(name) + " (not offered to this caller)");
  const ToolRow &tool = kToolTable[*index];
  if (tool.buildRequest) return tool.buildRequest(client, args);
  if (!tool.required.empty() && strArg(args, tool.required).empty())
    return Error(std::string(tool.required) + " is required");
  return client.prepareGet(tool.path, toStringMap(args));
}

} // namespace

Error AnswerMeasure::refusal() const {
  return Error(answerTooLargeMessage(limit_, std::nullopt));
}

Expected<std::unique_ptr<PreparedCall>> prepareToolCall(const service::APIClient &client,
                                                        const ToolOptions &options,
                                                        std::string_view name,
                                                        const json::RawJSON &arguments) {
  Expected<Arguments> args = readArguments(arguments.text);
  if (!args) return wrap("invalid arguments", args.error());
  Expected<service::HTTPRequest> request = requestFor(client, options, name, *args);
  if (!request) return request.error();
  auto call = std::make_unique<PreparedCall>(options);
  call->tool = kToolTable[*toolIndex(name)].name;
  call->request = std::move(*request);
  call->request.observer = &call->measure;
  call->request.stats = &call->stats;
  return call;
}

toolCallResult finishToolCall(PreparedCall &call, Expected<Buffer> answer) {
  // Memory for one answer can run out (a service may send anything up to the limits): that
  // fails the call, not the process.
  const std::size_t limit = call.measure.limit();
  try {
    if (!answer) return errorResult(answer.error().message(), limit);
    Expected<toolCallResult> result =
        successResult(std::move(*answer), call.measure, call.structured);
    if (!result) {
      call.overLimit = true;
      return errorResult(result.error().message(), limit);
    }
    return std::move(*result);
  } catch (const std::bad_alloc &) {
    call.overLimit = true;
    return errorResult(
        wrap(service::kReadResponse, Error("out of memory shaping the answer")).message(), limit);
  }
}

namespace {

/// `body` compacted as structuredContent in the form `structured` asks for, or "" when it is no
/// JSON or its compact text is larger than `limit` (then it could not fit beside the text).
std::string structuredOf(std::string_view body, Structured structured, std::size_t limit) {
  std::string out;
  if (structured == Structured::None || body.size() > limit) return out;
  if (!json::appendCompact(out, body)) return {};
  if (structured == Structured::Object && out.front() != '{') {
    std::string wrapped;
    wrapped.reserve(out.size() + kStructuredWrapper.size() + 5);
    wrapped.append("{\"").append(kStructuredWrapper).append("\":").append(out).append("}");
    out = std::move(wrapped);
  }
  if (out.size() > limit) return {};
  return out;
}

} // namespace

Expected<toolCallResult> successResult(Buffer body, AnswerMeasure &measured,
                                       Structured structured) {
  // The structured copy is made before the text takes the body; both are held to the limit
  // together, so one answer never carries more than the limit, however it is split.
  std::string structuredText = structuredOf(body.view(), structured, measured.limit());
  json::EscapedText text = measured.finish(std::move(body));
  if (text.size() > measured.limit())
    return wrap(service::kReadResponse,
                Error(answerTooLargeMessage(measured.limit(), text.size())));
  toolCallResult result;
  if (structuredText.size() <= measured.limit() - text.size())
    result.StructuredContent = std::move(structuredText);
  result.Content.push_back({"text", std::move(text)});
  return result;
}

toolCallResult errorResult(std::string_view message, std::size_t limit) {
  constexpr std::string_view kPrefix = "Error: ";
  std::string tooLarge;
  if (const std::size_t size = kPrefix.size() + json::escapedSize(message); size > limit) {
    tooLarge = wrap(service::kReadResponse, Error(answerTooLargeMessage(limit, size))).message();
    message = tooLarge;
  }
  toolCallResult result;
  result.Content.push_back({"text", std::string(kPrefix).append(message)});
  result.IsError = true;
  return result;
}

std::string outcomeOf(const PreparedCall &call) {
  switch (call.stats.failure) {
  case service::FailureClass::None:
    break;
  case service::FailureClass::Timeout:
    return "timeout";
  case service::FailureClass::Connect:
    return "connect";
  case service::FailureClass::TLS:
    return "tls";
  case service::FailureClass::Proxy:
    return "proxy";
  case service::FailureClass::Limit:
    return "limit";
  case service::FailureClass::Other:
    return "error";
  }
  if (call.overLimit) return "limit";
  return std::to_string(call.stats.status);
}

std::string answerTooLargeMessage(std::size_t limit, std::optional<std::size_t> size) {
  std::string message = "answer text ";
  if (size) message.append("of ").append(std::to_string(*size)).append(" bytes is ");
  message.append("larger than the ").append(byteLimitText(limit)).append(" limit of ");
  return message.append(kMaxAnswerBytesVariable);
}

} // namespace lumaquist::tools
