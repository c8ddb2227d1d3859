// Rendering the sample data as the service's JSON, and the answers that carry it.
#pragma once

#include "base/error.h"
#include "dataset.h"
#include "json/writer.h"

#include <httplib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::sandbox {

void toJSON(json::Writer &out, const Post &post);
void toJSON(json::Writer &out, const Profile &profile);
void toJSON(json::Writer &out, const Comment &comment);
/// The members post_count, total_likes, total_comments, total_shares and
/// avg_engagement_per_post, inside an object the caller has begun.
void writeTotalMembers(json::Writer &out, const ProfileTotals &totals);

/// `v` rounded to one decimal.
double rounded(double v);

/// Answers `status` with the JSON that `write` writes.
template <class Write> void replyJSON(httplib::Response &res, int status, Write write) {
  res.status = status;
  res.set_content(json::composed(write), "application/json");
}

/// Answers {"error":message,"status":status}.
void replyError(httplib::Response &res, int status, std::string_view message);
/// Answers 400 with the error's message.
void badRequest(httplib::Response &res, const Error &error);

/// A list answer: {"data":[the first `limit` items],"total":N,"limit":L}.
template <class T>
void replyList(httplib::Response &res, const std::vector<const T *> &items, std::int64_t limit) {
  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("data");
    out.beginArray();
    for (std::size_t i = 0; i < items.size() && static_cast<std::int64_t>(i) < limit; ++i)
      toJSON(out, *items[i]);
    out.endArray();
    out.key("total");
    out.integer(static_cast<std::int64_t>(items.size()));
    out.key("limit");
    out.integer(limit);
    out.endObject();
  });
}

} // namespace lumaquist::sandbox
