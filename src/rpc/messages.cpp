/*
 * Decodes a request record field by field and encodes the answers' records through json::Writer. A
 * full response is produced in two pieces, so that the result text can be sent between them.
 */
#include "rpc/messages.h"

namespace lumaquist::rpc {

Error fromJSON(json::Reader &in, rpcRequest &out) {
  return in.readRecord({
      {"jsonrpc", json::into(out.JSONRPC)},
      {"id", json::into(out.ID)},
      {"method", json::into(out.Method)},
      {"params", json::into(out.Params)},
  });
}

void toJSON(json::Writer &out, const rpcError &error) {
  out.beginObject();
  out.key("code");
  out.integer(error.Code);
  out.key("message");
  out.string(error.Message);
  out.endObject();
}

void toJSON(json::Writer &out, const initializeResult &result) {
  out.beginObject();
  out.key("protocolVersion");
  out.string(result.ProtocolVersion);
  out.key("serverInfo");
  out.beginObject();
  out.key("name");
  out.string(result.ServerInfo.Name);
  out.key("version");
  out.string(result.ServerInfo.Version);
  out.endObject();
  out.key("capabilities");
  out.beginObject();
  if (result.Capabilities.Tools) {
    out.key("tools");
    out.beginObject(); // toolsCap has no members
    out.endObject();
  }
  out.endObject();
  out.endObject();
}

// With ID 1 and a result, `head` ends in "result": with its object still open and `tail` is only
// the closing brace and line feed. Without a result the line is complete once `tail` follows
// `head`.
void encodeAround(const rpcResponse &response, std::string &head, std::string &tail) {
  json::Writer out(head);
  out.beginObject();
  out.key("jsonrpc");
  out.string(response.JSONRPC);
  if (response.ID) {
    out.key("id");
    out.value(*response.ID);
  }
  if (response.Result) {
    out.key("result"); // the result itself goes between head and tail
    if (response.Error) {
      // The comma and key are written by hand because `after` is a new writer that knows nothing
      // of the object begun in `head`.
      tail.append(",\"error\":");
      json::Writer after(tail);
      toJSON(after, *response.Error);
    }
  } else if (response.Error) {
    out.key("error");
    toJSON(out, *response.Error);
  }
  tail.append("}\n");
}

} // namespace lumaquist::rpc
