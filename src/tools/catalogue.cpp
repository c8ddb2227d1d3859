#include "tools/catalogue.h"

#include <span>
#include <string_view>

namespace lumaquist::tools {

namespace {

/// One row of a tool's property table.
struct PropRow {
  std::string_view name;
  std::string_view type;
  bool required;
  std::string_view description;
};

constexpr bool kRequired = true;
constexpr bool kOptional = false;
constexpr std::string_view kString = "string";
constexpr std::string_view kInteger = "integer";

constexpr PropRow kSearchPosts[] = {
    {"platform", kString, kOptional,
     "Filter by platform: x, instagram, tiktok, facebook, linkedin, youtube, news_portal"},
    {"keyword", kString, kOptional, "Search keyword in post content"},
    {"profile_name", kString, kOptional, "Filter by author profile name"},
    {"date_from", kString, kOptional, "Start date (YYYY-MM-DD)"},
    {"date_to", kString, kOptional, "End date (YYYY-MM-DD)"},
    {"min_likes", kInteger, kOptional, "Minimum like count"},
    {"sort", kString, kOptional,
     "Sort by: posted_at, like_count, comment_count (default: posted_at)"},
    {"limit", kInteger, kOptional, "Max results 1-100 (default 20)"},
};
constexpr PropRow kGetPost[] = {
    {"id", kInteger, kRequired, "Post ID"},
};
constexpr PropRow kSearchComments[] = {
    {"platform", kString, kOptional, "Filter by platform"},
    {"keyword", kString, kOptional, "Search keyword in comment content"},
    {"post_owner", kString, kOptional, "Filter by original post author"},
    {"date_from", kString, kOptional, "Start date (YYYY-MM-DD)"},
    {"date_to", kString, kOptional, "End date (YYYY-MM-DD)"},
    {"limit", kInteger, kOptional, "Max results 1-100 (default 20)"},
};
constexpr PropRow kListProfiles[] = {
    {"platform", kString, kOptional, "Filter by platform"},
    {"search", kString, kOptional, "Search by profile name or display name"},
    {"is_verified", kString, kOptional, "Filter verified: true or false"},
    {"min_followers", kInteger, kOptional, "Minimum follower count"},
    {"limit", kInteger, kOptional, "Max results 1-100 (default 20)"},
};
constexpr PropRow kGetProfile[] = {
    {"platform", kString, kRequired,
     "Platform: x, instagram, tiktok, facebook, linkedin, youtube, news_portal"},
    {"name", kString, kRequired, "Profile username/handle"},
};
constexpr PropRow kGetProfileStats[] = {
    {"platform", kString, kRequired, "Platform"},
    {"name", kString, kRequired, "Profile username"},
    {"days", kInteger, kOptional, "Period in days 1-90 (default 7)"},
};
constexpr PropRow kGetTrending[] = {
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"limit", kInteger, kOptional, "Max results (default 20)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
constexpr PropRow kAnalyzeSentiment[] = {
    {"query", kString, kRequired, "Search term for sentiment analysis"},
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
constexpr PropRow kGetVolume[] = {
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
constexpr PropRow kGetTopics[] = {
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"limit", kInteger, kOptional, "Max results (default 20)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
constexpr PropRow kCompareProfiles[] = {
    {"profiles", kString, kRequired, "Comma-separated profiles, e.g. 'x:KompasTV,x:Metro_TV'"},
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
};
constexpr PropRow kSemanticSearch[] = {
    {"query", kString, kRequired, "Search query"},
    {"limit", kInteger, kOptional, "Max results (default 20)"},
    {"platform", kString, kOptional, "Comma-separated platforms to filter"},
};

struct ToolRow {
  std::string_view name;
  std::string_view description;
  std::span<const PropRow> properties;
};

constexpr ToolRow kTools[] = {
    {"search_posts",
     "Search social media posts across X, Instagram, TikTok, Facebook, LinkedIn, YouTube, and "
     "news portals. Filter by platform, keyword, date range, engagement metrics.",
     kSearchPosts},
    {"get_post",
     "Get a single social media post by its numeric ID. Returns full post details including "
     "content, engagement metrics, and metadata.",
     kGetPost},
    {"search_comments",
     "Search comments across all platforms. Filter by platform, commenter, post author, "
     "keyword, and date.",
     kSearchComments},
    {"list_profiles",
     "Browse social media profiles in the database. Search by name, filter by platform, "
     "verification status, or follower count.",
     kListProfiles},
    {"get_profile",
     "Get detailed information about a specific social media profile. If the profile is not in "
     "the database, a crawl will be automatically triggered.",
     kGetProfile},
    {"get_profile_stats",
     "Get engagement statistics for a profile over a time period: post count, total likes, "
     "comments, shares, average engagement per post, and media breakdown.",
     kGetProfileStats},
    {"get_trending",
     "Get trending posts and profiles ranked by engagement. Discover what content is getting "
     "the most attention right now.",
     kGetTrending},
    {"analyze_sentiment",
     "Analyze sentiment for a keyword or topic across social media. Returns "
     "positive/negative/neutral breakdown with percentages and sample posts.",
     kAnalyzeSentiment},
    {"get_volume",
     "Get post and comment volume over time, broken down by day and platform. Useful for "
     "tracking conversation volume trends.",
     kGetVolume},
    {"get_topics", "Get trending topics and hashtags with their frequency and engagement metrics.",
     kGetTopics},
    {"compare_profiles",
     "Compare engagement metrics between two or more profiles side by side. Provide profiles as "
     "platform:username pairs.",
     kCompareProfiles},
    {"semantic_search",
     "Semantic and keyword search across all indexed social media and news content. Supports "
     "filtering by platform, date range, and content type.",
     kSemanticSearch},
    {"get_balance",
     "Check your Lumaquist API credit balance, usage today, tier, and rate limit status.",
     {}},
};

} // namespace

void toJSON(json::Writer &out, const Tool &tool) {
  out.beginObject();
  out.key("name");
  out.string(tool.Name);
  out.key("description");
  out.string(tool.Description);
  out.key("inputSchema");
  out.raw(tool.InputSchema.text);
  out.endObject();
}

void toJSON(json::Writer &out, const toolsListResult &result) {
  out.beginObject();
  out.key("tools");
  out.beginArray();
  for (const Tool &tool : result.Tools)
    toJSON(out, tool);
  out.endArray();
  out.endObject();
}

json::RawJSON schema(const std::map<std::string, prop> &properties) {
  json::RawJSON result;
  json::Writer out(result.text);
  out.beginObject();
  out.key("properties");
  out.beginObject();
  for (const auto &[name, p] : properties) {
    out.key(name);
    out.beginObject();
    out.key("description");
    out.string(p.Desc);
    out.key("type");
    out.string(p.Type);
    out.endObject();
  }
  out.endObject();
  bool anyRequired = false;
  for (const auto &[name, p] : properties)
    anyRequired = anyRequired || p.Required;
  if (anyRequired) {
    out.key("required");
    out.beginArray();
    for (const auto &[name, p] : properties)
      if (p.Required) out.string(name);
    out.endArray();
  }
  out.key("type");
  out.string("object");
  out.endObject();
  return result;
}

std::vector<Tool> allTools() {
  std::vector<Tool> tools;
  tools.reserve(std::size(kTools));
  for (const ToolRow &row : kTools) {
    std::map<std::string, prop> properties;
    for (const PropRow &p : row.properties)
      properties[std::string(p.name)] = {std::string(p.type), std::string(p.description),
                                         p.required};
    tools.push_back({std::string(row.name), std::string(row.description), schema(properties)});
  }
  return tools;
}

} // namespace lumaquist::tools
