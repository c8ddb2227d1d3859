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
  const std::string keyword = params.text("keyword"), owner = params.text("post_owner");
  std::vector<const Comment *> found;
  for (const Comment &c : dataset().comments) {
    if (!platform->empty() && c.platform != *platform) continue;
    if (!keyword.empty() && !containsFolded(c.content, keyword)) continue;
    if (!owner.empty() && lowerASCII(c.postOwner) != lowerASCII(owner)) continue;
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

void getProfile(const Request &req, Response &res) {
  const Profile *p = findProfile(req.matches[1].str(), req.matches[2].str());
  if (!p)
    return replyError(
        res, 404, "profile " + req.matches[1].str() + "/" + req.matches[2].str() + " not found");
  replyJSON(res, 200, [&](json::Writer &out) { toJSON(out, *p); });
}

void getProfileStats(const Request &req, Response &res) {
  const Params params(req);
  const auto days = params.days();
  if (!days) return badRequest(res, days.error());
  const Profile *p = findProfile(req.matches[1].str(), req.matches[2].str());
  if (!p)
    return replyError(
        res, 404, "profile " + req.matches[1].str() + "/" + req.matches[2].str() + " not found");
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

void compareProfiles(const Request &req, Response &res) {
  const Params params(req);
  const std::string list = params.text("profiles");
  if (list.empty()) return replyError(res, 400, "profiles is required");
  const auto days = params.days();
  if (!days) return badRequest(res, days.error());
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
  replyJSON(res, 200, [&](json::Writer &out) {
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
      writeTotalMembers(out, totalsOf(*p, *days));
      out.endObject();
    }
    out.endArray();
    out.endObject();
  });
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
  for (char c : lowerASCII(query->asString()) + " ") {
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
    const std::string text = lowerASCII(p.content);
    std::size_t matched = 0;
    for (const std::string &w : words)
      matched += text.find(w) != std::string::npos;
    if (matched)
      hits.emplace_back(static_cast<double>(matched) / static_cast<double>(words.size()), &p);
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
