// Service bodies for the benchmarks, generated from a fixed seed: a realistic listing of posts
// (texts with HTML characters, quotes, escapes and non-ASCII, nested metrics and comments) and
// a token-dense one (many small objects of numbers and short strings).
#pragma once

#include <cstddef>
#include <string>

namespace lumaquist::bench {

/// A listing of posts of about `size` bytes, compact, as a typical REST service sends it.
std::string realisticBody(std::size_t size);

/// About `size` bytes of small objects: mostly punctuation, numbers and short keys.
std::string tokenDenseBody(std::size_t size);

} // namespace lumaquist::bench
