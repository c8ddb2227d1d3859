#include "tools/catalogue.h"

#include "tools/table.h"
#include "views/views.h"

namespace lumaquist::tools {

void toJSON(json::Writer &out, const toolAnnotations &annotations) {
  out.beginObject();
  out.key("title");
  out.string(annotations.Title);
  out.key("readOnlyHint");
  out.boolean(annotations.ReadOnlyHint);
  out.key("destructiveHint");
  out.boolean(annotations.DestructiveHint);
  out.key("idempotentHint");
  out.boolean(annotations.IdempotentHint);
  out.key("openWorldHint");
  out.boolean(annotations.OpenWorldHint);
  out.endObject();
}

void toJSON(json::Writer &out, const Tool &tool) {
  out.beginObject();
  out.key("name");
  out.string(tool.Name);
  out.key("description");
  out.string(tool.Description);
  out.key("inputSchema");
  out.raw(tool.InputSchema.text);
  if (tool.Title) {
    out.key("title");
    out.string(*tool.Title);
  }
  if (tool.Annotations) {
    out.key("annotations");
    toJSON(out, *tool.Annotations);
  }
  if (tool.ViewURI) {
    out.key("_meta");
    out.beginObject();
    out.key("ui");
    out.beginObject();
    out.key("resourceUri");
    out.string(*tool.ViewURI);
    out.endObject();
    out.endObject();
  }
  out.endObject();
}

void toJSON(json::Writer &out, const toolsListResult &result) {
  out.beginObject();
  writeMembers(out, result);
  out.endObject();
}

void writeMembers(json::Writer &out, const toolsListResult &result) {
  out.key("tools");
  out.beginArray();
  for (const Tool &tool : result.Tools)
    toJSON(out, tool);
  out.endArray();
}

namespace {

void writeSchema(json::Writer &out, const std::map<std::string, prop> &properties) {
  out.beginObject();
  out.key("properties");
  out.beginObject();
  for (const auto &[name, p] : properties) {
    out.key(name);
    out.beginObject();
    out.key("description");
    out.string(p.Desc);
    out.key("type");
    out.string(p.Type);
    out.endObject();
  }
  out.endObject();
  bool anyRequired = false;
  for (const auto &[name, p] : properties)
    anyRequired = anyRequired || p.Required;
  if (anyRequired) {
    out.key("required");
    out.beginArray();
    for (const auto &[name, p] : properties)
      if (p.Required) out.string(name);
    out.endArray();
  }
  out.key("type");
  out.string("object");
  out.endObject();
}

} // namespace

json::RawJSON schema(const std::map<std::string, prop> &properties) {
  return {json::composed([&properties](json::Writer &out) { writeSchema(out, properties); })};
}

namespace {

Tool toolOf(const ToolRow &row, bool annotated) {
  std::map<std::string, prop> properties;
  for (const PropRow &p : row.properties)
    properties[std::string(p.name)] = {std::string(p.type), std::string(p.description), p.required};
  Tool tool{std::string(row.name), std::string(row.description),
            schema(properties),    std::nullopt,
            std::nullopt,          std::nullopt};
  if (annotated) {
    tool.Title = std::string(row.title);
    tool.Annotations =
        toolAnnotations{std::string(row.title), row.hints.readOnly, row.hints.destructive,
                        row.hints.idempotent, row.hints.openWorld};
  }
  return tool;
}

} // namespace

std::optional<std::size_t> toolIndex(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kToolTable); ++i)
    if (kToolTable[i].name == name) return i;
  return std::nullopt;
}

std::string toolNameList() {
  std::string names;
  for (const ToolRow &row : kToolTable)
    names.append(names.empty() ? "" : ", ").append(row.name);
  return names;
}

std::vector<Tool> allTools(const ToolOptions &options, bool withViews) {
  std::vector<Tool> tools;
  const std::bitset<kToolCount> shown = options.offered & options.caller;
  tools.reserve(shown.count());
  for (std::size_t i = 0; i < std::size(kToolTable); ++i) {
    if (!shown.test(i)) continue;
    tools.push_back(toolOf(kToolTable[i], options.annotations));
    if (!withViews) continue;
    if (const views::View *view = views::viewForTool(kToolTable[i].name))
      tools.back().ViewURI = view->uri;
  }
  return tools;
}

} // namespace lumaquist::tools
