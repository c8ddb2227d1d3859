// The client of the analytics service.
#pragma once

#include <string>

namespace lumaquist::service {

/// The one client of the analytics service, made at start-up and only read afterwards.
class APIClient {
public:
  APIClient(std::string baseURL, std::string apiKey)
      : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)) {}

  /// The service's base URL, without a trailing "/".
  const std::string &baseURL() const { return baseURL_; }

private:
  std::string baseURL_;
  std::string apiKey_; ///< sent in every request; never printed
};

/// Makes the client for `baseURL` (trailing "/" already removed) and `apiKey` (as read).
APIClient NewAPIClient(std::string baseURL, std::string apiKey);

} // namespace lumaquist::service
