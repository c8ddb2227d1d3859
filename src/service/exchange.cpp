#include "service/exchange.h"

#include "base/text.h"
#include "base/version.h"
#include "service/gzip.h"
#include "service/retry_after.h"
#include "service/url.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

namespace lumaquist::service {

namespace {

// Sent as one of our own header lines rather than through CURLOPT_USERAGENT, which libcurl
// formats anew, twice, for every request.
const std::string kUserAgentLine = std::string("User-Agent: lumaquist-mcp/") + kProjectVersion;
// A declared Content-Length reserves at most this much up front; past it the buffer grows only
// as bytes actually arrive, so a length that lies costs nothing.
constexpr std::size_t kMaxReserve = std::size_t{4} << 20;
constexpr long kReceiveBufferSize = 256L * 1024;

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Why a body stopped being read before its end.
enum class BodyFailure { None, TooLarge, OutOfMemory, Corrupt, Refused };

/// True when a Content-Encoding list (its header lines joined with commas), without its
/// "identity" entries, is exactly "gzip": the one encoding decoded here. Nothing left means
/// the body is as sent; anything else (another coding, gzip twice) is left as it came.
bool isGzipOnly(std::string_view codings) {
  int gzip = 0;
  bool other = false;
  forEachListEntry(codings, [&](std::string_view coding) {
    if (equalsIgnoringASCIICase(coding, "gzip"))
      ++gzip;
    else if (!equalsIgnoringASCIICase(coding, "identity"))
      other = true;
    return true;
  });
  return gzip == 1 && !other;
}

/// "30 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

/// What kind of failure a transfer's result code is, for the call log.
FailureClass classOf(CURLcode code) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return FailureClass::Timeout;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
    return FailureClass::Connect;
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_PROXY:
    return FailureClass::Proxy;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_SSL_ENGINE_SETFAILED:
    return FailureClass::TLS;
  default:
    return FailureClass::Other;
  }
}

/// True when a hop through a proxy failed on the way to the proxy or inside it, before the
/// service could answer: the proxy could not be resolved or reached, refused the tunnel, or
/// never answered within the time limit.
bool isProxyFailure(CURL *curl, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY || code == CURLE_COULDNT_CONNECT)
    return true;
  long connectCode = 0;
  if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      connectCode >= 300)
    return true;
  if (code != CURLE_OPERATION_TIMEDOUT) return false;
  // Timed out before anything could be sent to the service through the proxy.
  curl_off_t pretransfer = 0;
  return curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
         pretransfer == 0 && connectCode == 0;
}

// The callbacks run inside libcurl's C frames, so nothing may be thrown through them: a
// failure is reported by returning a count other than the one given, which stops the transfer.
std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user) noexcept;
std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user) noexcept;

/// Collects the first failure of a series of curl_easy_setopt calls.
class Options {
public:
  explicit Options(CURL *curl) : curl_(curl) {}
  template <class T> Options &set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(curl_, option, value);
    return *this;
  }
  CURLcode result() const { return result_; }

private:
  CURL *curl_;
  CURLcode result_ = CURLE_OK;
};

void appendHeader(HeaderList &list, const HTTPHeader &header) {
  // "Name;" is libcurl's way to send a header whose value is empty; "Name:" would remove it.
  const bool blank = trimHTTPWhitespace(header.value).empty();
  if (blank)
    list.add(header.name, ";");
  else
    list.add(header.name, ": ", header.value);
}

/// The headers of one hop. Credentials (originHeaders) go only to the host and port of the
/// request's own URL: another port on the same host can be another service, so a redirect
/// there goes without them, and they come back when a redirect leads home again.
bool headersFor(const HTTPRequest &request, bool withBody, const URLParts &target,
                const URLParts &origin, HeaderList &list) {
  try {
    list.add(kUserAgentLine);
    for (const HTTPHeader &h : request.headers)
      appendHeader(list, h);
    if (withBody) {
      // "Expect:" removes libcurl's own Expect header, so large bodies go without a
      // 100-continue round trip.
      list.add("Expect:");
      for (const HTTPHeader &h : request.bodyHeaders)
        appendHeader(list, h);
    }
    if (equalsIgnoringASCIICase(target.host, origin.host) && target.port == origin.port)
      for (const HTTPHeader &h : request.originHeaders)
        appendHeader(list, h);
    (void)list.list();
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

/// The request line and headers of a hop to `url` with `headers`, as kMaxRequestHeadBytes
/// counts them.
std::size_t headSize(const std::string &url, const HeaderList &headers) {
  return url.size() + kHeadAllowance + headers.bytes();
}

/// libcurl's timeout message, "Operation timed out after 999 milliseconds with 0 bytes
/// received", as "Operation timed out after 1 s (LUMAQUIST_TIMEOUT_SECONDS)", naming what set
/// the limit; what timed out (the operation, the connection, the resolving) is kept.
std::string timedOutMessage(std::string_view curlMessage, std::chrono::milliseconds limit,
                            std::string_view setting) {
  const std::size_t after = curlMessage.find(" after ");
  std::string message(after == std::string_view::npos ? std::string_view("Operation timed out")
                                                      : curlMessage.substr(0, after));
  return message.append(" after ")
      .append(durationText(limit))
      .append(" (")
      .append(setting)
      .append(")");
}

/// "https://host:port" of a URL, as a message may show it: no user information, path or query.
std::string originText(const URLParts &url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return url.scheme + "://" + (v6 ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port);
}

} // namespace

std::string timeLimitMessage(std::chrono::milliseconds limit, std::string_view setting) {
  return "time limit of " + durationText(limit) + " (" + std::string(setting) +
         ") reached before the answer arrived";
}

/// Where the next hop goes, and how: a followed 301, 302 or 303 turns a POST into a GET without
/// its body.
struct Exchange::Hop {
  URLParts origin; ///< the request's own URL, split
  std::string url;
  URLParts target; ///< url, split
  std::string method;
  const std::string *body;        ///< nullptr once there is none
  std::string_view proxyVariable; ///< the variable of the hop's proxy; empty when direct
};

/// What one hop's header and body callbacks collect.
struct Exchange::Transfer {
  std::size_t maxBody = 0;
  BodyObserver *observer = nullptr;
  Buffer body;
  std::unique_ptr<GzipDecoder> gzip; ///< set when the final answer came gzip-encoded
  BodyFailure failure = BodyFailure::None;
  GzipDecoder::Status gzipStatus = GzipDecoder::Status::Ok;
  // The header block being read (a hop may see 1xx blocks before the real one).
  bool inBlock = false;
  long blockStatus = 0;
  bool blockHasLocation = false;
  std::string blockCodings;      ///< its Content-Encoding lines, joined with commas
  std::string blockCacheControl; ///< its Cache-Control lines, joined with commas
  bool blockRetryAfterSeen = false;
  std::optional<std::chrono::seconds> blockRetryAfter; ///< its first Retry-After line, read
  bool blockGzip = false;
  std::size_t blockLength = 0;
  // Set once the header block of a final answer (not a redirect to follow) is complete: a
  // failure after that happened while reading the body.
  bool answerArrived = false;
  // Set once any non-1xx header block is complete: a body may follow. A redirect's body is
  // kept too, in case libcurl finds its Location unusable and it becomes the answer.
  bool bodyStarted = false;

  /// Takes one piece of the final answer's body, decompressing it when it came gzip-encoded.
  BodyFailure take(std::string_view piece) {
    if (gzip) {
      switch (gzip->feed(piece, body, maxBody)) {
      case GzipDecoder::Status::Ok:
        return BodyFailure::None;
      case GzipDecoder::Status::TooLarge:
        return BodyFailure::TooLarge;
      case GzipDecoder::Status::OutOfMemory:
        return BodyFailure::OutOfMemory;
      case GzipDecoder::Status::Corrupt:
        gzipStatus = GzipDecoder::Status::Corrupt;
        return BodyFailure::Corrupt;
      }
    }
    if (piece.size() > maxBody - body.size()) return BodyFailure::TooLarge;
    return body.append(piece.data(), piece.size()) ? BodyFailure::None : BodyFailure::OutOfMemory;
  }

  /// The message of a body that stopped early.
  Error bodyError() const {
    switch (failure) {
    case BodyFailure::TooLarge:
      return Error("answer body larger than the " + byteLimitText(maxBody) + " limit");
    case BodyFailure::OutOfMemory:
      return Error("out of memory reading the answer body");
    case BodyFailure::Corrupt:
      return gzipError(*gzip, gzipStatus);
    case BodyFailure::Refused:
      return observer->refusal();
    case BodyFailure::None:
      break;
    }
    return Error();
  }
};

namespace {

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user) noexcept {
  auto &t = *static_cast<Exchange::Transfer *>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    t.inBlock = true;
    t.blockStatus = 0;
    t.blockHasLocation = false;
    t.blockCodings.clear();
    t.blockCacheControl.clear();
    t.blockRetryAfterSeen = false;
    t.blockRetryAfter.reset();
    t.blockGzip = false;
    t.blockLength = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos)
      std::from_chars(line.data() + space + 1, line.data() + line.size(), t.blockStatus);
    return bytes;
  }
  if (!t.inBlock) return bytes; // trailers after a body
  if (trimHTTPWhitespace(line).empty()) {
    t.inBlock = false;
    t.blockGzip = isGzipOnly(t.blockCodings);
    t.bodyStarted = t.blockStatus >= 200;
    t.body.clear();
    if (t.blockStatus >= 200 && !(isFollowedRedirect(t.blockStatus) && t.blockHasLocation)) {
      t.answerArrived = true;
      if (t.blockGzip) {
        t.gzip.reset(new (std::nothrow) GzipDecoder);
        if (!t.gzip) {
          t.failure = BodyFailure::OutOfMemory;
          return 0;
        }
      }
      // Only a hint: a failed reservation just leaves the growing to the bytes themselves.
      if (t.blockLength > 0 && !t.blockGzip)
        (void)t.body.reserve(std::min({t.blockLength, kMaxReserve, t.maxBody}));
    }
    return bytes;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimHTTPWhitespace(line.substr(colon + 1));
  if (equalsIgnoringASCIICase(name, "location"))
    t.blockHasLocation = !value.empty();
  else if (equalsIgnoringASCIICase(name, "content-encoding"))
    t.blockCodings.append(t.blockCodings.empty() ? "" : ",").append(value);
  else if (equalsIgnoringASCIICase(name, "content-length"))
    std::from_chars(value.data(), value.data() + value.size(), t.blockLength);
  else if (equalsIgnoringASCIICase(name, "cache-control") && t.blockCacheControl.size() < 1024)
    t.blockCacheControl.append(t.blockCacheControl.empty() ? "" : ",").append(value);
  else if (equalsIgnoringASCIICase(name, "retry-after") && !t.blockRetryAfterSeen) {
    // Read as it arrives, since a date counts from now; a second line cannot change it.
    t.blockRetryAfterSeen = true;
    t.blockRetryAfter = readRetryAfter(value, std::chrono::system_clock::now());
  }
  return bytes;
}

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *user) noexcept {
  auto &t = *static_cast<Exchange::Transfer *>(user);
  const std::size_t bytes = size * count;
  if (!t.bodyStarted) return bytes;
  t.failure = t.take(std::string_view(data, bytes));
  if (t.failure != BodyFailure::None) return 0;
  if (t.observer && t.answerArrived && t.blockStatus < 400 && !t.observer->grew(t.body.view())) {
    t.failure = BodyFailure::Refused;
    return 0;
  }
  return bytes;
}

} // namespace

void HeaderList::clear() {
  text_.clear();
  nodes_.clear();
  lines_ = 0;
}

void HeaderList::add(std::string_view name, std::string_view separator, std::string_view value) {
  text_.append(name).append(separator).append(value).push_back('\0');
  ++lines_;
  nodes_.clear();
}

curl_slist *HeaderList::list() {
  if (lines_ == 0) return nullptr;
  if (nodes_.size() != lines_) {
    nodes_.resize(lines_);
    char *line = text_.data();
    for (std::size_t i = 0; i < lines_; ++i) {
      nodes_[i] = curl_slist{line, i + 1 < lines_ ? &nodes_[i + 1] : nullptr};
      line += std::char_traits<char>::length(line) + 1;
    }
  }
  return nodes_.data();
}

EasyHandle::EasyHandle(const HTTPSettings &settings) : curl(curl_easy_init()) {
  if (!curl) {
    setupError = "cannot create an HTTP client";
    return;
  }
  Options options(curl.get());
  options
      .set(CURLOPT_ERRORBUFFER, errorBuffer)
      // No signals: the time limit must not be taken with SIGALRM from under the loop.
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 0L) // redirects are followed by Exchange, hop by hop
      // The path goes out as joined: "/../" and "/./" in it are the service's to judge.
      .set(CURLOPT_PATH_AS_IS, 1L)
      // Decoding is ours: only gzip, bounded, and counted against the limit as it arrives.
      // libcurl only offers it ("Accept-Encoding: gzip") and hands the bytes on as they came.
      .set(CURLOPT_ACCEPT_ENCODING, "gzip")
      .set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
      // A proxy's answer to CONNECT is not the service's answer; keep it from the callbacks.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_NOPROXY, "")
      // Large answers arrive in fewer, larger reads (libcurl's default is 16 KiB).
      .set(CURLOPT_BUFFERSIZE, kReceiveBufferSize)
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_HEADERFUNCTION, onHeader);
  // Trusted authorities of the user's own (a company's CA, say) in place of the built-in ones;
  // certificate and host name checks stay on either way.
  if (!settings.ca.file.empty())
    options.set(CURLOPT_CAINFO, settings.ca.file.c_str())
        .set(CURLOPT_PROXY_CAINFO, settings.ca.file.c_str());
  if (!settings.ca.dir.empty())
    options.set(CURLOPT_CAPATH, settings.ca.dir.c_str())
        .set(CURLOPT_PROXY_CAPATH, settings.ca.dir.c_str());
  if (options.result() != CURLE_OK) setupError = curl_easy_strerror(options.result());
}

Exchange::Exchange(const HTTPRequest &request, const HTTPSettings &settings)
    : request_(request), settings_(settings),
      deadline_(request.deadline.value_or(std::chrono::steady_clock::now() + settings.timeout)) {}

Exchange::~Exchange() = default;

Exchange::Next Exchange::done(const Error &error, FailureClass failure, bool answerArrived) {
  result_ = wrap(answerArrived ? kReadResponse : kRequestFailed, error);
  if (request_.stats) {
    request_.stats->failure = failure;
    request_.stats->bytesReceived = bytesReceived_;
  }
  return Next::Done;
}

Exchange::Next Exchange::answered(long status, Buffer body, std::string cacheControl,
                                  std::optional<std::chrono::seconds> retryAfter) {
  const std::chrono::seconds wait =
      asksToWait(status) ? retryAfter.value_or(std::chrono::seconds{0}) : std::chrono::seconds{0};
  result_ = HTTPResponse{status, std::move(body), std::move(cacheControl), wait};
  if (request_.stats) {
    request_.stats->status = status;
    request_.stats->retryAfter = wait;
    request_.stats->bytesReceived = bytesReceived_;
  }
  return Next::Done;
}

Exchange::Next Exchange::start(EasyHandle &handle) {
  if (handle.setupError) return done(Error(handle.setupError), FailureClass::Other);
  Expected<URLParts> origin = splitURL(request_.url);
  if (!origin) return done(origin.error(), FailureClass::Other);
  hop_.reset(new Hop{*origin,
                     request_.url,
                     *origin,
                     request_.method,
                     request_.body ? &*request_.body : nullptr,
                     {}});
  transfer_.reset(new Transfer);
  return beginHop(handle);
}

Exchange::Next Exchange::beginHop(EasyHandle &handle) {
  const URLParts &target = hop_->target;
  if (target.scheme != "http" && target.scheme != "https")
    return done(Error("unsupported protocol scheme \"" + target.scheme + "\""),
                FailureClass::Other);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return done(Error(timeLimitMessage(settings_.timeout, settings_.timeoutSetting)),
                FailureClass::Timeout);
  headers_.clear();
  if (!headersFor(request_, hop_->body != nullptr, target, hop_->origin, headers_))
    return done(Error("out of memory building headers"), FailureClass::Other);
  if (const std::size_t head = headSize(hop_->url, headers_); head > kMaxRequestHeadBytes)
    return done(Error("request line and headers of about " + std::to_string(head) +
                      " bytes, larger than the " + byteLimitText(kMaxRequestHeadBytes) +
                      " limit; not sent"),
                FailureClass::Limit);

  *transfer_ = Transfer{};
  transfer_->maxBody = settings_.maxBody;
  transfer_->observer = request_.observer;
  handle.errorBuffer[0] = '\0';
  const std::string proxy = chooseProxy(settings_.proxies, target.scheme, target.host, target.port);
  hop_->proxyVariable =
      proxy.empty() ? std::string_view() : proxyVariable(settings_.proxies, target.scheme);
  Options options(handle.curl.get());
  options
      .set(CURLOPT_PROXY, proxy.c_str()) // always ours ("" for none), never libcurl's own choice
      .set(CURLOPT_URL, hop_->url.c_str())
      .set(CURLOPT_HTTPHEADER, headers_.list())
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()))
      .set(CURLOPT_WRITEDATA, transfer_.get())
      .set(CURLOPT_HEADERDATA, transfer_.get());
  if (hop_->body && hop_->method == "POST") {
    options.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDS, hop_->body->data())
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_->body->size()));
  } else {
    options.set(CURLOPT_HTTPGET, 1L);
  }
  if (options.result() != CURLE_OK)
    return done(Error(curl_easy_strerror(options.result())), FailureClass::Other);
  return Next::Transfer;
}

Exchange::Next Exchange::advance(EasyHandle &handle, CURLcode code) {
  CURL *curl = handle.curl.get();
  // The header list must outlive the transfer; detach it from the handle before it goes.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  Transfer &transfer = *transfer_;
  if (curl_off_t received = 0;
      curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0)
    bytesReceived_ += static_cast<std::size_t>(received);
  if (transfer.failure != BodyFailure::None)
    return done(
        transfer.bodyError(),
        transfer.failure == BodyFailure::Corrupt ? FailureClass::Other : FailureClass::Limit, true);
  if (code != CURLE_OK) {
    std::string message =
        withoutUserInfoIn(handle.errorBuffer[0] ? handle.errorBuffer : curl_easy_strerror(code));
    // libcurl counts the milliseconds it waited (999 for a limit of 1 s, at times); the user
    // set seconds, by a setting this names.
    if (code == CURLE_OPERATION_TIMEDOUT)
      message = timedOutMessage(message, settings_.timeout, settings_.timeoutSetting);
    FailureClass failure = classOf(code);
    // A proxy comes from the environment, where a user may not think to look: say which
    // variable named the proxy that failed.
    if (!hop_->proxyVariable.empty() && isProxyFailure(curl, code)) {
      message.insert(0, std::string(hop_->proxyVariable) + ": ");
      if (failure != FailureClass::Timeout) failure = FailureClass::Proxy;
    }
    return done(Error(std::move(message)), failure, transfer.answerArrived);
  }
  long status = 0;
  if (const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      info != CURLE_OK)
    return done(Error(std::string("no status: ") + curl_easy_strerror(info)), FailureClass::Other);
  std::string location;
  if (isFollowedRedirect(status)) {
    char *target = nullptr;
    if (const CURLcode info = curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
        info != CURLE_OK)
      return done(Error(std::string("no redirect target: ") + curl_easy_strerror(info)),
                  FailureClass::Other);
    if (target) location = target;
  }
  if (location.empty()) {
    if (transfer.gzip)
      if (const GzipDecoder::Status end = transfer.gzip->finish(); end != GzipDecoder::Status::Ok)
        return done(gzipError(*transfer.gzip, end), FailureClass::Other, true);
    return answered(status, std::move(transfer.body), std::move(transfer.blockCacheControl),
                    transfer.blockRetryAfter);
  }
  if (redirects_ == kMaxRedirects)
    return done(Error("stopped after " + std::to_string(kMaxRedirects) + " redirects"),
                FailureClass::Other);
  ++redirects_;
  Expected<URLParts> next = splitURL(location);
  // A request kept to its origin may carry another's secret: its failures never quote the
  // place it was sent to, whose query could hold one.
  const bool keptHome = request_.redirects == HTTPRequest::Redirects::SameOrigin;
  if (!next && keptHome)
    return done(Error("redirected to a location that cannot be read, not followed"),
                FailureClass::Other);
  if (!next) return done(next.error(), FailureClass::Other);
  if (keptHome &&
      (next->scheme != hop_->origin.scheme ||
       !equalsIgnoringASCIICase(next->host, hop_->origin.host) || next->port != hop_->origin.port))
    return done(Error("redirected to another origin (" + originText(*next) + "), not followed"),
                FailureClass::Other);
  hop_->url = std::move(location);
  hop_->target = std::move(*next);
  if (status == 301 || status == 302 || status == 303) {
    hop_->method = "GET";
    hop_->body = nullptr;
  }
  return beginHop(handle);
}

} // namespace lumaquist::service
