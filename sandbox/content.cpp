// The content endpoints: posts, comments, profiles and their statistics, comparison, and
// search. Each reads and checks its parameters (400 on the first bad one) and answers from
// the sample data.
#include "endpoints.h"

#include "base/text.h"
#include "dataset.h"
#include "params.h"
#include "render.h"
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

namespace lumaquist::sandbox {

using httplib::Request;
using httplib::Response;

void searchPosts(const Request &req, Response &res) {
  const Params params(req);
  const auto platform = params.platform();
  if (!platform) return badRequest(res, platform.error());
  const auto range = params.dateRange();
  if (!range) return badRequest(res, range.error());
  const auto minLikes = params.integer("min_likes", 0, INT64_MAX, 0);
  if (!minLikes) return badRequest(res, minLikes.error());
  const auto limit = params.limit();
  if (!limit) return badRequest(res, limit.error());
  const std::string keyword = params.text("keyword"), author = params.text("profile_name");
  std::string sort = params.text("sort");
  if (sort.empty()) sort = "posted_at";
  if (sort != "posted_at" && sort != "like_count" && sort != "comment_count")
    return replyError(res, 400, "sort must be posted_at, like_count or comment_count");
  std::vector<const Post *> found;
  for (const Post &p : dataset().posts) {
    if (!platform->empty() && p.platform != *platform) continue;
    if (!keyword.empty() && !containsFolded(p.content, keyword)) continue;
    if (!author.empty() && lowerASCII(p.author) != lowerASCII(author)) continue;
    if (p.daysAgo > range->first || p.daysAgo < range->second || p.likes < *minLikes) continue;
    found.push_back(&p);
  }
  if (sort == "like_count")
    std::stable_sort(found.begin(), found.end(),
                     [](auto a, auto b) { return a->likes > b->likes; });
  if (sort == "comment_count")
    std::stable_sort(found.begin(), found.end(),
                     [](auto a, auto b) { return a->comments > b->comments; });
  replyList(res, found, *limit);
}

void getPost(const Request &req, Response &res) {
  std::int64_t id = 0;
  const std::string text = req.matches[1];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size())
    return replyError(res, 400, "post id must be an integer");
  for (const Post &p : dataset().posts) {
    if (p.id != id) continue;
    return replyJSON(res, 200, [&](json::Writer &out) { toJSON(out, p); });
  }
  replyError(res, 404, "post " + text + " not found");
}

void searchComments(const Request &req, Response &res) {
  const Params params(req);
  const auto platform = params.platform();
  if (!platform) return badRequest(res, platform.error());
  const auto range = params.dateRange();
  if (!range) return badRequest(res, range.error());
  const auto limit = params.limit();
  if (!limit) return badRequest(res, limit.error());
  const std::string keyword = params.text("keyword"), owner = params.text("post_owner"),
                    commenter = params.text("commenter");
  std::vector<const Comment *> found;
  for (const Comment &c : dataset().comments) {
    if (!platform->empty() && c.platform != *platform) continue;
    if (!keyword.empty() && !containsFolded(c.content, keyword)) continue;
    if (!owner.empty() && lowerASCII(c.postOwner) != lowerASCII(owner)) continue;
    if (!commenter.empty() && lowerASCII(c.commenter) != lowerASCII(commenter)) continue;
    if (c.daysAgo > range->first || c.daysAgo < range->second) continue;
    found.push_back(&c);
  }
  replyList(res, found, *limit);
}

void listProfiles(const Request &req, Response &res) {
  const Params params(req);
  const auto platform = params.platform();
  if (!platform) return badRequest(res, platform.error());
  const auto minFollowers = params.integer("min_followers", 0, INT64_MAX, 0);
  if (!minFollowers) return badRequest(res, minFollowers.error());
  const auto limit = params.limit();
  if (!limit) return badRequest(res, limit.error());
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
  replyList(res, found, *limit);
}

namespace {

/// A handle the service could crawl: 1 to 30 letters, digits, "_" and ".".
bool isWellFormedHandle(std::string_view name) {
  return !name.empty() && name.size() <= 30 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

/// The profile a crawl of `name` finds, the same every time: its figures come from a hash of
/// the platform and the name, and it has no posts yet.
Profile crawledProfile(const std::string &platform, const std::string &name) {
  std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
  for (const char c : platform + ":" + lowerASCII(name))
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string displayName = name;
  std::replace(displayName.begin(), displayName.end(), '_', ' ');
  return {platform,      name,
          displayName,   static_cast<std::int64_t>(1000 + hash % 5000000),
          hash % 7 == 0, "Crawled on request; no posts collected yet."};
}

/// The "filters" of a search body: platforms (texts, each possibly a comma-separated list),
/// date_from and date_to ("YYYY-MM-DD"), and content_type ("post" or "article").
struct SearchFilters {
  std::set<std::string> platforms;
  std::pair<int, int> range{kDaysOfData, 0}; ///< oldest and newest day, in days before today
  std::string contentType;
};

Expected<SearchFilters> readSearchFilters(const json::Value *filters) {
  SearchFilters out;
  if (!filters || filters->kind() != json::Value::Kind::Object) return out;
  const json::Value::Object &members = filters->asObject();
  if (const auto it = members.find("platforms");
      it != members.end() && it->second.kind() == json::Value::Kind::Array) {
    for (const json::Value &v : it->second.asArray()) {
      if (v.kind() != json::Value::Kind::String) continue;
      std::string_view rest = v.asString();
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string name(rest.substr(0, comma));
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (!isPlatform(name)) return unknownPlatform(name);
        out.platforms.insert(name);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  for (const auto &[name, slot] :
       {std::pair{"date_from", &out.range.first}, std::pair{"date_to", &out.range.second}}) {
    const auto it = members.find(name);
    if (it == members.end() || it->second.isNull()) continue;
    const std::optional<int> daysAgo = it->second.kind() == json::Value::Kind::String
                                           ? daysAgoOf(it->second.asString())
                                           : std::nullopt;
    if (!daysAgo) return Error(std::string(name) + " must be a date as YYYY-MM-DD");
    *slot = *daysAgo;
  }
  if (const auto it = members.find("content_type"); it != members.end()) {
    const bool known = it->second.kind() == json::Value::Kind::String &&
                       (it->second.asString() == "post" || it->second.asString() == "article");
    if (!known) return Error("content_type must be post or article");
    out.contentType = it->second.asString();
  }
  return out;
}

/// The lower-case words of `text`: runs of letters, digits and non-ASCII bytes.
std::set<std::string> wordsOf(std::string_view text) {
  std::set<std::string> words;
  std::string word;
  for (const char c : lowerASCII(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.insert(std::move(word));
      word.clear();
    }
  }
  return words;
}

/// The profile `name` on `platform`: one of the data, or one crawled earlier; none otherwise.
std::optional<Profile> knownProfile(SandboxState &state, const std::string &platform,
                                    const std::string &name) {
  if (const Profile *p = findProfile(platform, name)) return *p;
  const std::lock_guard<std::mutex> lock(state.crawlMutex);
  if (state.crawled.count(platform + ":" + lowerASCII(name))) return crawledProfile(platform, name);
  return std::nullopt;
}

} // namespace

void getProfile(const Request &req, Response &res, SandboxState &state) {
  const std::string platform = req.matches[1].str(), name = req.matches[2].str();
  if (!isPlatform(platform)) return badRequest(res, unknownPlatform(platform));
  if (const std::optional<Profile> p = knownProfile(state, platform, name))
    return replyJSON(res, 200, [&](json::Writer &out) { toJSON(out, *p); });
  if (!isWellFormedHandle(name))
    return replyError(res, 404, "profile " + platform + "/" + name + " not found");
  // Not in the data: the first request starts a crawl, later ones find its profile.
  {
    const std::lock_guard<std::mutex> lock(state.crawlMutex);
    state.crawled.insert(platform + ":" + lowerASCII(name));
  }
  replyJSON(res, 202, [&](json::Writer &out) {
    out.beginObject();
    out.key("status");
    out.string("crawl_started");
    out.key("platform");
    out.string(platform);
    out.key("name");
    out.string(name);
    out.key("message");
    out.string("The profile is not in the database yet; a crawl has started. Ask again for "
               "the profile.");
    out.endObject();
  });
}

void getProfileStats(const Request &req, Response &res, SandboxState &state) {
  const std::string platform = req.matches[1].str(), name = req.matches[2].str();
  if (!isPlatform(platform)) return badRequest(res, unknownPlatform(platform));
  const Params params(req);
  const auto days = params.days();
  if (!days) return badRequest(res, days.error());
  const std::optional<Profile> p = knownProfile(state, platform, name);
  if (!p) return replyError(res, 404, "profile " + platform + "/" + name + " not found");
  const ProfileTotals t = totalsOf(*p, *days);
  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("platform");
    out.string(p->platform);
    out.key("name");
    out.string(p->name);
    out.key("period_days");
    out.integer(*days);
    writeTotalMembers(out, t);
    out.key("media_breakdown");
    out.beginObject();
    for (const auto &[media, count] : t.media) {
      out.key(media);
      out.integer(count);
    }
    out.endObject();
    out.endObject();
  });
}

void compareProfiles(const Request &req, Response &res, SandboxState &state) {
  const Params params(req);
  const std::string list = params.text("profiles");
  if (list.empty()) return replyError(res, 400, "profiles is required");
  const auto days = params.days();
  if (!days) return badRequest(res, days.error());
  std::vector<Profile> profiles;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string entry = list.substr(start, comma - start);
    start = comma + 1;
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size())
      return replyError(res, 400, "each profile must be platform:username, got '" + entry + "'");
    const std::string platform = entry.substr(0, colon);
    if (!isPlatform(platform)) return badRequest(res, unknownPlatform(platform));
    std::optional<Profile> p = knownProfile(state, platform, entry.substr(colon + 1));
    if (!p) return replyError(res, 404, "profile " + entry + " not found");
    profiles.push_back(std::move(*p));
  }
  if (profiles.size() < 2) return replyError(res, 400, "compare needs at least two profiles");
  replyJSON(res, 200, [&](json::Writer &out) {
    out.beginObject();
    out.key("period_days");
    out.integer(*days);
    out.key("profiles");
    out.beginArray();
    for (const Profile &p : profiles) {
      out.beginObject();
      out.key("platform");
      out.string(p.platform);
      out.key("name");
      out.string(p.name);
      out.key("followers");
      out.integer(p.followers);
      writeTotalMembers(out, totalsOf(p, *days));
      out.endObject();
    }
    out.endArray();
    out.endObject();
  });
}

void semanticSearch(const Request &req, Response &res) {
  const Expected<json::Value> body = json::parse(req.body);
  if (!body || body->kind() != json::Value::Kind::Object)
    return replyError(res, 400, "the body must be a JSON object");
  const json::Value::Object &fields = body->asObject();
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
  const Expected<SearchFilters> filters = readSearchFilters(member("filters"));
  if (!filters) return badRequest(res, filters.error());
  const std::set<std::string> &platforms = filters->platforms;
  // Score each post by its overlap with the query: mostly the share of query words it holds,
  // and partly how much of the post those words make up, so scores are graded.
  const std::set<std::string> words = wordsOf(query->asString());
  std::vector<std::pair<double, const Post *>> hits;
  for (const Post &p : dataset().posts) {
    if (!platforms.empty() && !platforms.count(p.platform)) continue;
    if (filters->contentType == "article" && p.platform != "news_portal") continue;
    if (filters->contentType == "post" && p.platform == "news_portal") continue;
    if (p.daysAgo > filters->range.first || p.daysAgo < filters->range.second) continue;
    const std::set<std::string> postWords = wordsOf(p.content);
    const std::string text = lowerASCII(p.content);
    std::size_t matched = 0, shared = 0;
    for (const std::string &w : words) {
      matched += text.find(w) != std::string::npos;
      shared += postWords.count(w);
    }
    if (!matched) continue;
    const double coverage = static_cast<double>(matched) / static_cast<double>(words.size());
    const double density = static_cast<double>(shared) / static_cast<double>(postWords.size());
    hits.emplace_back(0.8 * coverage + 0.2 * density, &p);
  }
  std::stable_sort(hits.begin(), hits.end(), [](auto &a, auto &b) {
    return a.first != b.first ? a.first > b.first : a.second->likes > b.second->likes;
  });
  replyJSON(res, 200, [&](json::Writer &out) {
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
      toJSON(out, *hits[i].second);
      out.endObject();
    }
    out.endArray();
    out.key("total");
    out.integer(static_cast<std::int64_t>(hits.size()));
    out.endObject();
  });
}

} // namespace lumaquist::sandbox
