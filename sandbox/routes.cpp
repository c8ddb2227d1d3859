// Installs the endpoints: the key check before every request, and the credit that each
// successful data request draws; the endpoints themselves are in content.cpp and analytics.cpp.
#include "routes.h"

#include "endpoints.h"
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <openssl/evp.h>
#include <thread>

namespace lumaquist::sandbox {

using httplib::Request;
using httplib::Response;
using Endpoint = std::function<void(const Request &, Response &)>;

namespace {

/// The first 8 hexadecimal digits of the SHA-256 of `key`.
std::string keyDigest(const std::string &key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < 4 && i < size; ++i)
    text.append({kHex[digest[i] >> 4], kHex[digest[i] & 15]});
  return text;
}

} // namespace

std::int64_t SandboxState::countRequest() {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> lock(rateMutex);
  while (!lastMinute.empty() && now - lastMinute.front() >= std::chrono::minutes(1))
    lastMinute.pop_front();
  lastMinute.push_back(now);
  return static_cast<std::int64_t>(lastMinute.size());
}

void installRoutes(httplib::Server &server, SandboxState &state) {
  server.set_pre_routing_handler([&state](const Request &req, Response &res) {
    // Each request has a thread of the pool, so held answers are held side by side.
    if (state.delay.count() > 0) std::this_thread::sleep_for(state.delay);
    if (state.failure.failsNext()) {
      replyFailure(res, state.failure.code);
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string key = req.get_header_value("X-API-Key");
    if (key != state.apiKey &&
        std::find(state.moreKeys.begin(), state.moreKeys.end(), key) == state.moreKeys.end()) {
      replyError(res, 401, "invalid or missing API key: send it in the X-API-Key header");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!state.moreKeys.empty()) {
      const std::string digest = keyDigest(key);
      res.set_header("X-Sandbox-Key", digest);
      // One write a line, so that lines of requests served side by side never mix.
      const std::string line =
          "lumaquist-sandbox: key=" + digest + " " + req.method + " " + req.path + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    (void)state.countRequest();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every data request that succeeds costs one credit; asking for the balance is free.
  const auto charged = [&state](Endpoint endpoint) {
    return [&state, endpoint = std::move(endpoint)](const Request &req, Response &res) {
      endpoint(req, res);
      if (res.status < 400) ++state.creditsUsed;
    };
  };
  server.Get("/v1/posts", charged(searchPosts));
  server.Get(R"(/v1/posts/([^/]+))", charged(getPost));
  server.Get("/v1/comments", charged(searchComments));
  server.Get("/v1/profiles", charged(listProfiles));
  server.Get(R"(/v1/profiles/([^/]+)/([^/]+))",
             charged([&state](const Request &req, Response &res) { getProfile(req, res, state); }));
  server.Get(
      R"(/v1/profiles/([^/]+)/([^/]+)/stats)",
      charged([&state](const Request &req, Response &res) { getProfileStats(req, res, state); }));
  server.Get("/v1/analytics/trending", charged(getTrending));
  server.Get("/v1/analytics/sentiment", charged(analyzeSentiment));
  server.Get("/v1/analytics/volume", charged(getVolume));
  server.Get("/v1/analytics/topics", charged(getTopics));
  server.Get("/v1/analytics/compare", charged([&state](const Request &req, Response &res) {
               compareProfiles(req, res, state);
             }));
  server.Post("/v1/search", charged(semanticSearch));
  server.Get("/v1/account/balance", [&state](const Request &, Response &res) {
    const std::int64_t used = state.creditsUsed;
    std::int64_t recent = 0;
    {
      const std::lock_guard<std::mutex> lock(state.rateMutex);
      recent = static_cast<std::int64_t>(state.lastMinute.size());
    }
    replyJSON(res, 200, [&](json::Writer &out) {
      out.beginObject();
      out.key("credits_remaining");
      out.integer(kStartingCredits - used);
      out.key("credits_used_today");
      out.integer(used);
      out.key("tier");
      out.string("sandbox");
      out.key("rate_limit");
      out.beginObject();
      out.key("requests_per_minute");
      out.integer(kRequestsPerMinute);
      out.key("remaining");
      out.integer(std::max<std::int64_t>(0, kRequestsPerMinute - recent));
      out.endObject();
      out.endObject();
    });
  });
  server.set_error_handler([](const Request &, Response &res) {
    if (res.body.empty())
      replyError(res, res.status, res.status == 404 ? "no such endpoint" : "request failed");
  });
}

} // namespace lumaquist::sandbox
