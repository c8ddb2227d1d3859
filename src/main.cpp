// Entry: settings from the environment, refusal of unsupported modes, then the stdio loop.
#include "rpc/transport.h"
#include "service/api_client.h"
#include "service/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.lumaquist.com";
constexpr std::string_view kKeyPageURL = "https://lumaquist.com/dashboard/keys";

std::string envOrEmpty(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

} // namespace

int main(int argc, char **argv) {
  using namespace lumaquist;

  std::string apiKey = envOrEmpty("LUMAQUIST_API_KEY");
  if (apiKey.empty()) {
    std::string message = "Error: LUMAQUIST_API_KEY environment variable is required\n";
    message.append("Get your key at ").append(kKeyPageURL).append("\n");
    std::fputs(message.c_str(), stderr);
    return 1;
  }

  // The default is chosen before trailing slashes go, so a value of only slashes stays empty.
  std::string baseURL = envOrEmpty("LUMAQUIST_API_URL");
  if (baseURL.empty()) baseURL = kDefaultBaseURL;
  while (!baseURL.empty() && baseURL.back() == '/')
    baseURL.pop_back();

  const service::CurlGlobal curlGlobal;
  if (curlGlobal.error()) {
    // Without libcurl no tool could ever answer; say so where hosts keep a server's log.
    std::fputs(("Error: cannot initialise libcurl: " + curlGlobal.error().message() + "\n").c_str(),
               stderr);
    return 1;
  }
  const service::APIClient client = service::NewAPIClient(std::move(baseURL), std::move(apiKey));

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sse" || arg == "-sse") {
      std::fputs("SSE mode not yet implemented. Use stdio mode (default).\n", stderr);
      return 1;
    }
  }

  rpc::runStdio(client);
  return 0;
}
