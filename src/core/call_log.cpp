#include "core/call_log.h"

#include "json/escape_rules.h"
#include "json/utf8.h"
#include "json/writer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace lumaquist::core {

namespace {

/// Lines wait up to this much for a descriptor that does not take them; past it they are
/// dropped. A few hundred lines: enough to ride out a slow reader, never a growing heap.
constexpr std::size_t kMaxPending = std::size_t{64} << 10;
/// A field longer than this, escaped and quoted, is cut (most are the client's text), so that
/// every line stays far below PIPE_BUF and a pipe takes it whole or not at all.
constexpr std::size_t kMaxFieldBytes = 80;
/// Room for a usual line, made once: an access line with every field is about 200 bytes.
constexpr std::size_t kTypicalLineBytes = 256;
/// A note longer than this is cut: notes quote the issuer's or the system's error messages.
constexpr std::size_t kMaxNoteBytes = 1024;
/// What one write takes at most: whole lines up to a page, the room a writable pipe has.
constexpr std::size_t kPageBytes = 4096;
/// What marks a cut, inside the closing quote.
constexpr std::string_view kCutMark = "...";

/// "2026-12-15T23:59:01.123Z"
/// Appends the UTC time to the millisecond, "2026-03-01T12:00:00.123Z". The date and time of
/// day change once a second, so they are formatted once a second.
void appendUTCNow(std::string &out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t formattedSecond = -1;
  thread_local char secondText[32];
  thread_local std::size_t secondLength = 0;
  if (now.tv_sec != formattedSecond) {
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    secondLength = std::strftime(secondText, sizeof secondText, "%Y-%m-%dT%H:%M:%S", &parts);
    formattedSecond = now.tv_sec;
  }
  const long millis = now.tv_nsec / 1'000'000;
  const char tail[] = {'.', static_cast<char>('0' + millis / 100),
                       static_cast<char>('0' + millis / 10 % 10),
                       static_cast<char>('0' + millis % 10), 'Z'};
  out.append(secondText, secondLength).append(tail, sizeof tail);
}

std::string utcNow() {
  std::string text;
  appendUTCNow(text);
  return text;
}

/// The bytes of the character or escape that starts at `escaped[i]`, in text the JSON writer
/// escaped: an escape (`\n`, `\u001f`) or one whole UTF-8 sequence (the writer leaves only
/// valid ones).
std::size_t unitAt(std::string_view escaped, std::size_t i) {
  const auto lead = static_cast<unsigned char>(escaped[i]);
  if (lead == '\\') return i + 1 < escaped.size() && escaped[i + 1] == 'u' ? 6 : 2;
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  return lead < 0xF0 ? 3 : 4;
}

/// `text` as a quoted JSON string of at most `room` bytes, quotes included: past it, the
/// escaped text is cut after a whole character or escape and ends with kCutMark.
void appendQuotedWithin(std::string &out, std::string_view text, std::size_t room) {
  // Each byte escapes to at least one, so the first `room` bytes are all a cut can keep; a
  // UTF-8 sequence they split ends past what the cut keeps.
  const std::string_view head = text.substr(0, room);
  out.push_back('"');
  const std::size_t start = out.size();
  json::appendEscaped(out, head);
  if (head.size() == text.size() && out.size() - start + 2 <= room) {
    out.push_back('"');
    return;
  }
  const std::string_view escaped = std::string_view(out).substr(start);
  const std::size_t keep = room - 2 - kCutMark.size();
  std::size_t end = 0;
  while (end < escaped.size()) {
    const std::size_t next = end + unitAt(escaped, end);
    if (next > keep) break;
    end = next;
  }
  out.resize(start + end);
  out.append(kCutMark).push_back('"');
}

std::string quotedWithin(std::string_view text, std::size_t room) {
  std::string quoted;
  appendQuotedWithin(quoted, text, room);
  return quoted;
}

/// Whether the text form may write `value` bare: a logfmt reader takes it whole as one value.
bool bare(std::string_view value) {
  if (value.empty() || value.size() > kMaxFieldBytes) return false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b >= 0x7F || b == '"' || b == '=' || b == '\\') return false;
  }
  return true;
}

/// `text` with its control bytes written as JSON escapes, cut after a whole character or escape
/// to at most kMaxNoteBytes (then ending with kCutMark): a note's text form, one line whatever
/// it quotes.
std::string noteText(std::string_view text) {
  const std::size_t keep = kMaxNoteBytes - kCutMark.size();
  std::string out;
  std::size_t cutAt = 0; // where a cut ends: the end of the last unit within `keep`
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20) {
      const json::EscapeText escape = json::rules::inString(b);
      out.append(escape.view());
      ++i;
    } else {
      const std::size_t length = json::decodeUTF8(text, i).length;
      out.append(text.substr(i, length));
      i += length;
    }
    if (out.size() <= keep) cutAt = out.size();
    if (out.size() > kMaxNoteBytes) {
      out.resize(cutAt);
      return out.append(kCutMark);
    }
  }
  return out;
}

/// What a field keeps of a value (a tool's name may be megabytes long): a byte past what the
/// longest field shows, so that it is still cut where the whole value would be.
std::string kept(std::string_view value) {
  return std::string(value.substr(0, kMaxFieldBytes + 1));
}

} // namespace

LogFields &LogFields::text(std::string_view key, std::string_view value) {
  fields_.push_back({key, Kind::Text, kept(value)});
  return *this;
}

LogFields &LogFields::word(std::string_view key, std::string_view value) {
  fields_.push_back({key, Kind::Word, kept(value)});
  return *this;
}

LogFields &LogFields::value(std::string_view key, const json::Value &value) {
  // Any other value's compact JSON is a word: `id=7` in the text form, `"id":"7"` in JSON.
  if (value.kind() == json::Value::Kind::String)
    fields_.push_back({key, Kind::StringValue, value.asString()});
  else
    fields_.push_back({key, Kind::Word, json::composed([&](json::Writer &w) { w.value(value); })});
  return *this;
}

LogFields &LogFields::number(std::string_view key, long long value) {
  fields_.push_back({key, Kind::Number, std::to_string(value)});
  return *this;
}

void CallLog::serving(std::string_view url) {
  std::string line = std::string(url) + "\n";
  if (json_) {
    line = "{\"time\":\"" + utcNow() + "\",\"kind\":\"serving\",\"url\":";
    json::appendQuoted(line, url);
    line.append("}\n");
  }
  // At start, before the loop: the host may read this line to learn the port, so it goes out
  // now, whole.
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void CallLog::write(std::string_view kind, const LogFields &fields) {
  using Kind = LogFields::Kind;
  std::string line;
  line.reserve(kTypicalLineBytes);
  // A field's value as this log's form writes it.
  const auto appendValue = [&](const LogFields::Field &f) {
    switch (f.kind) {
    case Kind::Number:
      line.append(f.value);
      return;
    case Kind::Word:
      if (!json_ && bare(f.value))
        line.append(f.value);
      else
        appendQuotedWithin(line, f.value, kMaxFieldBytes);
      return;
    case Kind::StringValue:
      appendQuotedWithin(
          line, json_ ? json::composed([&](json::Writer &w) { w.string(f.value); }) : f.value,
          kMaxFieldBytes);
      return;
    case Kind::Text:
      break;
    }
    appendQuotedWithin(line, f.value, kMaxFieldBytes);
  };
  if (!json_) {
    appendUTCNow(line);
    line.append(" ").append(kind);
    for (const LogFields::Field &f : fields.fields_) {
      line.append(" ").append(f.key).append("=");
      appendValue(f);
    }
  } else {
    line.append("{\"time\":\"");
    appendUTCNow(line);
    line.append("\",\"kind\":");
    appendQuotedWithin(line, kind, kMaxFieldBytes);
    for (const LogFields::Field &f : fields.fields_) {
      line.append(",\"").append(f.key).append("\":");
      appendValue(f);
    }
    line.push_back('}');
  }
  line.push_back('\n');
  append(line);
}

void CallLog::record(const std::optional<json::Value> &id, std::string_view tool,
                     std::string_view outcome, std::size_t bytes, std::chrono::milliseconds elapsed,
                     const tools::CallOrigin &origin) {
  LogFields fields;
  if (id)
    fields.value("id", *id);
  else
    fields.word("id", "-");
  fields.text("tool", tool).word("outcome", outcome);
  fields.number("bytes", static_cast<long long>(bytes)).number("ms", elapsed.count());
  if (!origin.requestId.empty())
    fields.word("client", origin.client).word("request", origin.requestId);
  if (!origin.rule.empty()) fields.word("rule", origin.rule);
  if (!origin.traceparent.empty()) fields.word("trace", origin.traceparent);
  write("call", fields);
}

void CallLog::note(std::string_view text) {
  append(noteLine(text));
}

std::string CallLog::noteLine(std::string_view text) const {
  if (json_)
    return "{\"time\":\"" + utcNow() +
           "\",\"kind\":\"note\",\"message\":" + quotedWithin(text, kMaxNoteBytes) + "}\n";
  std::string line = utcNow();
  line.append(" ").append(noteText(text)).push_back('\n');
  return line;
}

std::string CallLog::textField(std::string_view text) {
  return quotedWithin(text, kMaxFieldBytes);
}

void CallLog::append(std::string_view line) {
  // A long run of calls between two waits of the loop must not fill the buffer: past half of
  // it, what the descriptor takes now goes out at once.
  if (pending_.size() + line.size() > kMaxPending / 2) flush();
  if (pending_.size() + line.size() > kMaxPending) {
    ++dropped_;
    ++droppedInAll_;
    return;
  }
  pending_.append(line);
}

void CallLog::flush() {
  while (!pending_.empty() || dropped_ > 0) {
    if (pending_.empty()) {
      pending_ = noteLine("log: " + std::to_string(dropped_) +
                          " lines dropped: standard error was not read");
      dropped_ = 0;
    }
    // A pipe that polls writable has room for a whole page, so the write below takes whole
    // lines of up to a page at once without waiting.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) return;
    std::size_t end = pending_.find('\n') + 1;
    while (end < pending_.size()) {
      const std::size_t next = pending_.find('\n', end) + 1;
      if (next == 0 || next > kPageBytes) break;
      end = next;
    }
    const ssize_t written = ::write(fd_, pending_.data(), end);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) return;
    // Partly written (a descriptor that is no pipe): the rest waits for the next flush, so the
    // line is never cut short and run into the next. Failed for good: the lines are done with.
    pending_.erase(0, written > 0 ? static_cast<std::size_t>(written) : end);
  }
}

} // namespace lumaquist::core
