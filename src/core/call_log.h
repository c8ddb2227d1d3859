// The call log (LUMAQUIST_LOG=calls): one line on standard error per tool call, written when the
// call ends, so a user can read in the host's log files what each call came to. Remote mode's
// access lines, its notes and the URL it serves go through the same log.
//
// Every field is escaped before it is cut, and the cut keeps the escape whole, so no byte a
// client sends can end a field or a line: in the text form a value is bare only when it holds
// nothing but visible ASCII other than `"`, `=` and `\`, and else a double-quoted JSON string;
// in the JSON form every line is one object.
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
/// (LUMAQUIST_LOG_FORMAT=json) one object; both hold the same fields. Keys are the caller's
/// literals; values may hold any bytes.
class LogFields {
public:
  /// Room for the fields of the longest usual line, made once.
  LogFields() { fields_.reserve(16); }
  /// Text of the client's (a method, a path, a tool name): quoted and cut in either form.
  LogFields &text(std::string_view key, std::string_view value);
  /// A word (an address, an outcome, a request id, a client's name): bare in the text form, a
  /// string in JSON. One that is empty, longer than a field shows, or holds a byte a bare value
  /// cannot (a blank, a quote, `=`, a backslash, a control byte, any byte past ASCII) is
  /// quoted and cut as text is, so a word may hold the client's bytes.
  LogFields &word(std::string_view key, std::string_view value);
  /// A JSON value of the client's (a request's id): in the text form bare when its compact JSON
  /// is a word, the string itself when it is a string, else its compact JSON quoted; in JSON, a
  /// string holding its compact JSON. Cut as text is.
  LogFields &value(std::string_view key, const json::Value &value);
  LogFields &number(std::string_view key, long long value);

private:
  friend class CallLog;
  enum class Kind {
    Text,
    Word,
    Number,
    StringValue ///< a JSON string: its text, and in JSON its JSON text
  };
  struct Field {
    std::string_view key;
    Kind kind;
    std::string value; ///< no more of it than the longest field shows, and one byte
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

  /// The first line of remote mode, written at once (waiting for the descriptor if need be):
  /// the bare URL in the text form, `{"time", "kind":"serving", "url"}` in JSON.
  void serving(std::string_view url);

  /// A line of `kind` ("http", "call") with `fields`, after the UTC time.
  void write(std::string_view kind, const LogFields &fields);

  /// One call ended (the line waits for flush(), which the loops call before they wait): the
  /// UTC time, its request id, the tool, what it came to (the answer's HTTP status, or a
  /// failure class such as "timeout"), the answer's bytes as they came, and the milliseconds
  /// since the call was read; then, for a call of remote mode, who called, the request id and
  /// the trace context. Never an argument value or key.
  void record(const std::optional<json::Value> &id, std::string_view tool, std::string_view outcome,
              std::size_t bytes, std::chrono::milliseconds elapsed,
              const tools::CallOrigin &origin = {});

  /// Any other line (the drain, the tokens), prefixed with the UTC time. In the text form the
  /// text is written as it is, its control bytes escaped; in JSON, it is the object's
  /// "message". Either way it is cut to a bounded length.
  void note(std::string_view text);

  /// Writes the waiting lines the descriptor takes now, without waiting.
  void flush();

  /// The bytes of the lines waiting to be written.
  std::size_t pending() const { return pending_.size(); }
  /// Every line dropped since start.
  std::size_t droppedInAll() const { return droppedInAll_; }

  /// `text` as a quoted JSON string of at most a bounded length: past it, cut after a whole
  /// character or escape and marked with "..." inside the closing quote.
  static std::string textField(std::string_view text);

private:
  std::string noteLine(std::string_view text) const;
  void append(std::string_view line);

  int fd_;
  bool json_ = false;
  std::string pending_; ///< whole lines not yet written
  std::size_t dropped_ = 0;
  std::size_t droppedInAll_ = 0;
};

} // namespace lumaquist::core
