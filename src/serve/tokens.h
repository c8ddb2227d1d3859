// The bearer tokens remote mode accepts (LUMAQUIST_HTTP_TOKENS_FILE): read from a file at start
// and again on SIGHUP, held only as SHA-256 digests, and compared in constant time.
#pragma once

#include "base/error.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::serve {

class TokenSet {
public:
  /// Reads `path`: one token a line, written as the token itself or as "sha256:" and its
  /// digest in hexadecimal; "#" starts a comment, blank lines are skipped. A file that cannot
  /// be read, holds a malformed digest, or no token at all is an error naming the line.
  static Expected<TokenSet> load(const std::string &path);
  /// The set of these tokens, as given.
  static Expected<TokenSet> of(const std::vector<std::string> &tokens);

  /// True when `token` is one of the set. Every digest is compared whole, so the time taken
  /// says nothing about how near a wrong token came.
  bool accepts(std::string_view token) const;

  std::size_t size() const { return digests_.size(); }

private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digestOf(std::string_view text);
  std::vector<Digest> digests_;
};

} // namespace lumaquist::serve
