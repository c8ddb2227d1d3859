// The catalogue of the thirteen tools: names, descriptions and input schemas.
#pragma once

#include "json/value.h"
#include "json/writer.h"

#include <map>
#include <string>
#include <vector>

namespace lumaquist::tools {

/// One property of a tool's input; never written directly, only through schema().
struct prop {
  std::string Type; ///< "string" or "integer"
  std::string Desc; ///< shown to the assistant
  bool Required = false;
};

/// One tool as "tools/list" shows it.
struct Tool {
  std::string Name;          ///< "name"
  std::string Description;   ///< "description"
  json::RawJSON InputSchema; ///< "inputSchema", written in place as compact JSON
};
void toJSON(json::Writer &out, const Tool &tool);

/// The result of "tools/list".
struct toolsListResult {
  std::vector<Tool> Tools; ///< "tools"
};
void toJSON(json::Writer &out, const toolsListResult &result);

/// The JSON Schema of a tool's input: {"properties":{name:{"description","type"},...},
/// "required":[...],"type":"object"}, members sorted, "required" only when some property is.
json::RawJSON schema(const std::map<std::string, prop> &properties);

/// The thirteen tools in their fixed order, built afresh on each call.
std::vector<Tool> allTools();

} // namespace lumaquist::tools
