// The README's Settings table and the manual page's ENVIRONMENT section list every variable the
// server reads, each as the settings table in the code has it: what it accepts, and whether a
// bad value is refused at start or shows per call. Figures the documents derive (the
// Kubernetes example's memory) and lists they share (the exit statuses) agree.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <charconv>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace lumaquist;

namespace {

std::string fileText(const std::string &relative) {
  std::ifstream in(std::string(LUMAQUIST_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The part of `text` from the line `from` up to the next line starting with `until`.
std::string section(const std::string &text, const std::string &from, const std::string &until) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find(until, start + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// The table line of `table` whose first cell names `variable` in backquotes.
std::string lineNaming(const std::string &table, std::string_view variable) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t cellEnd = line.find(" | ");
    if (line.starts_with("| ") &&
        line.substr(0, cellEnd).find("`" + std::string(variable) + "`") != std::string::npos)
      return line;
  }
  return {};
}

} // namespace

TEST(Documentation, ListsEverySettingAsTheCodeReadsIt) {
  const std::string readme = section(fileText("README.md"), "\n## Settings\n", "\n## ");
  const std::string manual =
      section(fileText("docs/man/lumaquist-mcp.1"), ".SH ENVIRONMENT", ".SH ");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  for (const config::SettingRow &row : config::settingRows()) {
    SCOPED_TRACE(row.name);
    const std::string line = lineNaming(readme, row.name);
    ASSERT_FALSE(line.empty()) << "no row in the README's Settings table";
    EXPECT_NE(line.find(row.checkedAtStart ? " | at start | " : " | per call | "),
              std::string::npos)
        << line;
    // A row of its own says exactly what the variable accepts.
    if (line.starts_with("| `" + std::string(row.name) + "` | ")) {
      EXPECT_TRUE(line.starts_with("| `" + std::string(row.name) + "` | " +
                                   std::string(row.accepts) + " | "))
          << line;
    }
    for (const std::string_view spelling : {row.name, row.alias}) {
      if (spelling.empty()) continue;
      // A word of a .B or .BR line: a space before it, a space or the line's end after it.
      EXPECT_TRUE(manual.find(" " + std::string(spelling) + "\n") != std::string::npos ||
                  manual.find(" " + std::string(spelling) + " ") != std::string::npos)
          << spelling << " is not in the manual page's ENVIRONMENT section";
    }
  }
}

TEST(Documentation, SaysWhichSettingsAreRequired) {
  // The README's last column opens with "required" for exactly the variables that the settings
  // table marks as required, the ones the server does not start without.
  const std::string readme = section(fileText("README.md"), "\n## Settings\n", "\n## ");
  ASSERT_FALSE(readme.empty());
  std::size_t required = 0;
  for (const config::SettingRow &row : config::settingRows()) {
    SCOPED_TRACE(row.name);
    const std::string line = lineNaming(readme, row.name);
    if (!line.starts_with("| `" + std::string(row.name) + "` | ")) continue;
    std::size_t cell = 0;
    for (int i = 0; i < 3 && cell != std::string::npos; ++i)
      cell = line.find(" | ", cell == 0 ? 0 : cell + 3);
    ASSERT_NE(cell, std::string::npos) << line;
    EXPECT_EQ(line.substr(cell + 3).starts_with("required"), row.required) << line;
    required += row.required ? 1 : 0;
  }
  EXPECT_EQ(required, 1u); // the service key
}

namespace {

/// The whole numbers in `line`, in order.
std::vector<long> numbersIn(std::string_view line) {
  std::vector<long> numbers;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    long value = 0;
    const auto [end, error] = std::from_chars(line.data() + i, line.data() + line.size(), value);
    if (error == std::errc()) numbers.push_back(value);
    i = static_cast<std::size_t>(end - line.data());
  }
  return numbers;
}

/// The value of the environment entry `{ name: NAME, value: "..." }` in a Kubernetes manifest.
std::string manifestValue(const std::string &manifest, std::string_view name) {
  const std::string entry = "{ name: " + std::string(name) + ", value: \"";
  const std::size_t at = manifest.find(entry);
  if (at == std::string::npos) return {};
  const std::size_t start = at + entry.size();
  return manifest.substr(start, manifest.find('"', start) - start);
}

} // namespace

TEST(Documentation, SaysTheKubernetesExamplesMemoryAsTheFormulaGivesIt) {
  // 80 MiB + (C + 64) x (A + 16 KiB) + P x A, with the example's own settings: the figure in
  // its comment and in the README's "Memory" is that sum in MiB, and the limit holds it.
  const std::string manifest = fileText("docs/examples/kubernetes.yaml");
  const std::string memory = section(fileText("README.md"), "\n### Memory\n", "\n## ");
  ASSERT_FALSE(manifest.empty());
  ASSERT_FALSE(memory.empty());
  const std::vector<long> c = numbersIn(manifestValue(manifest, "LUMAQUIST_HTTP_MAX_CONNECTIONS"));
  const std::vector<long> a = numbersIn(manifestValue(manifest, "LUMAQUIST_MAX_ANSWER_BYTES"));
  const std::vector<long> p = numbersIn(manifestValue(manifest, "LUMAQUIST_PARALLEL_CALLS"));
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(p.size(), 1u);
  const long bytes = (80L << 20) + (c[0] + 64) * (a[0] + (16L << 10)) + p[0] * a[0];
  const long mib = (bytes + (1L << 19)) >> 20; // to the nearest MiB
  const std::string about = "about " + std::to_string(mib) + " MiB";
  EXPECT_NE(manifest.find(about), std::string::npos) << "the manifest's comment: " << about;
  EXPECT_NE(memory.find("comes to " + about), std::string::npos) << "the README: " << about;
  const std::size_t limit = manifest.find("limits: { memory: ");
  ASSERT_NE(limit, std::string::npos);
  const std::vector<long> limitMiB =
      numbersIn(manifest.substr(limit, manifest.find('}', limit) - limit));
  ASSERT_EQ(limitMiB.size(), 1u);
  EXPECT_GT(limitMiB[0], mib);
  EXPECT_NE(memory.find("sets its limit at " + std::to_string(limitMiB[0]) + " MiB"),
            std::string::npos);
}

TEST(Documentation, ListsTheSameExitStatusesInTheReadmeAndTheManualPage) {
  // Every status the process ends with: 0, 1, and 128 plus a second SIGINT or SIGTERM.
  const std::set<long> want = {0, 1, 128 + SIGINT, 128 + SIGTERM};
  const std::string readme =
      section(fileText("README.md"), "\n## Command line and exit statuses\n", "\n## ");
  const std::string manual =
      section(fileText("docs/man/lumaquist-mcp.1"), ".SH EXIT STATUS", ".SH ");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  std::set<long> inReadme, inManual;
  std::istringstream readmeLines(readme);
  for (std::string line; std::getline(readmeLines, line);) {
    // A table row's first cell, but the heading's.
    if (!line.starts_with("| ") || line.starts_with("| status") || line.starts_with("|---"))
      continue;
    for (long status : numbersIn(line.substr(0, line.find(" | ", 2))))
      inReadme.insert(status);
  }
  std::istringstream manualLines(manual);
  for (std::string line, previous; std::getline(manualLines, line); previous = line)
    if (previous == ".TP")
      for (long status : numbersIn(line))
        inManual.insert(status);
  EXPECT_EQ(inReadme, want);
  EXPECT_EQ(inManual, want);
}
