#include "serve/tokens.h"

#include "base/text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sstream>

namespace lumaquist::serve {

TokenSet::Digest TokenSet::digestOf(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

Expected<TokenSet> TokenSet::load(const std::string &path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read " + path + ": " + std::strerror(errno));
  TokenSet set;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view entry = line;
    if (const std::size_t hash = entry.find('#'); hash != std::string_view::npos)
      entry = entry.substr(0, hash);
    entry = trimHTTPWhitespace(entry);
    if (entry.empty()) continue;
    if (!entry.starts_with("sha256:")) {
      set.digests_.push_back(digestOf(entry));
      continue;
    }
    const std::string_view hex = entry.substr(7);
    Digest digest{};
    bool ok = hex.size() == 2 * digest.size();
    for (std::size_t i = 0; ok && i < digest.size(); ++i) {
      const int high = hexDigitValue(hex[2 * i]), low = hexDigitValue(hex[2 * i + 1]);
      ok = high >= 0 && low >= 0;
      digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (!ok)
      return Error(path + " line " + std::to_string(number) +
                   ": a sha256: entry needs 64 hexadecimal digits");
    set.digests_.push_back(digest);
  }
  if (in.bad()) return Error("cannot read " + path);
  if (set.digests_.empty()) return Error(path + " holds no token");
  return set;
}

Expected<TokenSet> TokenSet::of(const std::vector<std::string> &tokens) {
  TokenSet set;
  for (const std::string &token : tokens)
    set.digests_.push_back(digestOf(token));
  if (set.digests_.empty()) return Error("no token");
  return set;
}

bool TokenSet::accepts(std::string_view token) const {
  const Digest digest = digestOf(token);
  bool found = false;
  for (const Digest &d : digests_)
    found |= CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0;
  return found;
}

} // namespace lumaquist::serve
