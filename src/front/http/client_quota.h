// Remote mode's quota per client (LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE): each client's bucket
// of calls, refilled continuously on the clock it is given, and how long a client past it
// waits.
#pragma once

#include "base/clock.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace lumaquist::http {

/// The calls each client may still start: a bucket of `callsPerMinute` calls per client, which
/// refills at that rate. Past kRecordsKept clients, those whose bucket is full again are
/// forgotten, so a client that presents ever new keys cannot grow the records.
class ClientQuota {
public:
  /// What admit() decided.
  struct Decision {
    bool admitted = true;
    /// When the calls would fit, in whole seconds (at least 1), for a refusal; for more calls
    /// than the whole quota (which never pass), when the bucket is full again.
    std::chrono::seconds retryAfter{0};
  };

  /// `callsPerMinute` 0 is no quota: every call is admitted. `clock` outlives the quota.
  explicit ClientQuota(std::size_t callsPerMinute, const Clock &clock = steadyClock());

  /// Takes `count` calls of `client` from its bucket when they all fit; otherwise takes none.
  Decision admit(std::string_view client, std::size_t count);
  /// The same with a quota of the client's own (a policy's rule), `callsPerMinute` instead of
  /// the one the quota was made with; 0 is no quota. A client whose quota changes keeps the
  /// calls it had left, up to the new quota.
  Decision admit(std::string_view client, std::size_t count, std::size_t callsPerMinute);

  static constexpr std::size_t kRecordsKept = 4096;

private:
  /// A client's bucket: the calls left, as of `updated`, and the most it holds.
  struct Bucket {
    double calls = 0;
    Clock::TimePoint updated;
    double capacity = 0; ///< calls a minute; it refills at a sixtieth of that a second
  };
  static double refilled(const Bucket &bucket, Clock::TimePoint now);

  const std::size_t callsPerMinute_; ///< the quota of every client without one of its own
  const Clock &clock_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

} // namespace lumaquist::http
