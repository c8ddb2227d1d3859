#include "core/call_log.h"

#include "json/writer.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace lumaquist::core {

namespace {

/// Lines wait up to this much for a descriptor that does not take them; past it they are
/// dropped. A few hundred lines: enough to ride out a slow reader, never a growing heap.
constexpr std::size_t kMaxPending = std::size_t{64} << 10;
/// An id or a tool name longer than this is cut (they are the client's text), so that every
/// line stays far below PIPE_BUF and a pipe takes it whole or not at all.
constexpr std::size_t kMaxFieldBytes = 80;
/// What one write takes at most: whole lines up to a page, the room a writable pipe has.
constexpr std::size_t kPageBytes = 4096;

/// "2026-12-15T23:59:01.123Z"
std::string utcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1'000'000);
  return text;
}

/// `text` with at most kMaxFieldBytes of it kept, cut marked with "...".
std::string cut(std::string text) {
  if (text.size() <= kMaxFieldBytes) return text;
  text.resize(kMaxFieldBytes);
  return text.append("...");
}

} // namespace

LogFields &LogFields::text(std::string_view key, std::string_view value) {
  fields_.push_back({key, CallLog::textField(value), Kind::Quoted});
  return *this;
}

LogFields &LogFields::word(std::string_view key, std::string_view value) {
  fields_.push_back({key, std::string(value), Kind::Word});
  return *this;
}

LogFields &LogFields::number(std::string_view key, long long value) {
  fields_.push_back({key, std::to_string(value), Kind::Number});
  return *this;
}

void CallLog::write(std::string_view kind, const LogFields &fields) {
  std::string line;
  if (!json_) {
    line = utcNow();
    line.append(" ").append(kind);
    for (const LogFields::Field &f : fields.fields_)
      line.append(" ").append(f.key).append("=").append(f.value);
  } else {
    line = "{\"time\":\"" + utcNow() + "\",\"kind\":" + textField(kind);
    for (const LogFields::Field &f : fields.fields_) {
      line.append(",\"").append(f.key).append("\":");
      line.append(f.kind == LogFields::Kind::Word ? textField(f.value) : f.value);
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
  fields.word("id", id ? valueField(*id) : "-").text("tool", tool).word("outcome", outcome);
  fields.number("bytes", static_cast<long long>(bytes)).number("ms", elapsed.count());
  // The request's own fields were checked when it was read: visible characters, no blanks.
  if (!origin.requestId.empty())
    fields.word("client", origin.client).word("request", origin.requestId);
  if (!origin.traceparent.empty()) fields.word("trace", origin.traceparent);
  write("call", fields);
}

void CallLog::note(std::string_view text) {
  if (json_) {
    append("{\"time\":\"" + utcNow() + "\",\"kind\":\"note\",\"message\":" +
           json::composed([&](json::Writer &w) { w.string(text); }) + "}\n");
    return;
  }
  std::string line = utcNow();
  line.append(" ").append(text).push_back('\n');
  append(line);
}

std::string CallLog::valueField(const json::Value &value) {
  return cut(json::composed([&](json::Writer &w) { w.value(value); }));
}

std::string CallLog::textField(std::string_view text) {
  return cut(json::composed([&](json::Writer &w) { w.string(text); }));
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
      pending_ = utcNow() + " log: " + std::to_string(dropped_) +
                 " lines dropped: standard error was not read\n";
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
    // Written, partly written (the rest of that line is dropped, never split across another),
    // or failed for good: the line is done with either way.
    pending_.erase(0, end);
  }
}

} // namespace lumaquist::core
