// The analytics endpoints: trending, sentiment, volume and topics, computed from the sample
// data over a period of days before the sandbox's fixed today.
#include "endpoints.h"

#include "base/text.h"
#include "dataset.h"
#include "params.h"
#include "render.h"

#include <algorithm>
#include <map>

namespace lumaquist::sandbox {

using httplib::Request;
using httplib::Response;

namespace {

/// -1, 0 or 1 from a small word list of both languages.
int sentimentOf(std::string_view text) {
  static constexpr std::string_view kGood[] = {
      "great",  "love",       "amazing", "win",    "mantap",       "hebat", "senang",
      "sukses", "luar biasa", "bagus",   "menang", "terima kasih", "setuju"};
  static constexpr std::string_view kBad[] = {"terrible", "bad",   "sad",    "angry", "kecewa",
                                              "buruk",    "macet", "krisis", "gagal", "melemah"};
  const std::string folded = lowerASCII(text);
  int score = 0;
  for (std::string_view w : kGood)
    score += folded.find(w) != std::string::npos;
  for (std::string_view w : kBad)
    score -= folded.find(w) != std::string::npos;
  return score > 0 ? 1 : score < 0 ? -1 : 0;
}

} // namespace

void getTrending(const Request &req, Response &res) {
  const Params params(req);
  const Expected<Window> window = readWindow(params, /*withLimit=*/true);
  if (!window) return badRequest(res, window.error());
  std::vector<const Post *> posts;
  std::map<std::pair<std::string, std::string>, std::int64_t> byProfile;
  for (const Post &p : dataset().posts) {
    if (!window->covers(p.daysAgo, p.platform)) continue;
    posts.push_back(&p);
    byProfile[{p.platform, p.author}] += engagement(p);
  }
  std::stable_sort(posts.begin(), posts.end(),
                   [](auto a, auto b) { return engagement(*a) > engagement(*b); });
  std::vector<std::pair<std::int64_t, std::pair<std::string, std::string>>> profiles;
  profiles.reserve(byProfile.size());
  for (const auto &[who, score] : byProfile)
    profiles.emplace_back(score, who);
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](auto &a, auto &b) { return a.first > b.first; });

  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("period_days");
    out.integer(window->days);
    out.key("posts");
    out.beginArray();
    for (std::size_t i = 0; i < posts.size() && static_cast<std::int64_t>(i) < window->limit; ++i) {
      out.beginObject();
      out.key("rank");
      out.integer(static_cast<std::int64_t>(i + 1));
      out.key("engagement");
      out.integer(engagement(*posts[i]));
      out.key("post");
      toJSON(out, *posts[i]);
      out.endObject();
    }
    out.endArray();
    out.key("profiles");
    out.beginArray();
    for (std::size_t i = 0; i < profiles.size() && static_cast<std::int64_t>(i) <
                                                       std::min<std::int64_t>(window->limit, 10);
         ++i) {
      out.beginObject();
      out.key("platform");
      out.string(profiles[i].second.first);
      out.key("name");
      out.string(profiles[i].second.second);
      out.key("engagement");
      out.integer(profiles[i].first);
      out.endObject();
    }
    out.endArray();
    out.endObject();
  });
}

void analyzeSentiment(const Request &req, Response &res) {
  const Params params(req);
  const std::string query = params.text("query");
  if (query.empty()) return replyError(res, 400, "query is required");
  const Expected<Window> window = readWindow(params, /*withLimit=*/false);
  if (!window) return badRequest(res, window.error());
  std::int64_t counts[3] = {0, 0, 0}; // negative, neutral, positive
  std::vector<std::pair<const Post *, int>> samples;
  for (const Post &p : dataset().posts) {
    if (!window->covers(p.daysAgo, p.platform)) continue;
    if (!containsFolded(p.content, query)) continue;
    const int s = sentimentOf(p.content);
    ++counts[s + 1];
    if (samples.size() < 5) samples.emplace_back(&p, s);
  }
  const std::int64_t total = counts[0] + counts[1] + counts[2];
  const auto share = [&](std::int64_t n) {
    return total ? rounded(100.0 * static_cast<double>(n) / static_cast<double>(total)) : 0.0;
  };
  static constexpr const char *kLabels[] = {"negative", "neutral", "positive"};
  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("query");
    out.string(query);
    out.key("period_days");
    out.integer(window->days);
    out.key("total_posts");
    out.integer(total);
    for (int label : {2, 0, 1}) {
      out.key(kLabels[label]);
      out.beginObject();
      out.key("count");
      out.integer(counts[label]);
      out.key("percentage");
      out.number(share(counts[label]));
      out.endObject();
    }
    out.key("sample_posts");
    out.beginArray();
    for (const auto &[post, s] : samples) {
      out.beginObject();
      out.key("sentiment");
      out.string(kLabels[s + 1]);
      out.key("post");
      toJSON(out, *post);
      out.endObject();
    }
    out.endArray();
    out.endObject();
  });
}

void getVolume(const Request &req, Response &res) {
  const Params params(req);
  const Expected<Window> window = readWindow(params, /*withLimit=*/false);
  if (!window) return badRequest(res, window.error());
  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("period_days");
    out.integer(window->days);
    out.key("days");
    out.beginArray();
    for (int ago = static_cast<int>(window->days) - 1; ago >= 0; --ago) {
      std::int64_t posts = 0, comments = 0;
      std::map<std::string, std::int64_t> byPlatform;
      for (const Post &p : dataset().posts) {
        if (p.daysAgo != ago || !window->takesPlatform(p.platform)) continue;
        ++posts;
        ++byPlatform[p.platform];
      }
      for (const Comment &c : dataset().comments)
        comments += c.daysAgo == ago && window->takesPlatform(c.platform);
      out.beginObject();
      out.key("date");
      out.string(dateOf(ago));
      out.key("posts");
      out.integer(posts);
      out.key("comments");
      out.integer(comments);
      out.key("by_platform");
      out.beginObject();
      for (const auto &[name, n] : byPlatform) {
        out.key(name);
        out.integer(n);
      }
      out.endObject();
      out.endObject();
    }
    out.endArray();
    out.endObject();
  });
}

void getTopics(const Request &req, Response &res) {
  const Params params(req);
  const Expected<Window> window = readWindow(params, /*withLimit=*/true);
  if (!window) return badRequest(res, window.error());
  struct Tally {
    std::int64_t count = 0, likes = 0, engagement = 0;
  };
  std::map<std::string, Tally> tallies;
  for (const Post &p : dataset().posts) {
    if (!window->covers(p.daysAgo, p.platform)) continue;
    for (const std::string &h : p.hashtags) {
      Tally &t = tallies[h];
      ++t.count;
      t.likes += p.likes;
      t.engagement += engagement(p);
    }
  }
  std::vector<std::pair<std::string, Tally>> ranked(tallies.begin(), tallies.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](auto &a, auto &b) { return a.second.count > b.second.count; });
  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("period_days");
    out.integer(window->days);
    out.key("topics");
    out.beginArray();
    for (std::size_t i = 0; i < ranked.size() && static_cast<std::int64_t>(i) < window->limit;
         ++i) {
      const auto &[tag, t] = ranked[i];
      out.beginObject();
      out.key("topic");
      out.string(tag);
      out.key("post_count");
      out.integer(t.count);
      out.key("total_likes");
      out.integer(t.likes);
      out.key("avg_engagement");
      out.number(rounded(static_cast<double>(t.engagement) / static_cast<double>(t.count)));
      out.endObject();
    }
    out.endArray();
    out.endObject();
  });
}

} // namespace lumaquist::sandbox
