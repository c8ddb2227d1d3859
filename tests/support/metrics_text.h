// Reading /metrics text in a test: the samples of one series by their label sets, and the
// format check of the Prometheus package's promtool.
#pragma once

#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace lumaquist::test {

/// The value of each sample of `series` in `text`, by the label set it carries as written ("" for
/// a sample without labels).
inline std::map<std::string, std::string> samplesOf(const std::string &text,
                                                    const std::string &series) {
  std::map<std::string, std::string> samples;
  const std::regex line("^" + series + R"((?:\{([^}]*)\})? (\S+)$)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (std::smatch m; std::regex_match(l, m, line)) samples[m[1]] = m[2];
  return samples;
}

/// A failure of the running test unless `promtool check metrics` accepts `text`.
inline void expectPromtoolPasses(const std::string &text) {
  ProcessOptions promtool;
  promtool.args = {"check", "metrics"};
  promtool.env = {"PATH=/usr/bin:/bin"};
  promtool.input = text;
  const ProcessResult checked = runProcess("/usr/bin/promtool", promtool);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

} // namespace lumaquist::test
