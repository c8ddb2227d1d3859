// Looking at text sixteen bytes at a time: the one block scanner under the grammar's string
// scan, the escaper and the sizer. With SSE2 each test is one instruction for the whole block;
// without it, the same tests run byte by byte. Nothing else in the JSON layer touches SIMD.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaquist::json {

/// The lanes of a Block16 that passed a test.
class Lanes {
public:
#if defined(__SSE2__)
  explicit Lanes(__m128i v) : v_(v) {}
  Lanes operator|(Lanes other) const {
    return Lanes(_mm_or_si128(v_, other.v_));
  }
  Lanes operator&(Lanes other) const {
    return Lanes(_mm_and_si128(v_, other.v_));
  }
  /// Bit i for lane i.
  unsigned bits() const {
    return static_cast<unsigned>(_mm_movemask_epi8(v_));
  }
  /// No lane.
  static Lanes none() {
    return Lanes(_mm_setzero_si128());
  }
  /// The lanes below `count`: all of them from 16 on.
  static Lanes below(std::size_t count) {
    if (count >= 16) return Lanes(_mm_set1_epi8(-1));
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return Lanes(_mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(count))));
  }
  __m128i vector() const {
    return v_;
  }

private:
  __m128i v_;
#else
  explicit Lanes(unsigned bits) : bits_(bits) {}
  Lanes operator|(Lanes other) const {
    return Lanes(bits_ | other.bits_);
  }
  Lanes operator&(Lanes other) const {
    return Lanes(bits_ & other.bits_);
  }
  unsigned bits() const {
    return bits_;
  }
  static Lanes none() {
    return Lanes(0u);
  }
  static Lanes below(std::size_t count) {
    return Lanes(count >= 16 ? 0xFFFFu : (1u << count) - 1);
  }

private:
  unsigned bits_;
#endif
};

/// Sixteen bytes of text, all readable.
class Block16 {
public:
#if defined(__SSE2__)
  explicit Block16(const char *p) : v_(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))) {}
  /// Stores the sixteen bytes at `to`.
  void storeTo(char *to) const {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v_);
  }
  Lanes equal(unsigned char c) const {
    return Lanes(_mm_cmpeq_epi8(v_, _mm_set1_epi8(static_cast<char>(c))));
  }
  /// Bytes below 0x20.
  Lanes control() const {
    const __m128i top = _mm_set1_epi8(0x1F);
    return Lanes(_mm_cmpeq_epi8(_mm_max_epu8(v_, top), top));
  }
  /// Bytes from 0x80: the sign bit of each lane is its own test.
  Lanes nonASCII() const {
    return Lanes(_mm_cmplt_epi8(v_, _mm_setzero_si128()));
  }
  /// nonASCII().bits() in one step.
  unsigned nonASCIIBits() const {
    return static_cast<unsigned>(_mm_movemask_epi8(v_));
  }

private:
  __m128i v_;
#else
  explicit Block16(const char *p) {
    for (int i = 0; i < 16; ++i)
      b_[i] = static_cast<unsigned char>(p[i]);
  }
  void storeTo(char *to) const {
    for (int i = 0; i < 16; ++i)
      to[i] = static_cast<char>(b_[i]);
  }
  Lanes equal(unsigned char c) const {
    return where([c](unsigned char b) { return b == c; });
  }
  Lanes control() const {
    return where([](unsigned char b) { return b < 0x20; });
  }
  Lanes nonASCII() const {
    return where([](unsigned char b) { return b >= 0x80; });
  }
  unsigned nonASCIIBits() const {
    return nonASCII().bits();
  }

private:
  template <class Test> Lanes where(Test test) const {
    unsigned bits = 0;
    for (int i = 0; i < 16; ++i)
      if (test(b_[i])) bits |= 1u << i;
    return Lanes(bits);
  }
  unsigned char b_[16];
#endif
};

/// A small weight for each lane of a block: each lane takes the weight of the one test it
/// passed (the tests given never pass together), else 0.
class LaneWeights {
public:
  void set(Lanes lanes, unsigned char weight) {
#if defined(__SSE2__)
    v_ = _mm_or_si128(v_, _mm_and_si128(lanes.vector(), _mm_set1_epi8(static_cast<char>(weight))));
#else
    for (int i = 0; i < 16; ++i)
      if (lanes.bits() & (1u << i)) w_[i] = weight;
#endif
  }
  /// The weights of the chosen lanes only.
  LaneWeights only(Lanes lanes) const {
    LaneWeights out;
#if defined(__SSE2__)
    out.v_ = _mm_and_si128(v_, lanes.vector());
#else
    for (int i = 0; i < 16; ++i)
      out.w_[i] = lanes.bits() & (1u << i) ? w_[i] : 0;
#endif
    return out;
  }

private:
  friend class LaneSum;
#if defined(__SSE2__)
  __m128i v_ = _mm_setzero_si128();
#else
  unsigned char w_[16] = {};
#endif
};

/// A running sum of lane weights over many blocks: how much the escapes of a run of text add.
class LaneSum {
public:
  void add(const LaneWeights &weights) {
#if defined(__SSE2__)
    sums_ = _mm_add_epi64(sums_, _mm_sad_epu8(weights.v_, _mm_setzero_si128()));
#else
    for (unsigned char w : weights.w_)
      sum_ += w;
#endif
  }
  std::size_t total() const {
#if defined(__SSE2__)
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums_)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums_, sums_)));
#else
    return sum_;
#endif
  }

private:
#if defined(__SSE2__)
  __m128i sums_ = _mm_setzero_si128();
#else
  std::size_t sum_ = 0;
#endif
};

} // namespace lumaquist::json
