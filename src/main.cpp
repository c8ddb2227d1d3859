// Entry: settings from the environment, refusal of unsupported modes, then the chosen front:
// the stdio loop (in order, or side by side) or remote mode.
#include "rpc/concurrent.h"
#include "rpc/settings.h"
#include "rpc/transport.h"
#include "serve/http_front.h"
#include "service/api_client.h"
#include "service/http_client.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

int main(int argc, char **argv) {
  using namespace lumaquist;

  Expected<rpc::Settings> settings = rpc::readSettings();
  if (!settings) {
    std::fputs((settings.error().message() + "\n").c_str(), stderr);
    return 1;
  }

  const service::CurlGlobal curlGlobal;
  if (curlGlobal.error()) {
    // Without libcurl no tool could ever answer; say so where hosts keep a server's log.
    std::fputs(("Error: cannot initialise libcurl: " + curlGlobal.error().message() + "\n").c_str(),
               stderr);
    return 1;
  }
  const service::APIClient client = service::NewAPIClient(
      std::move(settings->baseURL), std::move(settings->apiKey), std::move(settings->http));

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sse" || arg == "-sse") {
      std::fputs("SSE mode not yet implemented. Use stdio mode (default).\n", stderr);
      return 1;
    }
  }

  rpc::CallLog log(STDERR_FILENO);
  const rpc::Context context{client, settings->tools,
                             settings->log == rpc::LogChoice::Calls ? &log : nullptr};
  if (settings->remote.listen)
    return serve::runHTTP(context, settings->remote,
                          settings->parallelCalls > 0 ? settings->parallelCalls
                                                      : rpc::kMaxParallelCalls);
  if (settings->parallelCalls > 0)
    rpc::runStdioConcurrently(context, settings->parallelCalls);
  else
    rpc::runStdio(context);
  return 0;
}
