// One request's way through its hops. Each hop is one libcurl transfer on an easy handle,
// performed by HTTPClient on its own or by ParallelHTTP beside others; between hops the
// redirect is judged here, so a request follows the same rules whichever of the two runs it.
#pragma once

#include "service/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::service {

struct EasyDeleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
/// A hop's header lines as libcurl reads them. The list's nodes point into one block of text
/// that holds every line, so a hop's headers cost two allocations rather than two a line.
class HeaderList {
public:
  void clear();
  /// Adds the line `name` `separator` `value`; throws std::bad_alloc when memory runs out.
  void add(std::string_view name, std::string_view separator = {}, std::string_view value = {});
  /// The lines as a list for CURLOPT_HTTPHEADER, valid until the next change; null when empty.
  curl_slist *list();
  /// Each line's bytes and its CRLF, as they go out.
  std::size_t bytes() const { return text_.size() + lines_; }

private:
  std::string text_; ///< the lines, each ended by a NUL
  std::vector<curl_slist> nodes_;
  std::size_t lines_ = 0;
};

/// An easy handle with the options that are the same for every transfer set once, and the
/// buffer libcurl writes its error messages to.
struct EasyHandle {
  explicit EasyHandle(const HTTPSettings &settings);
  EasyHandle(const EasyHandle &) = delete;
  EasyHandle &operator=(const EasyHandle &) = delete;

  std::unique_ptr<CURL, EasyDeleter> curl;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  /// Why the handle is unusable (it could not be made, or an option could not be set).
  const char *setupError = nullptr;
};

/// The state of one request from its first hop to its result. It must stay where it is while
/// a hop's transfer runs: libcurl's callbacks write into it.
class Exchange {
public:
  /// `request` and `settings` must outlive the exchange. The time limit starts now.
  Exchange(const HTTPRequest &request, const HTTPSettings &settings);
  ~Exchange();
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  /// What comes next: a transfer to perform on the handle, or nothing (take the result).
  enum class Next { Transfer, Done };

  /// Sets `handle` up for the first hop.
  Next start(EasyHandle &handle);
  /// After a hop's transfer on `handle` ended with `code`: the result, or the next hop (a
  /// redirect to follow) set up on `handle`.
  Next advance(EasyHandle &handle, CURLcode code);
  /// Ends the exchange with a failure from outside its transfers.
  void fail(const Error &error) { (void)done(error, FailureClass::Other); }

  HTTPResult takeResult() { return std::move(result_); }

  struct Hop;      ///< where the next hop goes (exchange.cpp)
  struct Transfer; ///< what a hop's callbacks collect (exchange.cpp)

private:
  Next beginHop(EasyHandle &handle);
  /// Ends the exchange with `error`, prefixed by where it happened: before the final answer's
  /// header block arrived, or while its body was read.
  Next done(const Error &error, FailureClass failure, bool answerArrived = false);
  /// Ends the exchange with the final answer; `retryAfter` counts only for a 429 or 503.
  Next answered(long status, Buffer body, std::string cacheControl,
                std::optional<std::chrono::seconds> retryAfter);

  const HTTPRequest &request_;
  const HTTPSettings &settings_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<Hop> hop_;
  std::unique_ptr<Transfer> transfer_;
  HeaderList headers_; ///< the current hop's; libcurl reads them while it runs
  int redirects_ = 0;
  std::size_t bytesReceived_ = 0; ///< body bytes of every hop so far, as they came
  HTTPResult result_{Error("the request has not run")};
};

} // namespace lumaquist::service
