#include "core/messages.h"

namespace lumaquist::core {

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

void toJSON(json::Writer &out, const emptyResult &) {
  out.beginObject();
  out.endObject();
}

void toJSON(json::Writer &out, const toolsCap &) {
  out.beginObject();
  out.endObject();
}

void toJSON(json::Writer &out, const capabilities &caps) {
  out.beginObject();
  if (caps.Tools) {
    out.key("tools");
    toJSON(out, *caps.Tools);
  }
  out.endObject();
}

void toJSON(json::Writer &out, const serverInfo &info) {
  out.beginObject();
  out.key("name");
  out.string(info.Name);
  out.key("version");
  out.string(info.Version);
  out.endObject();
}

void toJSON(json::Writer &out, const initializeResult &result) {
  out.beginObject();
  out.key("protocolVersion");
  out.string(result.ProtocolVersion);
  out.key("serverInfo");
  toJSON(out, result.ServerInfo);
  out.key("capabilities");
  toJSON(out, result.Capabilities);
  out.endObject();
}

void writeResult(json::Writer &out, const rpcResult &result) {
  std::visit([&out](const auto &record) { toJSON(out, record); }, result);
}

void toJSON(json::Writer &out, const rpcResponse &response) {
  out.beginObject();
  out.key("jsonrpc");
  out.string(response.JSONRPC);
  if (response.ID) {
    out.key("id");
    out.value(*response.ID);
  }
  if (response.Result) {
    out.key("result");
    writeResult(out, *response.Result);
  } else if (response.Error) {
    out.key("error");
    toJSON(out, *response.Error);
  }
  out.endObject();
}

bool isNoAnswer(const rpcResponse &response) {
  return response.JSONRPC.empty() && !response.Result && !response.Error;
}

void writeResponse(json::ChunkOut &out, const rpcResponse &response) {
  if (isNoAnswer(response)) return;
  json::Writer writer(out);
  toJSON(writer, response);
  out.put('\n');
}

std::string encodeResponse(const rpcResponse &response) {
  std::string line;
  json::StringOut out(line);
  writeResponse(out, response);
  out.flush();
  return line;
}

} // namespace lumaquist::core
