#include "service/api_client.h"

namespace lumaquist::service {

APIClient NewAPIClient(std::string baseURL, std::string apiKey) {
  return APIClient(std::move(baseURL), std::move(apiKey));
}

} // namespace lumaquist::service
