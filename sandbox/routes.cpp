#include "routes.h"

#include "base/error.h"
#include "dataset.h"
#include "json/reader.h"
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace lumaquist::sandbox {

namespace {

using httplib::Request;
using httplib::Response;

void reply(Response &res, int status, std::string body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void replyError(Response &res, int status, std::string_view message) {
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("error");
  out.string(message);
  out.key("status");
  out.integer(status);
  out.endObject();
  reply(res, status, std::move(body));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool containsFolded(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

bool isPlatform(std::string_view p) {
  return std::find(std::begin(kPlatforms), std::end(kPlatforms), p) != std::end(kPlatforms);
}

/// Query parameters with the checks the service applies; the first bad one is the error.
class Params {
public:
  explicit Params(const Request &req) : req_(req) {}

  std::string text(const char *name) const {
    return req_.has_param(name) ? req_.get_param_value(name) : std::string();
  }

  Expected<std::int64_t> integer(const char *name, std::int64_t low, std::int64_t high,
                                 std::int64_t fallback) const {
    const std::string value = text(name);
    if (value.empty()) return fallback;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < low || n > high) {
      return Error(std::string(name) + " must be an integer between " + std::to_string(low) +
                   " and " + std::to_string(high));
    }
    return n;
  }

  Expected<std::string> platform() const {
    std::string value = text("platform");
    if (!value.empty() && !isPlatform(value))
      return Error("unknown platform '" + value +
                   "': use x, instagram, tiktok, facebook, linkedin, youtube or news_portal");
    return value;
  }

  /// The oldest and newest day of a date range, in days before today.
  Expected<std::pair<int, int>> dateRange() const {
    int from = kDaysOfData, to = 0;
    for (const auto &[name, slot] : {std::pair{"date_from", &from}, std::pair{"date_to", &to}}) {
      const std::string value = text(name);
      if (value.empty()) continue;
      const int daysAgo = daysAgoOf(value);
      if (daysAgo == -1000000) return Error(std::string(name) + " must be a date as YYYY-MM-DD");
      *slot = daysAgo;
    }
    return std::pair{from, to};
  }

private:
  const Request &req_;
};

std::int64_t engagement(const Post &p) {
  return p.likes + 2 * p.comments + 3 * p.shares;
}

const Profile *findProfile(std::string_view platform, std::string_view name) {
  for (const Profile &p : dataset().profiles)
    if (p.platform == platform && lower(p.name) == lower(name)) return &p;
  return nullptr;
}

void writePost(json::Writer &out, const Post &p) {
  const Profile *author = findProfile(p.platform, p.author);
  out.beginObject();
  out.key("id");
  out.integer(p.id);
  out.key("platform");
  out.string(p.platform);
  out.key("author");
  out.string(p.author);
  out.key("author_display_name");
  out.string(author ? author->displayName : p.author);
  out.key("content");
  out.string(p.content);
  out.key("hashtags");
  out.beginArray();
  for (const std::string &h : p.hashtags)
    out.string(h);
  out.endArray();
  out.key("posted_at");
  out.string(p.postedAt);
  out.key("like_count");
  out.integer(p.likes);
  out.key("comment_count");
  out.integer(p.comments);
  out.key("share_count");
  out.integer(p.shares);
  out.key("media_type");
  out.string(p.mediaType);
  out.key("url");
  out.string("https://sandbox.lumaquist.invalid/" + p.platform + "/" + std::to_string(p.id));
  out.endObject();
}

void writeProfile(json::Writer &out, const Profile &p) {
  std::int64_t posts = 0;
  for (const Post &post : dataset().posts)
    posts += post.platform == p.platform && post.author == p.name;
  out.beginObject();
  out.key("platform");
  out.string(p.platform);
  out.key("name");
  out.string(p.name);
  out.key("display_name");
  out.string(p.displayName);
  out.key("followers");
  out.integer(p.followers);
  out.key("is_verified");
  out.boolean(p.verified);
  out.key("bio");
  out.string(p.bio);
  out.key("post_count");
  out.integer(posts);
  out.endObject();
}

/// A list answer: {"data":[...],"total":N,"limit":L}.
template <class T, class Write>
std::string listBody(const std::vector<const T *> &items, std::int64_t limit, Write write) {
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("data");
  out.beginArray();
  for (std::size_t i = 0; i < items.size() && static_cast<std::int64_t>(i) < limit; ++i)
    write(out, *items[i]);
  out.endArray();
  out.key("total");
  out.integer(static_cast<std::int64_t>(items.size()));
  out.key("limit");
  out.integer(limit);
  out.endObject();
  return body;
}

double rounded(double v) {
  return std::round(v * 10) / 10;
}

/// -1, 0 or 1 from a small word list of both languages.
int sentimentOf(std::string_view text) {
  static constexpr std::string_view kGood[] = {
      "great",  "love",       "amazing", "win",    "mantap",       "hebat", "senang",
      "sukses", "luar biasa", "bagus",   "menang", "terima kasih", "setuju"};
  static constexpr std::string_view kBad[] = {"terrible", "bad",   "sad",    "angry", "kecewa",
                                              "buruk",    "macet", "krisis", "gagal", "melemah"};
  const std::string folded = lower(text);
  int score = 0;
  for (std::string_view w : kGood)
    score += folded.find(w) != std::string::npos;
  for (std::string_view w : kBad)
    score -= folded.find(w) != std::string::npos;
  return score > 0 ? 1 : score < 0 ? -1 : 0;
}

struct ProfileTotals {
  std::int64_t posts = 0, likes = 0, comments = 0, shares = 0;
  std::map<std::string, std::int64_t> media;
};

ProfileTotals totalsOf(const Profile &profile, std::int64_t days) {
  ProfileTotals t;
  for (const Post &p : dataset().posts) {
    if (p.platform != profile.platform || p.author != profile.name || p.daysAgo >= days) continue;
    ++t.posts;
    t.likes += p.likes;
    t.comments += p.comments;
    t.shares += p.shares;
    ++t.media[p.mediaType];
  }
  return t;
}

void writeTotals(json::Writer &out, const ProfileTotals &t) {
  out.key("post_count");
  out.integer(t.posts);
  out.key("total_likes");
  out.integer(t.likes);
  out.key("total_comments");
  out.integer(t.comments);
  out.key("total_shares");
  out.integer(t.shares);
  out.key("avg_engagement_per_post");
  out.number(t.posts ? rounded(static_cast<double>(t.likes + t.comments + t.shares) /
                               static_cast<double>(t.posts))
                     : 0.0);
}

// Each endpoint: read and check parameters (400 on the first bad one), answer from the data.
using Endpoint = std::function<void(const Request &, Response &)>;

#define LQ_TRY(var, expr)                                                                          \
  auto var = (expr);                                                                               \
  if (!var) return replyError(res, 400, var.error().message())

void searchPosts(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(platform, params.platform());
  LQ_TRY(range, params.dateRange());
  LQ_TRY(minLikes, params.integer("min_likes", 0, INT64_MAX, 0));
  LQ_TRY(limit, params.integer("limit", 1, 100, 20));
  const std::string keyword = params.text("keyword"), author = params.text("profile_name");
  std::string sort = params.text("sort");
  if (sort.empty()) sort = "posted_at";
  if (sort != "posted_at" && sort != "like_count" && sort != "comment_count")
    return replyError(res, 400, "sort must be posted_at, like_count or comment_count");
  std::vector<const Post *> found;
  for (const Post &p : dataset().posts) {
    if (!platform->empty() && p.platform != *platform) continue;
    if (!keyword.empty() && !containsFolded(p.content, keyword)) continue;
    if (!author.empty() && lower(p.author) != lower(author)) continue;
    if (p.daysAgo > range->first || p.daysAgo < range->second || p.likes < *minLikes) continue;
    found.push_back(&p);
  }
  if (sort == "like_count")
    std::stable_sort(found.begin(), found.end(),
                     [](auto a, auto b) { return a->likes > b->likes; });
  if (sort == "comment_count")
    std::stable_sort(found.begin(), found.end(),
                     [](auto a, auto b) { return a->comments > b->comments; });
  reply(res, 200, listBody(found, *limit, writePost));
}

void getPost(const Request &req, Response &res) {
  std::int64_t id = 0;
  const std::string text = req.matches[1];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size())
    return replyError(res, 400, "post id must be an integer");
  for (const Post &p : dataset().posts) {
    if (p.id != id) continue;
    std::string body;
    json::Writer out(body);
    writePost(out, p);
    return reply(res, 200, std::move(body));
  }
  replyError(res, 404, "post " + text + " not found");
}

void searchComments(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(platform, params.platform());
  LQ_TRY(range, params.dateRange());
  LQ_TRY(limit, params.integer("limit", 1, 100, 20));
  const std::string keyword = params.text("keyword"), owner = params.text("post_owner");
  std::vector<const Comment *> found;
  for (const Comment &c : dataset().comments) {
    if (!platform->empty() && c.platform != *platform) continue;
    if (!keyword.empty() && !containsFolded(c.content, keyword)) continue;
    if (!owner.empty() && lower(c.postOwner) != lower(owner)) continue;
    if (c.daysAgo > range->first || c.daysAgo < range->second) continue;
    found.push_back(&c);
  }
  reply(res, 200, listBody(found, *limit, [](json::Writer &out, const Comment &c) {
          out.beginObject();
          out.key("id");
          out.integer(c.id);
          out.key("post_id");
          out.integer(c.postId);
          out.key("platform");
          out.string(c.platform);
          out.key("commenter");
          out.string(c.commenter);
          out.key("post_owner");
          out.string(c.postOwner);
          out.key("content");
          out.string(c.content);
          out.key("commented_at");
          out.string(c.commentedAt);
          out.key("like_count");
          out.integer(c.likes);
          out.endObject();
        }));
}

void listProfiles(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(platform, params.platform());
  LQ_TRY(minFollowers, params.integer("min_followers", 0, INT64_MAX, 0));
  LQ_TRY(limit, params.integer("limit", 1, 100, 20));
  const std::string search = params.text("search"), verified = params.text("is_verified");
  if (!verified.empty() && verified != "true" && verified != "false")
    return replyError(res, 400, "is_verified must be true or false");
  std::vector<const Profile *> found;
  for (const Profile &p : dataset().profiles) {
    if (!platform->empty() && p.platform != *platform) continue;
    if (!search.empty() && !containsFolded(p.name, search) &&
        !containsFolded(p.displayName, search))
      continue;
    if (!verified.empty() && p.verified != (verified == "true")) continue;
    if (p.followers < *minFollowers) continue;
    found.push_back(&p);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](auto a, auto b) { return a->followers > b->followers; });
  reply(res, 200, listBody(found, *limit, writeProfile));
}

void getProfile(const Request &req, Response &res) {
  const Profile *p = findProfile(req.matches[1].str(), req.matches[2].str());
  if (!p)
    return replyError(
        res, 404, "profile " + req.matches[1].str() + "/" + req.matches[2].str() + " not found");
  std::string body;
  json::Writer out(body);
  writeProfile(out, *p);
  reply(res, 200, std::move(body));
}

void getProfileStats(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(days, params.integer("days", 1, 90, 7));
  const Profile *p = findProfile(req.matches[1].str(), req.matches[2].str());
  if (!p)
    return replyError(
        res, 404, "profile " + req.matches[1].str() + "/" + req.matches[2].str() + " not found");
  const ProfileTotals t = totalsOf(*p, *days);
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("platform");
  out.string(p->platform);
  out.key("name");
  out.string(p->name);
  out.key("period_days");
  out.integer(*days);
  writeTotals(out, t);
  out.key("media_breakdown");
  out.beginObject();
  for (const auto &[media, count] : t.media) {
    out.key(media);
    out.integer(count);
  }
  out.endObject();
  out.endObject();
  reply(res, 200, std::move(body));
}

void getTrending(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(days, params.integer("days", 1, 90, 7));
  LQ_TRY(limit, params.integer("limit", 1, 100, 20));
  LQ_TRY(platform, params.platform());
  std::vector<const Post *> posts;
  std::map<std::pair<std::string, std::string>, std::int64_t> byProfile;
  for (const Post &p : dataset().posts) {
    if (p.daysAgo >= *days || (!platform->empty() && p.platform != *platform)) continue;
    posts.push_back(&p);
    byProfile[{p.platform, p.author}] += engagement(p);
  }
  std::stable_sort(posts.begin(), posts.end(),
                   [](auto a, auto b) { return engagement(*a) > engagement(*b); });
  std::vector<std::pair<std::int64_t, std::pair<std::string, std::string>>> profiles;
  for (const auto &[who, score] : byProfile)
    profiles.emplace_back(score, who);
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](auto &a, auto &b) { return a.first > b.first; });

  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("period_days");
  out.integer(*days);
  out.key("posts");
  out.beginArray();
  for (std::size_t i = 0; i < posts.size() && static_cast<std::int64_t>(i) < *limit; ++i) {
    out.beginObject();
    out.key("rank");
    out.integer(static_cast<std::int64_t>(i + 1));
    out.key("engagement");
    out.integer(engagement(*posts[i]));
    out.key("post");
    writePost(out, *posts[i]);
    out.endObject();
  }
  out.endArray();
  out.key("profiles");
  out.beginArray();
  for (std::size_t i = 0;
       i < profiles.size() && static_cast<std::int64_t>(i) < std::min<std::int64_t>(*limit, 10);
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
  reply(res, 200, std::move(body));
}

void analyzeSentiment(const Request &req, Response &res) {
  const Params params(req);
  const std::string query = params.text("query");
  if (query.empty()) return replyError(res, 400, "query is required");
  LQ_TRY(days, params.integer("days", 1, 90, 7));
  LQ_TRY(platform, params.platform());
  std::int64_t counts[3] = {0, 0, 0}; // negative, neutral, positive
  std::vector<std::pair<const Post *, int>> samples;
  for (const Post &p : dataset().posts) {
    if (p.daysAgo >= *days || (!platform->empty() && p.platform != *platform)) continue;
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
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("query");
  out.string(query);
  out.key("period_days");
  out.integer(*days);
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
    writePost(out, *post);
    out.endObject();
  }
  out.endArray();
  out.endObject();
  reply(res, 200, std::move(body));
}

void getVolume(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(days, params.integer("days", 1, 90, 7));
  LQ_TRY(platform, params.platform());
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("period_days");
  out.integer(*days);
  out.key("days");
  out.beginArray();
  for (int ago = static_cast<int>(*days) - 1; ago >= 0; --ago) {
    std::int64_t posts = 0, comments = 0;
    std::map<std::string, std::int64_t> byPlatform;
    for (const Post &p : dataset().posts) {
      if (p.daysAgo != ago || (!platform->empty() && p.platform != *platform)) continue;
      ++posts;
      ++byPlatform[p.platform];
    }
    for (const Comment &c : dataset().comments)
      comments += c.daysAgo == ago && (platform->empty() || c.platform == *platform);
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
  reply(res, 200, std::move(body));
}

void getTopics(const Request &req, Response &res) {
  const Params params(req);
  LQ_TRY(days, params.integer("days", 1, 90, 7));
  LQ_TRY(limit, params.integer("limit", 1, 100, 20));
  LQ_TRY(platform, params.platform());
  struct Tally {
    std::int64_t count = 0, likes = 0, engagement = 0;
  };
  std::map<std::string, Tally> tallies;
  for (const Post &p : dataset().posts) {
    if (p.daysAgo >= *days || (!platform->empty() && p.platform != *platform)) continue;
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
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("period_days");
  out.integer(*days);
  out.key("topics");
  out.beginArray();
  for (std::size_t i = 0; i < ranked.size() && static_cast<std::int64_t>(i) < *limit; ++i) {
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
  reply(res, 200, std::move(body));
}

void compareProfiles(const Request &req, Response &res) {
  const Params params(req);
  const std::string list = params.text("profiles");
  if (list.empty()) return replyError(res, 400, "profiles is required");
  LQ_TRY(days, params.integer("days", 1, 90, 7));
  std::vector<const Profile *> profiles;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string entry = list.substr(start, comma - start);
    start = comma + 1;
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size())
      return replyError(res, 400, "each profile must be platform:username, got '" + entry + "'");
    const Profile *p = findProfile(entry.substr(0, colon), entry.substr(colon + 1));
    if (!p) return replyError(res, 404, "profile " + entry + " not found");
    profiles.push_back(p);
  }
  if (profiles.size() < 2) return replyError(res, 400, "compare needs at least two profiles");
  std::string body;
  json::Writer out(body);
  out.beginObject();
  out.key("period_days");
  out.integer(*days);
  out.key("profiles");
  out.beginArray();
  for (const Profile *p : profiles) {
    out.beginObject();
    out.key("platform");
    out.string(p->platform);
    out.key("name");
    out.string(p->name);
    out.key("followers");
    out.integer(p->followers);
    writeTotals(out, totalsOf(*p, *days));
    out.endObject();
  }
  out.endArray();
  out.endObject();
  reply(res, 200, std::move(body));
}

void semanticSearch(const Request &req, Response &res) {
  json::Value body;
  if (json::parse(req.body, body) || body.kind() != json::Value::Kind::Object)
    return replyError(res, 400, "the body must be a JSON object");
  const json::Value::Object &fields = body.asObject();
  const auto member = [&](const char *name) -> const json::Value * {
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  const json::Value *query = member("query");
  if (!query || query->kind() != json::Value::Kind::String || query->asString().empty())
    return replyError(res, 400, "query is required");
  std::int64_t limit = 20;
  if (const json::Value *l = member("limit")) {
    if (l->kind() != json::Value::Kind::Number || l->asNumber() < 1 || l->asNumber() > 100 ||
        l->asNumber() != std::trunc(l->asNumber()))
      return replyError(res, 400, "limit must be an integer between 1 and 100");
    limit = static_cast<std::int64_t>(l->asNumber());
  }
  std::set<std::string> platforms;
  if (const json::Value *filters = member("filters");
      filters && filters->kind() == json::Value::Kind::Object) {
    const auto it = filters->asObject().find("platforms");
    if (it != filters->asObject().end() && it->second.kind() == json::Value::Kind::Array) {
      for (const json::Value &v : it->second.asArray()) {
        if (v.kind() != json::Value::Kind::String) continue;
        std::string_view rest = v.asString();
        while (!rest.empty()) {
          const std::size_t comma = rest.find(',');
          std::string name(rest.substr(0, comma));
          name.erase(0, name.find_first_not_of(' '));
          name.erase(name.find_last_not_of(' ') + 1);
          if (!isPlatform(name)) return replyError(res, 400, "unknown platform '" + name + "'");
          platforms.insert(name);
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
      }
    }
  }
  // Score each post by the share of query words it contains.
  std::vector<std::string> words;
  std::string word;
  for (char c : lower(query->asString()) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  std::vector<std::pair<double, const Post *>> hits;
  for (const Post &p : dataset().posts) {
    if (!platforms.empty() && !platforms.count(p.platform)) continue;
    const std::string text = lower(p.content);
    std::size_t matched = 0;
    for (const std::string &w : words)
      matched += text.find(w) != std::string::npos;
    if (matched)
      hits.emplace_back(static_cast<double>(matched) / static_cast<double>(words.size()), &p);
  }
  std::stable_sort(hits.begin(), hits.end(), [](auto &a, auto &b) {
    return a.first != b.first ? a.first > b.first : a.second->likes > b.second->likes;
  });
  std::string answer;
  json::Writer out(answer);
  out.beginObject();
  out.key("query");
  out.string(query->asString());
  out.key("results");
  out.beginArray();
  for (std::size_t i = 0; i < hits.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    out.beginObject();
    out.key("score");
    out.number(std::round(hits[i].first * 100) / 100);
    out.key("type");
    out.string(hits[i].second->platform == "news_portal" ? "article" : "post");
    out.key("post");
    writePost(out, *hits[i].second);
    out.endObject();
  }
  out.endArray();
  out.key("total");
  out.integer(static_cast<std::int64_t>(hits.size()));
  out.endObject();
  reply(res, 200, std::move(answer));
}

#undef LQ_TRY

} // namespace

void installRoutes(httplib::Server &server, SandboxState &state) {
  server.set_pre_routing_handler([&state](const Request &req, Response &res) {
    if (req.get_header_value("X-API-Key") != state.apiKey) {
      replyError(res, 401, "invalid or missing API key: send it in the X-API-Key header");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every data request that succeeds costs one credit; asking for the balance is free.
  const auto charged = [&state](Endpoint endpoint) {
    return [&state, endpoint](const Request &req, Response &res) {
      endpoint(req, res);
      if (res.status < 400) ++state.creditsUsed;
    };
  };
  server.Get("/v1/posts", charged(searchPosts));
  server.Get(R"(/v1/posts/([^/]+))", charged(getPost));
  server.Get("/v1/comments", charged(searchComments));
  server.Get("/v1/profiles", charged(listProfiles));
  server.Get(R"(/v1/profiles/([^/]+)/([^/]+))", charged(getProfile));
  server.Get(R"(/v1/profiles/([^/]+)/([^/]+)/stats)", charged(getProfileStats));
  server.Get("/v1/analytics/trending", charged(getTrending));
  server.Get("/v1/analytics/sentiment", charged(analyzeSentiment));
  server.Get("/v1/analytics/volume", charged(getVolume));
  server.Get("/v1/analytics/topics", charged(getTopics));
  server.Get("/v1/analytics/compare", charged(compareProfiles));
  server.Post("/v1/search", charged(semanticSearch));
  server.Get("/v1/account/balance", [&state](const Request &, Response &res) {
    const std::int64_t used = state.creditsUsed;
    std::string body;
    json::Writer out(body);
    out.beginObject();
    out.key("credits_remaining");
    out.integer(kStartingCredits - used);
    out.key("credits_used_today");
    out.integer(used);
    out.key("tier");
    out.string("sandbox");
    out.key("rate_limit");
    out.beginObject();
    out.key("requests_per_minute");
    out.integer(600);
    out.key("remaining");
    out.integer(600);
    out.endObject();
    out.endObject();
    reply(res, 200, std::move(body));
  });
  server.set_error_handler([](const Request &, Response &res) {
    if (res.body.empty())
      replyError(res, res.status, res.status == 404 ? "no such endpoint" : "request failed");
  });
}

} // namespace lumaquist::sandbox
