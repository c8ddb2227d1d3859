// server.json, the entry for the MCP Registry, against the rules its documentation gives for the
// schema named in its "$schema" (no package ships that schema), against the settings table in
// the code, and against the image the Containerfile builds and the Kubernetes example runs.
#include "base/version.h"
#include "config/settings.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

using namespace lumaquist;
using json::Value;

namespace {

constexpr std::string_view kSchema =
    "https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json";

std::string fileText(const std::string &relative) {
  std::ifstream in(std::string(LUMAQUIST_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// server.json, parsed; a parse failure fails the test that reads it.
Value entry() {
  Expected<Value> parsed = json::parse(fileText("server.json"));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  if (!parsed || parsed->kind() != Value::Kind::Object) return Value(Value::Object{});
  return std::move(*parsed);
}

const Value *member(const Value &object, std::string_view name) {
  if (object.kind() != Value::Kind::Object) return nullptr;
  const auto found = object.asObject().find(name);
  return found == object.asObject().end() ? nullptr : &found->second;
}

std::string text(const Value &object, std::string_view name) {
  const Value *v = member(object, name);
  return v && v->kind() == Value::Kind::String ? v->asString() : std::string();
}

bool flag(const Value &object, std::string_view name) {
  const Value *v = member(object, name);
  return v && v->kind() == Value::Kind::Bool && v->asBool();
}

/// The members of `object` that `allowed` does not name.
std::vector<std::string> unknownMembers(const Value &object, const std::set<std::string> &allowed) {
  std::vector<std::string> unknown;
  for (const auto &[name, value] : object.asObject())
    if (!allowed.contains(name)) unknown.push_back(name);
  return unknown;
}

/// The `{name}` placeholders of a template.
std::set<std::string> placeholders(const std::string &templ) {
  static const std::regex kPlaceholder(R"(\{([a-zA-Z_][a-zA-Z0-9_]*)\})");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(templ.begin(), templ.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

/// Checks an Input (an environment variable, a header, a variable) as the schema defines it:
/// only its documented members, each of its type, and a format of the four. `where` names it.
void checkInput(const Value &input, const std::string &where, bool named) {
  SCOPED_TRACE(where);
  ASSERT_EQ(input.kind(), Value::Kind::Object);
  std::set<std::string> allowed = {"description", "isRequired",  "isSecret", "format",   "value",
                                   "default",     "placeholder", "choices",  "variables"};
  if (named) allowed.insert("name");
  EXPECT_EQ(unknownMembers(input, allowed), std::vector<std::string>{});
  for (const char *name : {"description", "format", "value", "default", "placeholder", "name"})
    if (const Value *v = member(input, name)) {
      EXPECT_EQ(v->kind(), Value::Kind::String) << name;
    }
  for (const char *name : {"isRequired", "isSecret"})
    if (const Value *v = member(input, name)) {
      EXPECT_EQ(v->kind(), Value::Kind::Bool) << name;
    }
  if (const Value *format = member(input, "format")) {
    const std::set<std::string> formats = {"string", "number", "boolean", "filepath"};
    EXPECT_TRUE(formats.contains(format->asString())) << format->asString();
  }
  if (const Value *choices = member(input, "choices")) {
    ASSERT_EQ(choices->kind(), Value::Kind::Array);
    for (const Value &c : choices->asArray())
      EXPECT_EQ(c.kind(), Value::Kind::String);
  }
  // A {name} in the value is one of its variables, each an Input itself.
  const Value *variables = member(input, "variables");
  for (const std::string &name : placeholders(text(input, "value"))) {
    ASSERT_NE(variables, nullptr) << "{" << name << "} has no variables";
    EXPECT_NE(member(*variables, name), nullptr) << "{" << name << "} is not among the variables";
  }
  if (variables) {
    for (const auto &[name, variable] : variables->asObject()) {
      std::string inner = where;
      inner.append(" {").append(name).append("}");
      checkInput(variable, inner, false);
    }
  }
}

/// The literal values of a setting that accepts only those ("`0`, `1`"); empty for any other,
/// and for a form in capitals ("`HOST:PORT`"), which names no value.
std::vector<std::string> literalValues(std::string_view accepts) {
  static const std::regex kLiterals(R"(^`[^`A-Z]+`(, `[^`A-Z]+`)*$)");
  const std::string all(accepts);
  if (!std::regex_match(all, kLiterals)) return {};
  std::vector<std::string> values;
  static const std::regex kLiteral("`([^`]+)`");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), kLiteral);
       it != std::sregex_iterator(); ++it)
    values.push_back((*it)[1]);
  return values;
}

/// The bounds of a setting that accepts a whole number in a range ("1 to 64").
std::optional<std::pair<unsigned long, unsigned long>> range(std::string_view accepts) {
  static const std::regex kRange(R"(^(\d+) to (\d+)$)");
  std::smatch m;
  const std::string all(accepts);
  if (!std::regex_match(all, m, kRange)) return std::nullopt;
  return std::pair{std::stoul(m[1]), std::stoul(m[2])};
}

/// The OCI package of the entry (the image), or null.
const Value *imagePackage(const Value &server) {
  const Value *packages = member(server, "packages");
  if (!packages || packages->kind() != Value::Kind::Array) return nullptr;
  for (const Value &p : packages->asArray())
    if (text(p, "registryType") == "oci") return &p;
  return nullptr;
}

} // namespace

TEST(RegistryEntry, FollowsTheRegistrysRules) {
  const Value server = entry();
  EXPECT_EQ(text(server, "$schema"), kSchema);
  EXPECT_EQ(unknownMembers(server, {"$schema", "_meta", "name", "title", "description", "version",
                                    "websiteUrl", "repository", "icons", "packages", "remotes"}),
            std::vector<std::string>{});
  // One slash; a reverse-DNS namespace of the project's own domain, which the registry checks.
  const std::string name = text(server, "name");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(^[a-zA-Z0-9.-]+/[a-zA-Z0-9._-]+$)"))) << name;
  EXPECT_TRUE(name.starts_with("com.lumaquist/")) << name;
  for (const char *field : {"title", "description"}) {
    SCOPED_TRACE(field);
    EXPECT_GE(text(server, field).size(), 1u);
    EXPECT_LE(text(server, field).size(), 100u);
  }
  EXPECT_EQ(text(server, "version"), kProjectVersion);

  // The image: a registry the official registry takes, the namespace and repository, and the
  // project's version as its tag (an OCI package carries no version of its own).
  const Value *image = imagePackage(server);
  ASSERT_NE(image, nullptr) << "no oci package";
  EXPECT_EQ(
      unknownMembers(*image, {"registryType", "identifier", "transport", "runtimeHint",
                              "runtimeArguments", "packageArguments", "environmentVariables"}),
      std::vector<std::string>{});
  std::smatch parts;
  const std::string identifier = text(*image, "identifier");
  ASSERT_TRUE(std::regex_match(identifier, parts,
                               std::regex(R"(^(docker\.io|ghcr\.io|quay\.io)/[a-z0-9._-]+/)"
                                          R"([a-z0-9._-]+:([A-Za-z0-9._-]+)$)")))
      << identifier;
  EXPECT_EQ(parts[2], kProjectVersion);
  const Value *transport = member(*image, "transport");
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(text(*transport, "type"), "stdio");
  const Value *variables = member(*image, "environmentVariables");
  ASSERT_NE(variables, nullptr);
  ASSERT_EQ(variables->kind(), Value::Kind::Array);
  for (const Value &v : variables->asArray())
    checkInput(v, "env " + text(v, "name"), true);

  // The remote endpoint: Streamable HTTP at a URL of the operator's host, with its bearer.
  const Value *remotes = member(server, "remotes");
  ASSERT_NE(remotes, nullptr);
  ASSERT_EQ(remotes->kind(), Value::Kind::Array);
  ASSERT_EQ(remotes->asArray().size(), 1u);
  const Value &remote = remotes->asArray()[0];
  EXPECT_EQ(unknownMembers(remote, {"type", "url", "headers", "variables"}),
            std::vector<std::string>{});
  EXPECT_EQ(text(remote, "type"), "streamable-http");
  const std::string url = text(remote, "url");
  EXPECT_TRUE(
      std::regex_match(url, std::regex(R"(^(https?://[^\s]+|\{[a-zA-Z_][a-zA-Z0-9_]*\}[^\s]*)$)")))
      << url;
  EXPECT_TRUE(url.ends_with("/mcp")) << url;
  const Value *urlVariables = member(remote, "variables");
  for (const std::string &placeholder : placeholders(url)) {
    ASSERT_NE(urlVariables, nullptr);
    EXPECT_NE(member(*urlVariables, placeholder), nullptr) << "{" << placeholder << "}";
  }
  if (urlVariables) {
    for (const auto &[variable, input] : urlVariables->asObject())
      checkInput(input, "url {" + variable + "}", false);
  }
  const Value *headers = member(remote, "headers");
  ASSERT_NE(headers, nullptr);
  ASSERT_EQ(headers->kind(), Value::Kind::Array);
  ASSERT_EQ(headers->asArray().size(), 1u);
  const Value &authorization = headers->asArray()[0];
  checkInput(authorization, "header", true);
  EXPECT_EQ(text(authorization, "name"), "Authorization");
  EXPECT_TRUE(text(authorization, "value").starts_with("Bearer {"));
  EXPECT_TRUE(flag(authorization, "isRequired"));
  EXPECT_TRUE(flag(authorization, "isSecret"));
}

TEST(RegistryEntry, NamesEverySettingAsTheCodeReadsIt) {
  // The image's environment variables are the settings table's, in its order: required and
  // secret as the server takes them, a file as a path, a range as a number, and a setting of
  // a few literal values with exactly those as its choices.
  const Value server = entry();
  const Value *image = imagePackage(server);
  ASSERT_NE(image, nullptr);
  const Value *listed = member(*image, "environmentVariables");
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->kind(), Value::Kind::Array);
  const auto &variables = listed->asArray();
  const std::span<const config::SettingRow> rows = config::settingRows();
  ASSERT_EQ(variables.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const config::SettingRow &row = rows[i];
    const Value &v = variables[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text(v, "name"), row.name);
    EXPECT_FALSE(text(v, "description").empty());
    EXPECT_EQ(flag(v, "isRequired"), row.required);
    EXPECT_NE(member(v, "isRequired"), nullptr) << "isRequired is said for every variable";
    EXPECT_EQ(flag(v, "isSecret"), row.name == "LUMAQUIST_API_KEY");
    EXPECT_NE(member(v, "isSecret"), nullptr) << "isSecret is said for every variable";
    const bool file = row.accepts.starts_with("a readable");
    const std::optional<std::pair<unsigned long, unsigned long>> bounds = range(row.accepts);
    EXPECT_EQ(text(v, "format"), file ? "filepath" : bounds ? "number" : "");
    std::vector<std::string> choices;
    if (const Value *c = member(v, "choices"))
      for (const Value &choice : c->asArray())
        choices.push_back(choice.asString());
    EXPECT_EQ(choices, literalValues(row.accepts));
    // A default is a value the setting takes.
    if (const std::string value = text(v, "default"); !value.empty()) {
      if (!choices.empty()) {
        EXPECT_NE(std::find(choices.begin(), choices.end(), value), choices.end());
      }
      if (bounds) {
        unsigned long n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        EXPECT_TRUE(ec == std::errc() && end == value.data() + value.size()) << value;
        EXPECT_GE(n, bounds->first);
        EXPECT_LE(n, bounds->second);
      }
    }
  }
}

TEST(RegistryEntry, IsTheImageTheContainerfileBuildsAndKubernetesRuns) {
  const Value server = entry();
  const Value *image = imagePackage(server);
  ASSERT_NE(image, nullptr);
  const std::string containerfile = fileText("Containerfile");
  // The registry's proof of ownership: the image's label names the entry.
  EXPECT_NE(containerfile.find("LABEL io.modelcontextprotocol.server.name=\"" +
                               text(server, "name") + "\""),
            std::string::npos);
  // Both stages default to the project's version, which the build checks against CMakeLists.txt.
  std::size_t defaults = 0;
  static const std::regex kVersionArg(R"(\nARG VERSION=([^\n]*))");
  for (auto it = std::sregex_iterator(containerfile.begin(), containerfile.end(), kVersionArg);
       it != std::sregex_iterator(); ++it, ++defaults)
    EXPECT_EQ((*it)[1], kProjectVersion);
  EXPECT_EQ(defaults, 2u);
  // The Kubernetes example runs the image as published.
  const std::string kubernetes = fileText("docs/examples/kubernetes.yaml");
  EXPECT_NE(kubernetes.find("image: " + text(*image, "identifier") + "\n"), std::string::npos);
}
