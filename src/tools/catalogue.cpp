#include "tools/catalogue.h"

#include "tools/table.h"

namespace lumaquist::tools {

void toJSON(json::Writer &out, const Tool &tool) {
  out.beginObject();
  out.key("name");
  out.string(tool.Name);
  out.key("description");
  out.string(tool.Description);
  out.key("inputSchema");
  out.raw(tool.InputSchema.text);
  out.endObject();
}

void toJSON(json::Writer &out, const toolsListResult &result) {
  out.beginObject();
  out.key("tools");
  out.beginArray();
  for (const Tool &tool : result.Tools)
    toJSON(out, tool);
  out.endArray();
  out.endObject();
}

json::RawJSON schema(const std::map<std::string, prop> &properties) {
  json::RawJSON result;
  json::Writer out(result.text);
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
  return result;
}

std::vector<Tool> allTools() {
  std::vector<Tool> tools;
  tools.reserve(std::size(kToolTable));
  for (const ToolRow &row : kToolTable) {
    std::map<std::string, prop> properties;
    for (const PropRow &p : row.properties)
      properties[std::string(p.name)] = {std::string(p.type), std::string(p.description),
                                         p.required};
    tools.push_back({std::string(row.name), std::string(row.description), schema(properties)});
  }
  return tools;
}

} // namespace lumaquist::tools
