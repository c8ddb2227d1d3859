// The HTTP client under the service client: requests with redirects, proxies, compression and
// the overall time limit handled here rather than left to libcurl's defaults. HTTPClient sends
// one request at a time on one libcurl easy handle kept for its life (so consecutive calls
// reuse their connection); ParallelHTTP (parallel_http.h) sends several side by side by the
// same rules.
#pragma once

#include "base/buffer.h"
#include "base/error.h"
#include "service/proxy.h"
#include "service/url.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::service {

/// The largest service body the server takes: 256 MiB as it arrives and, when it came
/// compressed, as it is decompressed. A body past it fails its one call instead of exhausting
/// memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

/// The most a request's line and headers may come to: libcurl builds them in a buffer of this
/// size and fails with "Out of memory" past it. A longer request (a URL of many or long query
/// parameters) fails before any of it is sent: "request line and headers of about N bytes,
/// larger than the 1048576-byte (1 MiB) limit; not sent". The size counts the URL, the header
/// lines given to libcurl and kHeadAllowance.
inline constexpr std::size_t kMaxRequestHeadBytes = std::size_t{1} << 20;
/// What libcurl adds to a request's head, counted as at most this: the method and version on
/// the request line, and Host, Accept, Accept-Encoding and Content-Length.
inline constexpr std::size_t kHeadAllowance = 1024;

/// At most this many redirects are followed in a row; the one after fails the request.
inline constexpr int kMaxRedirects = 10;

/// Each request's overall limit by default: connecting, sending, redirects and reading the
/// whole body (LUMAQUIST_TIMEOUT_SECONDS changes it).
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

/// What kind of failure ended a request, for the call log; None when an answer arrived whole.
enum class FailureClass { None, Timeout, Connect, TLS, Proxy, Limit, Other };

/// What one request came to, beyond its result: filled in when the request ends.
struct TransferStats {
  long status = 0;                           ///< the final answer's status; 0 without one
  FailureClass failure = FailureClass::None; ///< why it failed, when it did
  std::size_t bytesReceived = 0;             ///< body bytes as they came, over every hop
  std::chrono::seconds retryAfter{0};        ///< as HTTPResponse::retryAfter
};

/// One header line: name and value.
struct HTTPHeader {
  std::string name;
  std::string value;
};

/// Told about the body of a final answer below status 400 as it grows (decompressed), so that
/// work on it can go on while the rest arrives, and so that it can refuse the rest.
class BodyObserver {
public:
  virtual ~BodyObserver() = default;
  /// `bodySoFar`: all of the body received so far; it only ever grows at its end. False when
  /// the rest is not wanted: the transfer then stops, and the request fails with refusal().
  /// Called from inside the transfer: it must not throw.
  virtual bool grew(std::string_view bodySoFar) noexcept = 0;
  /// Why the rest of the body was not wanted.
  virtual Error refusal() const = 0;
};

/// A request as the caller describes it; the client follows redirects on its own.
struct HTTPRequest {
  std::string method = {};              ///< "GET" or "POST"
  std::string url = {};                 ///< absolute http or https URL, sent as it is
  std::optional<std::string> body = {}; ///< POST body, sent with Content-Length
  std::vector<HTTPHeader> headers = {}; ///< on every hop
  /// Only while the request still carries its body (dropped when a redirect turns it into
  /// a GET), such as Content-Type.
  std::vector<HTTPHeader> bodyHeaders = {};
  /// Only to the host and port of `url` itself, such as credentials: a redirect elsewhere
  /// goes without them. Host names compare without regard to case; ports with the scheme's
  /// default filled in.
  std::vector<HTTPHeader> originHeaders = {};
  /// Where redirects may lead: anywhere (a service call), or, for a request that carries
  /// another's secret or fetches what is trusted, only to the scheme, host and port of `url`;
  /// a redirect elsewhere then fails the request, and nothing is sent there.
  enum class Redirects { Anywhere, SameOrigin } redirects = Redirects::Anywhere;
  BodyObserver *observer = nullptr; ///< told about the final answer's body, when set
  TransferStats *stats = nullptr;   ///< filled in when the request ends, when set
  /// When the time limit runs out, if it began before the request was sent (a call that
  /// waited for a place); unset: the limit starts when sending does.
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
};

/// The final answer.
struct HTTPResponse {
  long status = 0;
  Buffer body;              ///< decompressed when it came gzip-encoded
  std::string cacheControl; ///< its Cache-Control lines, joined with commas (at most 1 KiB)
  /// A 429's or 503's Retry-After, read and bounded (retry_after.h); 0 without a valid one,
  /// and for every other status.
  std::chrono::seconds retryAfter{0};
};

/// The prefix of a failure before the final answer's header block arrived (connection, TLS,
/// proxy, time limit, redirects) ...
inline constexpr std::string_view kRequestFailed = "request failed";
/// ... and of one while its body was read (cut short, time limit, gzip, limits).
inline constexpr std::string_view kReadResponse = "read response";

/// The setting that sets the time limit, named in every message about it.
inline constexpr std::string_view kTimeoutVariable = "LUMAQUIST_TIMEOUT_SECONDS";

/// The message of a request that ran out of `limit`, set by `setting`, before its answer
/// arrived.
std::string timeLimitMessage(std::chrono::milliseconds limit,
                             std::string_view setting = kTimeoutVariable);

/// What sending gives back: the final answer, or a failure with one of the two prefixes.
using HTTPResult = Expected<HTTPResponse>;

/// Where the certificates of trusted authorities are, for https to the service and to an https
/// proxy alike; empty for libcurl's built-in places.
struct CAPaths {
  std::string file; ///< a PEM bundle, in place of the built-in bundle
  std::string dir;  ///< a folder of hashed certificates, in place of the built-in folder
};

/// What every request of a client shares.
struct HTTPSettings {
  /// One overall limit per request: connection, every redirect and the whole body.
  std::chrono::milliseconds timeout = kRequestTimeout;
  ProxySettings proxies = {};
  /// The largest final body, decompressed: past it the transfer stops and the request fails,
  /// as it does when memory for the body runs out.
  std::size_t maxBody = kMaxBodyBytes;
  CAPaths ca = {};
  /// What sets `timeout`, named in every message about it: the variable, or the limit of the
  /// client's own that fired.
  std::string_view timeoutSetting = kTimeoutVariable;
};

/// Sends requests one at a time with:
/// - one overall time limit per send() covering connection, every redirect and the whole body;
/// - redirects 301, 302 and 303 followed as GET without body, 307 and 308 with the same method
///   and body, at most kMaxRedirects in a row; other 3xx answers are final; only http and
///   https fetched;
/// - the proxy chosen for each hop from the settings (never libcurl's own environment logic);
/// - "Accept-Encoding: gzip" offered, and an answer decompressed as it arrives when its
///   Content-Encoding lines, joined into one list without "identity", say exactly "gzip";
///   any other encoding is left as it came;
/// - the final answer's body, decompressed, at most `maxBody` bytes;
/// - certificates and host names always verified, against the system's roots or `ca`.
class HTTPClient {
public:
  explicit HTTPClient(HTTPSettings settings);
  ~HTTPClient();
  HTTPClient(HTTPClient &&) noexcept;
  HTTPClient &operator=(HTTPClient &&) noexcept;

  HTTPResult send(const HTTPRequest &request);

  const HTTPSettings &settings() const { return settings_; }

private:
  HTTPSettings settings_;
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

/// Sets up and tears down libcurl's global state; one lives in main for the whole run.
class CurlGlobal {
public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal &) = delete;
  CurlGlobal &operator=(const CurlGlobal &) = delete;

  /// Empty when the set-up worked; otherwise libcurl's reason.
  const Error &error() const { return error_; }

private:
  Error error_;
};

} // namespace lumaquist::service
