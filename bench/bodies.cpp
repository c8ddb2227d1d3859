/*
 * Builds JSON text by appending to one string, with no JSON library involved. Both public
 * functions start their own generator from the same seed, so equal sizes give identical bytes and
 * calls share no changing state. Whole elements are added until the length reaches the requested
 * size, then the brackets are closed, so a result can run past that size.
 */
#include "bodies.h"

#include <cstdint>
#include <string_view>

namespace lumaquist::bench {

namespace {

/// A small deterministic generator, so every run measures the same bytes.
class Random {
public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of this kind of generator repeat after short periods, so they are dropped; the
    // 31 bits left keep results below 2^31.
    return state_ >> 33;
  }
  // `n` must not be zero, as it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
  std::uint64_t state_ = 20240601;
};

// Entries go between JSON quotes unescaped, so each must already be valid inside a JSON string: a
// quote is stored here as backslash and quote.
constexpr std::string_view kWords[] = {
    "breaking", "update",         "election",      "market",
    "football", "traffic",        "weather",       "concert",
    "café",     "naïve",          "Jakarta",       "東京",
    "ニュース", "résumé",         "Straße",        "🚀",
    "🔥",        "<b>bold</b>",    "Q&A",           "a<b",
    "c>d",      "\\\"quoted\\\"", "back\\\\slash", "line\\nbreak",
    "100%",     "#trending",      "@mention",      "https://example.com/a?b=1&c=2"};
constexpr std::string_view kPlatforms[] = {"x",        "instagram", "tiktok",     "facebook",
                                           "linkedin", "youtube",   "news_portal"};

void appendNumber(std::string &out, std::uint64_t n) {
  out += std::to_string(n);
}

// Adding, removing or reordering a draw from `random` changes the bytes of everything after it.
void appendPost(std::string &out, Random &random, std::size_t i) {
  out += R"({"id":)";
  appendNumber(out, 1000000000 + i * 7919);
  out += R"(,"platform":")";
  out += kPlatforms[random.below(std::size(kPlatforms))];
  out += R"(","author":{"name":"Metro_TV","display_name":"Metro TV","verified":)";
  out += random.below(2) ? "true" : "false";
  out += R"(,"followers":)";
  appendNumber(out, random.next() % 50000000);
  out += R"(},"text":")";
  // Gives 12 to 31 words.
  const std::size_t words = 12 + random.below(20);
  for (std::size_t w = 0; w < words; ++w) {
    if (w) out += ' ';
    out += kWords[random.below(std::size(kWords))];
  }
  out += R"(","posted_at":"2025-04-21T19:21:25Z","metrics":{"like_count":)";
  appendNumber(out, random.next() % 200000);
  out += R"(,"comment_count":)";
  appendNumber(out, random.next() % 10000);
  out += R"(,"engagement_rate":0.083023,"sentiment_score":-0.4423},"hashtags":["#東京","#news"],)";
  out += R"("media":[],"top_comments":[{"id":0,"author":"Nusantara","text":"Q&A","likes":790,)";
  out += R"("replies":[]}],"flags":{"is_ad":false,"lang":null}})";
}

} // namespace

std::string realisticBody(std::size_t size) {
  Random random;
  std::string out = R"({"data":[)";
  // The length is tested before each post: a size of 9 or less is met by the opening text alone
  // and gives an empty array.
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    appendPost(out, random, i);
  }
  out += R"(],"total":1})";
  return out;
}

std::string tokenDenseBody(std::size_t size) {
  Random random;
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    out += R"({"a":)";
    appendNumber(out, random.below(1000));
    out += R"(,"b":[)";
    appendNumber(out, random.below(10));
    out += R"(,true,null],"c":"x"})";
  }
  out += ']';
  return out;
}

} // namespace lumaquist::bench
