// The call log (LUMAQUIST_LOG=calls): one line on standard error per tool call, written when the
// call ends, so a user can read in the host's log files what each call came to.
#pragma once

#include "tools/calls.h"
#include "json/value.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::core {

/// The fields of one log line, in order. The text form writes `key=value` pairs, the JSON form
/// (LUMAQUIST_LOG_FORMAT=json) one object; both hold the same fields.
class LogFields {
public:
  /// Text of the client's (a method, a path, a tool name): quoted and cut in either form.
  LogFields &text(std::string_view key, std::string_view value);
  /// A word of ours with no blank in it (an address, an outcome, an id checked when read, a
  /// request's id as compact JSON): bare in the text form, a string in JSON.
  LogFields &word(std::string_view key, std::string_view value);
  LogFields &number(std::string_view key, long long value);

private:
  friend class CallLog;
  enum class Kind { Quoted, Word, Number };
  struct Field {
    std::string_view key;
    std::string value; ///< for Quoted: already the JSON string
    Kind kind;
  };
  std::vector<Field> fields_;
};

/// Lines to a descriptor that is never waited on: a line goes out only while the descriptor
/// takes it at once, so a host that does not read standard error can neither block the loop
/// nor delay an answer. Lines it does not take wait in a bounded buffer; past the bound they
/// are dropped and counted, and the count is reported once there is room again.
class CallLog {
public:
  explicit CallLog(int fd) : fd_(fd) {}

  /// Writes every line as one JSON object from now on (LUMAQUIST_LOG_FORMAT=json).
  void useJSON() { json_ = true; }

  /// A line of `kind` ("http", "call") with `fields`, after the UTC time.
  void write(std::string_view kind, const LogFields &fields);

  /// One call ended (the line waits for flush(), which the loops call before they wait): the
  /// UTC time, its request id (as compact JSON), the tool, what it came to
  /// (the answer's HTTP status, or a failure class such as "timeout"), the answer's bytes as
  /// they came, and the milliseconds since the call was read; then, for a call of remote mode,
  /// who called, the request id and the trace context. Never an argument value or key.
  void record(const std::optional<json::Value> &id, std::string_view tool, std::string_view outcome,
              std::size_t bytes, std::chrono::milliseconds elapsed,
              const tools::CallOrigin &origin = {});

  /// Any other line (the drain, the tokens), prefixed with the UTC time; `text` must not hold a
  /// line break. In JSON, the text is the object's "message".
  void note(std::string_view text);

  /// Writes the waiting lines the descriptor takes now, without waiting.
  void flush();

  /// The bytes of the lines waiting to be written.
  std::size_t pending() const { return pending_.size(); }
  /// Every line dropped since start.
  std::size_t droppedInAll() const { return droppedInAll_; }

  /// An id, a tool name or another text of the client's as a JSON value, cut to a bounded
  /// length: no byte of it can start a line of its own or pass for another field.
  static std::string valueField(const json::Value &value);
  static std::string textField(std::string_view text);

private:
  void append(std::string_view line);

  int fd_;
  bool json_ = false;
  std::string pending_; ///< whole lines not yet written
  std::size_t dropped_ = 0;
  std::size_t droppedInAll_ = 0;
};

} // namespace lumaquist::core
