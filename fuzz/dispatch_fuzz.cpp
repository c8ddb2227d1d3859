// Lines in, response bytes out, through the same code as the stdio loop, as it runs by default
// and with the stateless revision on. The client has no usable base URL, so no input can make
// it send anything. Every answer must be exactly one
// line of valid JSON, ending in a line feed, that our reader reads back as a response object.
#include "check.h"
#include "front/stdio/transport.h"
#include "service/api_client.h"
#include "json/reader.h"

#include <cstdint>
#include <string_view>

using namespace lumaquist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const service::APIClient client = service::NewAPIClient("", "fuzz-key");
  static const tools::ToolOptions options;
  static const core::Context plain{client, options};
  static const core::Context stateless{client, options, nullptr, nullptr, true};
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    for (const core::Context *context : {&plain, &stateless}) {
      const std::string out =
          core::encodeResponse(stdio::respondToLine(*context, input.substr(start, end - start)));
      if (!out.empty()) {
        FUZZ_CHECK(out.back() == '\n');
        FUZZ_CHECK(out.find('\n') == out.size() - 1);
        const Expected<json::Value> response =
            json::parse(std::string_view(out).substr(0, out.size() - 1));
        FUZZ_CHECK(response);
        FUZZ_CHECK(response->kind() == json::Value::Kind::Object);
        const auto &members = response->asObject();
        FUZZ_CHECK(members.at("jsonrpc").asString() == core::kJSONRPCVersion);
        FUZZ_CHECK(members.count("result") + members.count("error") == 1);
        FUZZ_CHECK(out.find("fuzz-key") == std::string::npos ||
                   input.find("fuzz-key") != std::string_view::npos);
      }
    }
    start = end + 1;
  }
  return 0;
}
