#include "service/http_client.h"

#include "service/exchange.h"

namespace lumaquist::service {

struct HTTPClient::Handle : EasyHandle {
  using EasyHandle::EasyHandle;
};

CurlGlobal::CurlGlobal() {
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    error_ = Error(curl_easy_strerror(code));
}
CurlGlobal::~CurlGlobal() {
  curl_global_cleanup();
}

HTTPClient::HTTPClient(HTTPSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>(settings_)) {}
HTTPClient::~HTTPClient() = default;
HTTPClient::HTTPClient(HTTPClient &&) noexcept = default;
HTTPClient &HTTPClient::operator=(HTTPClient &&) noexcept = default;

HTTPResult HTTPClient::send(const HTTPRequest &request) {
  Exchange exchange(request, settings_);
  for (Exchange::Next next = exchange.start(*handle_); next == Exchange::Next::Transfer;)
    next = exchange.advance(*handle_, curl_easy_perform(handle_->curl.get()));
  return exchange.takeResult();
}

} // namespace lumaquist::service
