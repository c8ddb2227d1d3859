// The argument readers and the URL encoders. Encoded text holds only the bytes its encoding
// allows and decodes back to the input; a merged query decodes back to the non-empty
// parameters; the argument readers never fail on any decodable arguments object.
#include "check.h"
#include "service/url.h"
#include "tools/args.h"

#include <cstdint>

using namespace lumaquist;

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1; // upper-case hex only
}

/// Decodes %XX escapes, failing on anything malformed.
bool percentDecode(std::string_view in, std::string &out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return false;
    out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
    i += 2;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);

  const std::string query = service::queryEscape(input);
  for (char c : query)
    FUZZ_CHECK(isUnreserved(static_cast<unsigned char>(c)) || c == '+' || c == '%' || hex(c) >= 0);
  std::string back;
  FUZZ_CHECK(service::queryUnescape(query, back));
  FUZZ_CHECK(back == input);

  const std::string segment = service::pathSegmentEscape(input);
  FUZZ_CHECK(segment.find_first_of("/?#[] \"<>\\^`{|}") == std::string::npos);
  for (char c : segment)
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
  std::string segmentBack;
  FUZZ_CHECK(percentDecode(segment, segmentBack));
  FUZZ_CHECK(segmentBack == input);

  if (const Expected<tools::Arguments> read = tools::readArguments(input)) {
    const tools::Arguments &args = *read;
    for (const auto &[key, value] : args) {
      (void)tools::strArg(args, key);
      (void)tools::intArg(args, key);
    }
    const service::Query params = tools::toStringMap(args);
    // The merged query, split and decoded, is exactly the non-empty parameters.
    const std::string merged = service::mergeQuery("", params);
    service::Query decoded;
    std::string_view rest = merged;
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const std::size_t eq = pair.find('=');
      FUZZ_CHECK(eq != std::string_view::npos);
      std::string key, value;
      FUZZ_CHECK(service::queryUnescape(pair.substr(0, eq), key));
      FUZZ_CHECK(service::queryUnescape(pair.substr(eq + 1), value));
      decoded[key] = value;
    }
    service::Query nonEmpty;
    for (const auto &[key, value] : params)
      if (!value.empty()) nonEmpty[key] = value;
    FUZZ_CHECK(decoded == nonEmpty);
  }
  return 0;
}
