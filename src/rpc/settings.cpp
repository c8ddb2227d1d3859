/*
 * Turns environment variables into one Settings value, or into an Error whose message is ready to
 * print. The API key is checked first, then the other variables in turn, and the first bad value
 * ends the reading. Optional variables that are unset or empty leave the defaults of Settings in
 * place. The small helpers each check one kind of value and phrase their complaints through
 * refusal().
 */
#include "rpc/settings.h"

#include "base/text.h"
#include "tools/catalogue.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaquist::rpc {

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.lumaquist.com";
constexpr std::string_view kKeyPageURL = "https://lumaquist.com/dashboard/keys";

/// The variable's value; "" when it is unset.
std::string_view env(const char *name) {
  // The view points into the environment's own storage, so a caller copies what it keeps, and the
  // environment must not be changed while a view is in use.
  const char *value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// `what` continues the sentence begun by the variable's name and so starts with a verb, as in
// "Error: LUMAQUIST_TOOL_ANNOTATIONS must be 0 or 1".
Error refusal(std::string_view variable, std::string_view what) {
  std::string message = "Error: ";
  message.append(variable).append(" ").append(what);
  return Error(std::move(message));
}

/// A whole number of decimal digits only, from `low` to `high`, or a refusal.
Expected<std::size_t> wholeNumber(std::string_view variable, std::string_view text, std::size_t low,
                                  std::size_t high) {
  std::size_t value = 0;
  const bool digits = !text.empty() && text.front() >= '0' && text.front() <= '9';
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so "12x" parses as 12 and is
  // caught only because `end` falls short of the text's end. A number too large for size_t is
  // caught by `ec`, and 65 against a range of 1 to 64 by the last test.
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high)
    return refusal(variable, "must be a whole number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
  return value;
}

/// The tools named in a comma-separated list, or a refusal that lists the valid names.
Expected<std::bitset<tools::kToolCount>> toolChoice(std::string_view list) {
  std::bitset<tools::kToolCount> chosen;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trimHTTPWhitespace(list.substr(0, comma));
    // For "a,,b" the rest is first ",b", then "b", then empty, which ends the loop. The empty name
    // in the middle is skipped, as is one left by a trailing comma.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty()) continue;
    const std::optional<std::size_t> index = tools::toolIndex(name);
    if (!index)
      return refusal("LUMAQUIST_TOOLS", "names an unknown tool \"" + std::string(name) +
                                            "\"; valid names: " + tools::toolNameList());
    // Naming a tool twice sets the same bit again, so duplicates and order make no difference.
    chosen.set(*index);
  }
  // Reached with nothing chosen when the list holds only commas and white space, such as " , ".
  if (chosen.none())
    return refusal("LUMAQUIST_TOOLS", "lists no tool; valid names: " + tools::toolNameList());
  return chosen;
}

/// Refuses a CA file or folder that cannot be read, naming its path and why.
Error checkReadable(std::string_view variable, const std::string &path, bool folder) {
  int reason = 0;
  if (folder) {
    DIR *dir = opendir(path.c_str());
    if (dir)
      closedir(dir);
    else
      reason = errno;
  } else {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // Opening a folder read-only succeeds, so the descriptor's type is tested too. EISDIR stands
    // for whatever opened but is not a regular file. `errno` is saved at once, before a later call
    // can change it.
    if (fd < 0)
      reason = errno;
    else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
      reason = EISDIR;
    if (fd >= 0) close(fd);
  }
  // A default-constructed Error means success, which is why callers can test the returned value
  // directly in an `if`.
  if (reason == 0) return {};
  return refusal(variable, std::string("names a ") + (folder ? "folder" : "file") +
                               " that cannot be read: " + path + ": " + std::strerror(reason));
}

} // namespace

Expected<Settings> readSettings() {
  Settings settings;
  settings.apiKey = env("LUMAQUIST_API_KEY");
  if (settings.apiKey.empty()) {
    std::string message = "Error: LUMAQUIST_API_KEY environment variable is required\n";
    message.append("Get your key at ").append(kKeyPageURL);
    return Error(std::move(message));
  }

  // The default is chosen before trailing slashes go, so a value of only slashes stays empty.
  settings.baseURL = env("LUMAQUIST_API_URL");
  if (settings.baseURL.empty()) settings.baseURL = kDefaultBaseURL;
  // The emptiness test must come first, since back() on an empty string is undefined.
  while (!settings.baseURL.empty() && settings.baseURL.back() == '/')
    settings.baseURL.pop_back();

  if (const std::string_view value = env("LUMAQUIST_PARALLEL_CALLS"); !value.empty()) {
    const Expected<std::size_t> n =
        wholeNumber("LUMAQUIST_PARALLEL_CALLS", value, 1, kMaxParallelCalls);
    if (!n) return n.error();
    settings.parallelCalls = *n;
  }

  // This local name does not get in the way of `tools::` below: lookup of a name before `::`
  // ignores variables, so the namespace is still found.
  tools::ToolOptions &tools = settings.tools;
  if (const std::string_view value = env("LUMAQUIST_TOOL_ANNOTATIONS"); !value.empty()) {
    if (value != "0" && value != "1")
      return refusal("LUMAQUIST_TOOL_ANNOTATIONS", "must be 0 or 1");
    tools.annotations = value == "1";
  }
  if (const std::string_view value = env("LUMAQUIST_TOOLS"); !value.empty()) {
    Expected<std::bitset<tools::kToolCount>> chosen = toolChoice(value);
    if (!chosen) return chosen.error();
    tools.offered = *chosen;
  }
  if (const std::string_view value = env("LUMAQUIST_ANSWER_LAYOUT"); !value.empty()) {
    if (value != "indented" && value != "compact")
      return refusal("LUMAQUIST_ANSWER_LAYOUT", "must be indented or compact");
    tools.layout = value == "compact" ? json::Layout::Compact : json::Layout::Indented;
  }
  // getenv needs a null-terminated name, so this constant must view a whole string literal and
  // never a part of one.
  if (const std::string_view value = env(tools::kMaxAnswerBytesVariable.data()); !value.empty()) {
    const Expected<std::size_t> n =
        wholeNumber(tools::kMaxAnswerBytesVariable, value, tools::kLeastMaxAnswerBytes,
                    tools::kGreatestMaxAnswerBytes);
    if (!n) return n.error();
    tools.maxAnswerBytes = *n;
  }

  settings.proxies = service::ProxySettings::fromEnvironment();
  settings.ca = {std::string(env("SSL_CERT_FILE")), std::string(env("SSL_CERT_DIR"))};
  // An empty path means the variable is unset and is not checked, as opening "" would fail and
  // refuse a start without it.
  if (!settings.ca.file.empty())
    if (Error e = checkReadable("SSL_CERT_FILE", settings.ca.file, /*folder=*/false)) return e;
  if (!settings.ca.dir.empty())
    if (Error e = checkReadable("SSL_CERT_DIR", settings.ca.dir, /*folder=*/true)) return e;
  return settings;
}

} // namespace lumaquist::rpc
