// Tool calls: from a tool's name and arguments to one service request, and from the service's
// answer to the text block the assistant reads.
#pragma once

#include "base/error.h"
#include "service/api_client.h"
#include "tools/options.h"
#include "json/answer_text.h"
#include "json/output.h"
#include "json/reader.h"
#include "json/writer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaquist::tools {

/// Params of "tools/call".
struct toolCallParams {
  std::string Name;        ///< "name": the tool, as listed by allTools()
  json::RawJSON Arguments; ///< "arguments": kept undecoded; empty when absent
};
Error fromJSON(json::Reader &in, toolCallParams &out);

/// One block of a tool's result.
struct contentBlock {
  std::string Type; ///< "type": always "text" here
  /// "text": a message, or a service body measured and laid out as it is written (a large
  /// answer is never held as a separate copy of its text).
  std::variant<std::string, json::EscapedText> Text;
};
void toJSON(json::Writer &out, const contentBlock &block);

/// Whether a call's result also carries the answer as structuredContent, and in what form.
enum class Structured {
  None,     ///< the text block alone
  Object,   ///< an object as it came, any other value as {"result": value} (the handshake
            ///< revisions want an object)
  AnyValue, ///< any JSON value as it came (2026-07-28)
};

/// The member that holds an answer that is not an object, under Structured::Object.
inline constexpr std::string_view kStructuredWrapper = "result";

/// The result of "tools/call".
struct toolCallResult {
  std::vector<contentBlock> Content; ///< "content"
  /// "structuredContent": the answer as compact JSON, written as it stands; left out when
  /// empty.
  std::string StructuredContent;
  bool IsError = false; ///< "isError": left out when false
};
void toJSON(json::Writer &out, const toolCallResult &result);
/// Its members without the braces, for a result that adds members of its own.
void writeMembers(json::Writer &out, const toolCallResult &result);

/// Measures a service's answer for its result while the answer arrives (json::MeasureAhead),
/// so that little of the measuring is left once its last byte is in, and refuses the rest of
/// an answer whose text is sure to pass the answer limit.
class AnswerMeasure final : public service::BodyObserver {
public:
  explicit AnswerMeasure(const ToolOptions &options)
      : ahead_(options.layout, options.maxAnswerBytes), limit_(options.maxAnswerBytes) {}
  bool grew(std::string_view bodySoFar) noexcept override { return ahead_.grew(bodySoFar); }
  Error refusal() const override;
  json::EscapedText finish(Buffer body) { return ahead_.finish(std::move(body)); }
  /// The answer limit the text is held to.
  std::size_t limit() const { return limit_; }

private:
  json::MeasureAhead ahead_;
  std::size_t limit_;
};

/// Where a call came from, for its log line (remote mode; empty over standard input).
struct CallOrigin {
  std::string client;      ///< who called: a token's name, a key's digest, or "-"
  std::string requestId;   ///< the HTTP request's X-Request-Id
  std::string traceparent; ///< the W3C trace context passed on with the call, if any
  /// The name of the policy's rule its caller matched, or "-" for none
  /// (LUMAQUIST_HTTP_POLICY_FILE); empty without a policy.
  std::string rule = {};
};

/// A tool call whose checks passed: its one request, and the measure that follows the answer
/// as it arrives. It must stay where it is until the request ends (the request points at it).
struct PreparedCall {
  explicit PreparedCall(const ToolOptions &options) : measure(options) {}
  std::string_view tool; ///< the tool's name, as the catalogue spells it
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  service::HTTPRequest request;
  AnswerMeasure measure;
  service::TransferStats stats; ///< what the request came to, filled in when it ends
  bool overLimit = false;       ///< the answer's text was larger than the answer limit
  CallOrigin origin;
  /// Whether its result carries the answer as structuredContent too.
  Structured structured = Structured::None;
};

/// What a finished call came to, as the call log names it: the answer's HTTP status, or why it
/// failed ("timeout", "connect", "tls", "proxy", "limit", "error").
std::string outcomeOf(const PreparedCall &call);

/// Reads the arguments, applies the tool's checks and makes its one request, without sending
/// it. Fails with "invalid arguments: ...", "unknown tool: <name>" (for a tool `options` do not
/// offer too), a check's message, or the service client's message for a request it cannot
/// make; then nothing is sent.
Expected<std::unique_ptr<PreparedCall>> prepareToolCall(const service::APIClient &client,
                                                        const ToolOptions &options,
                                                        std::string_view name,
                                                        const json::RawJSON &arguments);

/// The result the assistant reads once the call's request has ended with `answer` (the
/// service's body or the service client's error).
toolCallResult finishToolCall(PreparedCall &call, Expected<Buffer> answer);

/// A successful call's result: one text block holding the service's body, laid out as the
/// options say when it is one valid JSON value, or byte for byte otherwise; or
/// "read response: ..." when that text, escaped as it will stand in the response, would be
/// larger than the answer limit. `measured` followed the body as it arrived. With `structured`,
/// a JSON body is also carried compacted as structuredContent when the text and it fit in the
/// answer limit together; when they do not, the result is the text alone.
Expected<toolCallResult> successResult(Buffer body, AnswerMeasure &measured,
                                       Structured structured = Structured::None);

/// A failed call's result: "Error: <message>", with isError set. A message whose text would
/// be larger than `limit` (a huge error body from the service) is replaced by one that says so.
toolCallResult errorResult(std::string_view message, std::size_t limit);

/// The message of an answer whose text is larger than `limit`; `size` when it is known.
std::string answerTooLargeMessage(std::size_t limit, std::optional<std::size_t> size);

} // namespace lumaquist::tools
