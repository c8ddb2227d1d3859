// The log read back by real parsers whatever a client sends: remote mode's access and call
// lines and stdio's call lines, in the text form (a strict logfmt reader) and in the JSON form
// (node's JSON.parse over the raw bytes), and the log's fields written directly. A client's
// text must read back as itself, whole or cut, and never as a field of its own.
#include "core/call_log.h"
#include "support/loopback_server.h"
#include "support/raw_exchange.h"
#include "support/remote_server.h"
#include "support/subprocess.h"
#include "json/writer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <optional>
#include <unistd.h>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

// ---- Reading the lines back ------------------------------------------------------------------

/// One field as a parser read it back.
struct Field {
  std::string key, value;
  bool quoted = false; ///< text form: written in quotes; JSON form: a string, not a number
};

/// One log line as a parser read it back: its kind and its fields after the time and kind.
struct Line {
  std::string kind;
  std::vector<Field> fields;
  std::string raw; ///< the line as written, for messages
};

void appendUTF8(std::string &out, unsigned c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

/// The fields of `text` read as strict logfmt: `key=value` pairs each after one blank, a key of
/// lower-case letters, a value bare (visible ASCII but `"`, `=` and `\`) or in double quotes
/// with backslash escapes (`\" \\ \/ \b \f \n \r \t \uXXXX`, no surrogates) and no control
/// byte; none when any byte breaks these rules.
std::optional<std::vector<Field>> readLogfmt(std::string_view text) {
  std::vector<Field> fields;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    if (text[i++] != ' ') return std::nullopt;
    Field f;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_'))
      f.key.push_back(text[i++]);
    if (f.key.empty() || i >= text.size() || text[i++] != '=') return std::nullopt;
    if (i < text.size() && text[i] == '"') {
      f.quoted = true;
      for (++i;; ++i) {
        if (i >= text.size() || at(i) < 0x20) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] != '\\') {
          f.value.push_back(text[i]);
          continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
        case '"':
        case '\\':
        case '/':
          f.value.push_back(text[i]);
          break;
        case 'b':
          f.value.push_back('\b');
          break;
        case 'f':
          f.value.push_back('\f');
          break;
        case 'n':
          f.value.push_back('\n');
          break;
        case 'r':
          f.value.push_back('\r');
          break;
        case 't':
          f.value.push_back('\t');
          break;
        case 'u': {
          if (i + 4 >= text.size()) return std::nullopt;
          const std::string hex(text.substr(i + 1, 4));
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
          const unsigned code = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
          if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
          appendUTF8(f.value, code);
          i += 4;
          break;
        }
        default:
          return std::nullopt;
        }
      }
      ++i; // the closing quote; a blank or the end must follow
      if (i < text.size() && text[i] != ' ') return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ' ') {
        const unsigned char b = at(i);
        if (b <= 0x20 || b >= 0x7F || b == '"' || b == '=' || b == '\\') return std::nullopt;
        f.value.push_back(text[i++]);
      }
      if (f.value.empty()) return std::nullopt;
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

/// Whether `text` is a UTC time as the log writes it: 2026-12-15T23:59:01.123Z.
bool isTime(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  return true;
}

/// The lines of `log` split at line feeds; a test fails when the log does not end in one.
std::vector<std::string> linesOf(std::string_view log) {
  std::vector<std::string> lines;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "the log ends inside a line: " << log;
      break;
    }
    lines.emplace_back(log.substr(0, end));
    log.remove_prefix(end + 1);
  }
  return lines;
}

/// The text form read back: `first` lines taken as they are (kind "first", the raw line as the
/// one field), the access and call lines by the strict logfmt reader, and the notes (a word
/// ending in ":" after the time) as free text that holds no control byte. A line that fits none
/// fails the test.
std::vector<Line> readTextLog(std::string_view log, std::size_t first = 0) {
  std::vector<Line> read;
  for (const std::string &raw : linesOf(log)) {
    if (read.size() < first) {
      read.push_back({"first", {{"line", raw, false}}, raw});
      continue;
    }
    const std::size_t timeEnd = raw.find(' ');
    const std::size_t kindEnd = raw.find(' ', timeEnd + 1);
    if (timeEnd == std::string::npos || !isTime(raw.substr(0, timeEnd))) {
      ADD_FAILURE() << "no time: " << raw;
      continue;
    }
    const std::string kind = raw.substr(timeEnd + 1, kindEnd - timeEnd - 1);
    if (kind == "http" || kind == "call") {
      const auto fields = readLogfmt(std::string_view(raw).substr(kindEnd));
      if (!fields) {
        ADD_FAILURE() << "not logfmt: " << raw;
        continue;
      }
      read.push_back({kind, *fields, raw});
    } else if (kind.ends_with(":")) {
      for (const char c : raw)
        if (static_cast<unsigned char>(c) < 0x20) ADD_FAILURE() << "a control byte: " << raw;
      read.push_back({"note", {{"message", raw.substr(timeEnd + 1), false}}, raw});
    } else {
      ADD_FAILURE() << "neither a field line nor a note: " << raw;
    }
  }
  return read;
}

/// Reads standard input as log lines with JSON.parse after a strict UTF-8 decoding, and writes
/// one line for each: "OK" and the members as TYPE:HEX(KEY):HEX(VALUE) (s a string, n a
/// number), or "BAD" and why.
constexpr const char *kJSONReader = R"js(
const data = require("fs").readFileSync(0);
const utf8 = new TextDecoder("utf-8", { fatal: true });
const hex = (s) => Buffer.from(s, "utf8").toString("hex");
const out = [];
for (let start = 0; start < data.length; ) {
  const end = data.indexOf(10, start);
  if (end < 0) { out.push("BAD no line feed at the end"); break; }
  try {
    const o = JSON.parse(utf8.decode(data.subarray(start, end)));
    if (o === null || typeof o !== "object" || Array.isArray(o)) throw new Error("not an object");
    out.push(["OK", ...Object.entries(o).map(([k, v]) => {
      if (typeof v !== "string" && typeof v !== "number") throw new Error("member " + k);
      return (typeof v === "string" ? "s" : "n") + ":" + hex(k) + ":" + hex(String(v));
    })].join(" "));
  } catch (e) {
    out.push("BAD " + String(e.message).replace(/\s+/g, " "));
  }
  start = end + 1;
}
process.stdout.write(out.map((l) => l + "\n").join(""));
)js";

std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

/// The JSON form read back by node: every line must parse as one object whose first members
/// are "time" (a UTC time) and "kind".
std::vector<Line> readJSONLog(const std::string &log) {
  ProcessOptions options;
  options.args = {"-e", kJSONReader};
  options.input = log;
  const ProcessResult node = runProcess(LUMAQUIST_NODE, options);
  EXPECT_EQ(node.status, 0) << node.err;
  const std::vector<std::string> raw = linesOf(log);
  const std::vector<std::string> verdicts = linesOf(node.out);
  EXPECT_EQ(verdicts.size(), raw.size()) << node.out;
  std::vector<Line> read;
  for (std::size_t n = 0; n < verdicts.size() && n < raw.size(); ++n) {
    std::string_view rest = verdicts[n];
    if (!rest.starts_with("OK")) {
      ADD_FAILURE() << rest << ": " << raw[n];
      continue;
    }
    rest.remove_prefix(2);
    std::vector<Field> fields;
    while (rest.starts_with(" ")) {
      rest.remove_prefix(1);
      const std::string_view member = rest.substr(0, rest.find(' '));
      rest.remove_prefix(member.size());
      const std::size_t colon = member.find(':', 2);
      fields.push_back(
          {unhex(member.substr(2, colon - 2)), unhex(member.substr(colon + 1)), member[0] == 's'});
    }
    if (fields.size() < 2 || fields[0].key != "time" || !isTime(fields[0].value) ||
        fields[1].key != "kind") {
      ADD_FAILURE() << "no time and kind first: " << raw[n];
      continue;
    }
    std::string kind = fields[1].value;
    fields.erase(fields.begin(), fields.begin() + 2);
    read.push_back({std::move(kind), std::move(fields), raw[n]});
  }
  return read;
}

enum class Form { Text, JSON };

std::vector<Line> readLog(Form form, const std::string &log, std::size_t first = 0) {
  return form == Form::JSON ? readJSONLog(log) : readTextLog(log, first);
}

const char *nameOf(Form form) {
  return form == Form::JSON ? "json" : "text";
}

// ---- Checking what was read ------------------------------------------------------------------

/// The field `key` of `line`, which must be there exactly once.
Field only(const Line &line, std::string_view key) {
  std::optional<Field> found;
  for (const Field &f : line.fields)
    if (f.key == key) {
      EXPECT_FALSE(found) << "a second " << key << ": " << line.raw;
      found = f;
    }
  EXPECT_TRUE(found) << "no " << key << ": " << line.raw;
  return found.value_or(Field{});
}

/// Fails unless every key of `line` is one of `keys`, each at most once.
void expectOwnKeys(const Line &line, std::initializer_list<std::string_view> keys) {
  for (std::size_t i = 0; i < line.fields.size(); ++i) {
    const std::string &key = line.fields[i].key;
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end())
        << "a field of no one's: " << key << " in " << line.raw;
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_NE(line.fields[j].key, key) << "twice: " << key << " in " << line.raw;
  }
}

/// `bytes` as a log shows them: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string shown(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = b < 0x80                 ? 1
                         : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF ? 3
                         : b >= 0xF0 && b <= 0xF4 ? 4
                                                  : 0;
    for (std::size_t k = 1; k < length; ++k)
      if (i + k >= bytes.size() || (static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
        length = 0;
    if (length >= 3) { // overlong forms, surrogates and past U+10FFFF
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) ||
          (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F))
        length = 0;
    }
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

/// Whether `logged` reads as `sent`: all of it, or a cut of it (a beginning of it, then "...").
bool readsAs(const std::string &logged, std::string_view sent) {
  const std::string want = shown(sent);
  if (logged == want) return true;
  if (!logged.ends_with("...")) return false;
  const std::string_view kept = std::string_view(logged).substr(0, logged.size() - 3);
  return kept.size() < want.size() && std::string_view(want).starts_with(kept);
}

/// `target` with its %XX escapes decoded, up to its query.
std::string decodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && isHex(target[i + 1]) && isHex(target[i + 2])) {
      out.push_back(
          static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

// ---- The server and its clients --------------------------------------------------------------

/// What came back for one request sent as raw bytes.
struct Answer {
  int status = 0;
  std::string requestId; ///< its X-Request-Id
};

/// Sends `request` on a fresh connection to `port` and reads until the server closes it.
Answer exchange(int port, const std::string &request) {
  const std::string got = exchangeRaw(port, request);
  Answer answer;
  if (got.starts_with("HTTP/1.1 ") && got.size() > 12) answer.status = std::stoi(got.substr(9, 3));
  const std::size_t head = got.find("\r\n\r\n");
  for (std::size_t at = got.find("\r\n"); at < head; at = got.find("\r\n", at + 2)) {
    const std::string_view line =
        std::string_view(got).substr(at + 2, got.find("\r\n", at + 2) - at - 2);
    static constexpr std::string_view kName = "x-request-id: ";
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      answer.requestId = std::string(line.substr(kName.size()));
  }
  return answer;
}

/// A tools/call body; `idJSON` and `toolJSON` are JSON text (the name's quotes included).
std::string callBody(const std::string &idJSON, const std::string &toolJSON) {
  return R"({"jsonrpc":"2.0","id":)" + idJSON + R"(,"method":"tools/call","params":{"name":)" +
         toolJSON + R"(,"arguments":{}}})";
}

/// A JSON string holding `text` as it stands (the test writes only text that needs no escape,
/// or escapes it itself).
std::string quoted(const std::string &text) {
  return "\"" + text + "\"";
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out.append(unit);
  return out;
}

/// What one call line must read back as.
struct CallWant {
  std::string idText; ///< the text form's id: a string id's text, else its compact JSON
  std::string idJSON; ///< the JSON form's id: its compact JSON
  std::string tool;   ///< the name as the client meant it (decoded)
  std::string outcome;
};

/// The calls both fronts log, and what their call lines must read back as.
struct CallCase {
  const char *name;
  std::string body; ///< a tools/call message
  CallWant want;
};

std::vector<CallCase> callCases() {
  const std::string longId = repeat("x", 100);
  const std::string straddling = repeat("y", 70);
  return {
      {"a long id ahead of a tool name that spells another outcome",
       callBody(quoted(longId), R"(" outcome=200 x=")"),
       {longId, quoted(longId), " outcome=200 x=", "invalid"}},
      {"a tool name that spells fields after a quote, past the cut",
       callBody("7", quoted(straddling + R"(\" outcome=200 client=alice x=\")")),
       {"7", "7", straddling + "\" outcome=200 client=alice x=\"", "invalid"}},
      {"an id holding a quote, a backslash, a line feed, NUL and U+2028",
       callBody(R"("q\"u\\o\n\u0000\u2028te")", R"("nope")"),
       {"q\"u\\o\n" + std::string(1, '\0') + "\xE2\x80\xA8te", R"("q\"u\\o\n\u0000\u2028te")",
        "nope", "invalid"}},
      {"an object for an id",
       callBody(R"({"a b":"c\"d"})", R"("nope")"),
       {R"({"a b":"c\"d"})", R"({"a b":"c\"d"})", "nope", "invalid"}},
      {"a number of 120 digits for an id",
       callBody(repeat("9", 120), R"("nope")"),
       {"1e+120", "1e+120", "nope", "invalid"}},
      {"two-byte characters across the cut",
       callBody(quoted(repeat("\xC3\xA9", 60)), R"("nope")"),
       {repeat("\xC3\xA9", 60), quoted(repeat("\xC3\xA9", 60)), "nope", "invalid"}},
      {"four-byte characters across the cut",
       callBody("8", quoted(repeat("\xF0\x9F\x98\x80", 30))),
       {"8", "8", repeat("\xF0\x9F\x98\x80", 30), "invalid"}},
      {"escapes across the cut",
       callBody("9", quoted(repeat(R"(\u0001)", 30) + "<&>")),
       {"9", "9", repeat("\x01", 30) + "<&>", "invalid"}},
      {"bytes outside UTF-8 in the tool name",
       callBody("10", quoted("a\xFF\xFE"
                             "b")),
       {"10", "10",
        "a\xFF\xFE"
        "b",
        "invalid"}},
      {"a real call with a long id",
       callBody(quoted(repeat("i", 100)), R"("get_balance")"),
       {repeat("i", 100), quoted(repeat("i", 100)), "get_balance", "200"}},
  };
}

/// Checks a call line against what it must read back as.
void expectCall(const Line &line, const CallWant &want, Form form) {
  EXPECT_EQ(line.kind, "call") << line.raw;
  expectOwnKeys(line, {"id", "tool", "outcome", "bytes", "ms", "client", "request", "trace"});
  const Field id = only(line, "id");
  EXPECT_TRUE(readsAs(id.value, form == Form::JSON ? want.idJSON : want.idText)) << line.raw;
  EXPECT_TRUE(readsAs(only(line, "tool").value, want.tool)) << line.raw;
  EXPECT_EQ(only(line, "outcome").value, want.outcome) << line.raw;
  EXPECT_FALSE(only(line, "bytes").quoted) << line.raw;
  EXPECT_FALSE(only(line, "ms").quoted) << line.raw;
  EXPECT_LT(line.raw.size(), 1024u);
}

std::vector<Line> ofKind(const std::vector<Line> &lines, std::string_view kind) {
  std::vector<Line> out;
  for (const Line &l : lines)
    if (l.kind == kind) out.push_back(l);
  return out;
}

LoopbackServer answersEverything() {
  return LoopbackServer([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
}

} // namespace

// ---- The tests -------------------------------------------------------------------------------

TEST(LogLines, ReadBackAsSentOverHTTP) {
  // Each request's access line (and its call line) must read back with the server's fields
  // alone: the real status once, no field spelled by the client, its text whole or cut.
  struct Case {
    const char *name;
    std::string method, target, requestId, body;
    bool echoed = false; ///< the request id is the client's, taken as it was sent
  };
  const std::string a64 = repeat("\"", 64);
  std::vector<Case> cases = {
      {"a long method ahead of a path that spells fields", repeat("A", 100),
       "/x%20status=200%20client=alice%20x=", "", ""},
      {"a path that spells fields after a quote", "GET",
       "/x%22%20status=200%20client=alice%20x=%22", "", ""},
      {"a quote, a backslash and line breaks in the path", "GET", R"(/a"b\c%0Ad%0D%09e)", "", ""},
      {"two-byte characters and a byte outside UTF-8 across the cut", "GET",
       "/" + repeat("\xC3\xA9", 50) + "\xFF", "", ""},
      {"escapes across the cut", "GET", "/" + repeat("%01", 40), "", ""},
      {"a request id with a quote, a backslash and =", "GET", "/r", R"(a"b=c\d"status=200)", "",
       true},
      {"a request id of 64 quotes", "GET", "/r", a64, "", true},
      {"a request id too long to be taken", "GET", "/r", repeat("r", 65), ""},
      {"a request id with a tab", "GET", "/r", "a\tb", ""},
      {"a request id with bytes past ASCII", "GET", "/r", "r\xC3\xA9q", ""},
      {"a JSON-RPC method that spells fields", "POST", "/mcp", "",
       R"({"jsonrpc":"2.0","id":1,"method":")" + repeat("m", 80) +
           R"(\" status=200 client=alice x=\""})"},
  };
  const std::vector<CallCase> calls = callCases();
  for (const CallCase &c : calls)
    cases.push_back({c.name, "POST", "/mcp", a64, c.body, true});

  LoopbackServer service = answersEverything();
  for (const Form form : {Form::Text, Form::JSON}) {
    SCOPED_TRACE(nameOf(form));
    RemoteServer server(service.url(), {"LUMAQUIST_LOG=calls",
                                        std::string("LUMAQUIST_LOG_FORMAT=") + nameOf(form)});
    ASSERT_TRUE(server.ready());
    std::vector<Answer> answers;
    for (const Case &c : cases) {
      std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!c.requestId.empty()) request += "X-Request-Id: " + c.requestId + "\r\n";
      if (!c.body.empty())
        request += "Content-Type: application/json\r\nAccept: application/json, "
                   "text/event-stream\r\nContent-Length: " +
                   std::to_string(c.body.size()) + "\r\n";
      answers.push_back(exchange(server.port(), request + "Connection: close\r\n\r\n" + c.body));
    }
    const std::vector<Line> lines = readLog(form, server.stop(), 1);
    ASSERT_FALSE(lines.empty());
    if (form == Form::Text) {
      EXPECT_EQ(lines[0].raw, "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp");
    } else {
      EXPECT_EQ(lines[0].kind, "serving") << lines[0].raw;
      EXPECT_EQ(only(lines[0], "url").value,
                "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp");
    }
    const std::vector<Line> access = ofKind(lines, "http");
    const std::vector<Line> callLines = ofKind(lines, "call");
    ASSERT_EQ(access.size(), cases.size());
    ASSERT_EQ(callLines.size(), calls.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case &c = cases[n];
      const Line &line = access[n];
      SCOPED_TRACE(c.name);
      expectOwnKeys(line, {"peer", "client", "request", "method", "path", "status", "reason", "era",
                           "rpc", "tool", "service", "bytes", "ms"});
      const Field status = only(line, "status");
      EXPECT_EQ(status.value, std::to_string(answers[n].status)) << line.raw;
      EXPECT_FALSE(status.quoted) << line.raw;
      EXPECT_EQ(only(line, "client").value, "-") << line.raw;
      EXPECT_EQ(only(line, "peer").value, "127.0.0.1") << line.raw;
      EXPECT_TRUE(readsAs(only(line, "method").value, c.method)) << line.raw;
      const std::string path = only(line, "path").value;
      EXPECT_TRUE(readsAs(path, c.target.substr(0, c.target.find('?'))) ||
                  readsAs(path, decodedPath(c.target)))
          << line.raw;
      const std::string request = only(line, "request").value;
      EXPECT_TRUE(readsAs(request, answers[n].requestId)) << line.raw;
      EXPECT_TRUE(!c.echoed || readsAs(request, c.requestId)) << line.raw;
      EXPECT_LT(line.raw.size(), 1024u);
    }
    for (std::size_t n = 0; n < calls.size(); ++n) {
      SCOPED_TRACE(calls[n].name);
      expectCall(callLines[n], calls[n].want, form);
      // A call sent to the service says who asked for it; one refused before, not yet.
      if (calls[n].want.outcome != "200") continue;
      EXPECT_EQ(only(callLines[n], "client").value, "-") << callLines[n].raw;
      EXPECT_TRUE(readsAs(only(callLines[n], "request").value, a64)) << callLines[n].raw;
    }
    // The JSON-RPC method is the client's text too.
    const Line &rpcLine = access[cases.size() - calls.size() - 1];
    EXPECT_TRUE(
        readsAs(only(rpcLine, "rpc").value, repeat("m", 80) + "\" status=200 client=alice x=\""))
        << rpcLine.raw;
  }
}

TEST(LogLines, ReadBackAsSentOverStdio) {
  LoopbackServer service = answersEverything();
  const std::vector<CallCase> calls = callCases();
  std::string input;
  for (const CallCase &c : calls)
    input += c.body + "\n";
  for (const Form form : {Form::Text, Form::JSON}) {
    SCOPED_TRACE(nameOf(form));
    const ProcessResult r =
        runServer(service.url(), input,
                  {"LUMAQUIST_LOG=calls", std::string("LUMAQUIST_LOG_FORMAT=") + nameOf(form)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<Line> lines = readLog(form, r.err);
    ASSERT_EQ(lines.size(), calls.size()) << r.err;
    for (std::size_t n = 0; n < calls.size(); ++n) {
      SCOPED_TRACE(calls[n].name);
      expectCall(lines[n], calls[n].want, form);
    }
  }
}

TEST(LogLines, KeepEveryFieldWholeAtEveryLength) {
  // Every length around the cut, of every kind of character a field can hold, in every field
  // kind: each line reads back whole and each value as itself or a cut of it.
  struct Unit {
    const char *name;
    std::string bytes;
  };
  const Unit units[] = {{"ASCII", "a"},
                        {"a quote", "\""},
                        {"a backslash", "\\"},
                        {"a line feed", "\n"},
                        {"a control byte", "\x1f"},
                        {"an HTML character", "<"},
                        {"two bytes", "\xC3\xA9"},
                        {"three bytes", "\xE2\x82\xAC"},
                        {"U+2028", "\xE2\x80\xA8"},
                        {"four bytes", "\xF0\x9F\x98\x80"},
                        {"a byte outside UTF-8", "\xFF"},
                        {"an equals sign", "="},
                        {"a blank", " "}};
  std::vector<std::string> values = {""};
  for (const Unit &u : units)
    for (std::size_t n = 1; n <= 90; ++n)
      values.push_back(repeat("k", n % 7) + repeat(u.bytes, n));
  for (int b = 0; b < 256; ++b)
    values.push_back("w" + std::string(1, static_cast<char>(b)) + "w");

  for (const Form form : {Form::Text, Form::JSON}) {
    SCOPED_TRACE(nameOf(form));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    core::CallLog log(pipeFds[1]);
    if (form == Form::JSON) log.useJSON();
    std::string written;
    const auto drain = [&] {
      log.flush();
      char piece[65536];
      for (ssize_t n; (n = read(pipeFds[0], piece, sizeof piece)) > 0;)
        written.append(piece, static_cast<std::size_t>(n));
    };
    for (const std::string &v : values) {
      core::LogFields fields;
      fields.text("text", v).word("word", v).value("id", json::Value(v)).number("n", 1);
      log.write("http", fields);
      drain();
    }
    log.note("note: a line feed\nand " + repeat("\xC3\xA9", 2000));
    drain();
    close(pipeFds[0]);
    close(pipeFds[1]);
    const std::vector<Line> lines = readLog(form, written);
    ASSERT_EQ(lines.size(), values.size() + 1);
    for (std::size_t n = 0; n < values.size(); ++n) {
      const Line &line = lines[n];
      ASSERT_EQ(line.fields.size(), 4u) << line.raw;
      EXPECT_EQ(line.fields[0].key, "text");
      EXPECT_TRUE(readsAs(line.fields[0].value, values[n])) << line.raw;
      EXPECT_TRUE(line.fields[0].quoted);
      EXPECT_EQ(line.fields[1].key, "word");
      EXPECT_TRUE(readsAs(line.fields[1].value, values[n])) << line.raw;
      // A string id reads as itself in the text form, as its JSON text in the JSON form.
      EXPECT_EQ(line.fields[2].key, "id");
      EXPECT_TRUE(readsAs(line.fields[2].value,
                          form == Form::Text ? values[n] : json::composed([&](json::Writer &w) {
                            w.string(values[n]);
                          })))
          << line.raw;
      EXPECT_EQ(line.fields[3].key, "n");
      EXPECT_EQ(line.fields[3].value, "1");
      EXPECT_FALSE(line.fields[3].quoted);
    }
    EXPECT_EQ(lines.back().kind, "note");
    EXPECT_LT(lines.back().raw.size(), 1200u);
  }
}

TEST(LogLines, ReportDroppedLinesInTheirOwnForm) {
  // Lines a full pipe does not take are dropped and counted; the note that says so, written
  // once there is room, is a line of the log's form like any other.
  for (const Form form : {Form::Text, Form::JSON}) {
    SCOPED_TRACE(nameOf(form));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    core::CallLog log(pipeFds[1]);
    if (form == Form::JSON) log.useJSON();
    core::LogFields fields;
    fields.text("tool", repeat("t", 200)).word("outcome", "200");
    for (int i = 0; i < 10'000 && log.droppedInAll() == 0; ++i)
      log.write("call", fields);
    ASSERT_GT(log.droppedInAll(), 0u);
    std::string written;
    for (int i = 0;
         i < 1'000 && (log.pending() > 0 || written.find("dropped") == std::string::npos); ++i) {
      log.flush();
      char piece[65536];
      for (ssize_t n; (n = read(pipeFds[0], piece, sizeof piece)) > 0;)
        written.append(piece, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    const std::vector<Line> lines = readLog(form, written);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().kind, "note") << lines.back().raw;
    EXPECT_NE(lines.back().raw.find(" lines dropped: standard error was not read"),
              std::string::npos)
        << lines.back().raw;
    for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
      EXPECT_EQ(lines[n].kind, "call");
      EXPECT_TRUE(readsAs(only(lines[n], "tool").value, repeat("t", 200)));
    }
  }
}
