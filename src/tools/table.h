// The thirteen tools, one row each: what "tools/list" shows of a tool (its name, description
// and properties) and what "tools/call" does with it (the endpoint of a plain GET and the
// argument it needs, or the builder of a call of another shape). allTools() and
// prepareToolCall() both walk this one table.
#pragma once

#include "base/buffer.h"
#include "base/error.h"
#include "service/api_client.h"
#include "tools/args.h"
#include "tools/options.h"

#include <span>
#include <string_view>

namespace lumaquist::tools {

/// One property of a tool's input.
struct PropRow {
  std::string_view name;
  std::string_view type; ///< "string" or "integer"
  bool required;
  std::string_view description;
};

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;
inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kInteger = "integer";

/// The request of a call of its own shape, made after its checks; or the message of the first
/// check that fails, and then nothing is sent.
using RequestBuilder = Expected<service::HTTPRequest> (*)(const service::APIClient &,
                                                          const Arguments &);

// The calls that are not a plain GET with every argument as a query (calls.cpp):
/// GET /v1/posts/<id>, "id is required" unless intArg of "id" is not 0.
Expected<service::HTTPRequest> getPost(const service::APIClient &client, const Arguments &args);
/// GET /v1/profiles/<platform>/<name>, both path segments; "platform and name are required".
Expected<service::HTTPRequest> getProfile(const service::APIClient &client, const Arguments &args);
/// GET /v1/profiles/<platform>/<name>/stats with only "days"; "platform and name are required".
Expected<service::HTTPRequest> getProfileStats(const service::APIClient &client,
                                               const Arguments &args);
/// POST /v1/search with a JSON body of query, limit and platform; "query is required".
Expected<service::HTTPRequest> semanticSearch(const service::APIClient &client,
                                              const Arguments &args);
/// GET /v1/account/balance, whatever the arguments.
Expected<service::HTTPRequest> getBalance(const service::APIClient &client, const Arguments &args);

/// What a host may assume of a tool's calls.
struct ToolHints {
  bool readOnly = true;     ///< it changes nothing
  bool destructive = false; ///< it may destroy or overwrite something
  bool idempotent = true;   ///< calling it again with the same arguments changes nothing more
  bool openWorld = true;    ///< it reaches content that anyone can write: social media
};

/// One tool.
struct ToolRow {
  std::string_view name;
  std::string_view title; ///< a short name for people
  std::string_view description;
  ToolHints hints = {};
  std::span<const PropRow> properties = {};
  /// A plain GET: this endpoint, with every argument as a query parameter (toStringMap).
  std::string_view path = {};
  /// For a plain GET: a text argument that must be present and non-empty, failing with
  /// "<name> is required"; empty when there is no check.
  std::string_view required = {};
  /// Set for a call of another shape: it does the checks and builds the request instead.
  RequestBuilder buildRequest = nullptr;
};

inline constexpr PropRow kSearchPosts[] = {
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
inline constexpr PropRow kGetPost[] = {
    {"id", kInteger, kRequired, "Post ID"},
};
inline constexpr PropRow kSearchComments[] = {
    {"platform", kString, kOptional, "Filter by platform"},
    {"keyword", kString, kOptional, "Search keyword in comment content"},
    {"post_owner", kString, kOptional, "Filter by original post author"},
    {"date_from", kString, kOptional, "Start date (YYYY-MM-DD)"},
    {"date_to", kString, kOptional, "End date (YYYY-MM-DD)"},
    {"limit", kInteger, kOptional, "Max results 1-100 (default 20)"},
};
inline constexpr PropRow kListProfiles[] = {
    {"platform", kString, kOptional, "Filter by platform"},
    {"search", kString, kOptional, "Search by profile name or display name"},
    {"is_verified", kString, kOptional, "Filter verified: true or false"},
    {"min_followers", kInteger, kOptional, "Minimum follower count"},
    {"limit", kInteger, kOptional, "Max results 1-100 (default 20)"},
};
inline constexpr PropRow kGetProfile[] = {
    {"platform", kString, kRequired,
     "Platform: x, instagram, tiktok, facebook, linkedin, youtube, news_portal"},
    {"name", kString, kRequired, "Profile username/handle"},
};
inline constexpr PropRow kGetProfileStats[] = {
    {"platform", kString, kRequired, "Platform"},
    {"name", kString, kRequired, "Profile username"},
    {"days", kInteger, kOptional, "Period in days 1-90 (default 7)"},
};
inline constexpr PropRow kGetTrending[] = {
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"limit", kInteger, kOptional, "Max results (default 20)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
inline constexpr PropRow kAnalyzeSentiment[] = {
    {"query", kString, kRequired, "Search term for sentiment analysis"},
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
inline constexpr PropRow kGetVolume[] = {
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
inline constexpr PropRow kGetTopics[] = {
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
    {"limit", kInteger, kOptional, "Max results (default 20)"},
    {"platform", kString, kOptional, "Filter by platform"},
};
inline constexpr PropRow kCompareProfiles[] = {
    {"profiles", kString, kRequired, "Comma-separated profiles, e.g. 'x:KompasTV,x:Metro_TV'"},
    {"days", kInteger, kOptional, "Period 1-90 (default 7)"},
};
inline constexpr PropRow kSemanticSearch[] = {
    {"query", kString, kRequired, "Search query"},
    {"limit", kInteger, kOptional, "Max results (default 20)"},
    {"platform", kString, kOptional, "Comma-separated platforms to filter"},
};

/// The catalogue, in its fixed order.
inline constexpr ToolRow kToolTable[] = {
    {.name = "search_posts",
     .title = "Search posts",
     .description =
         "Search social media posts across X, Instagram, TikTok, Facebook, LinkedIn, YouTube, and "
         "news portals. Filter by platform, keyword, date range, engagement metrics.",
     .properties = kSearchPosts,
     .path = "/v1/posts"},
    {.name = "get_post",
     .title = "Get post",
     .description =
         "Get a single social media post by its numeric ID. Returns full post details including "
         "content, engagement metrics, and metadata.",
     .properties = kGetPost,
     .buildRequest = getPost},
    {.name = "search_comments",
     .title = "Search comments",
     .description =
         "Search comments across all platforms. Filter by platform, commenter, post author, "
         "keyword, and date.",
     .properties = kSearchComments,
     .path = "/v1/comments"},
    {.name = "list_profiles",
     .title = "List profiles",
     .description =
         "Browse social media profiles in the database. Search by name, filter by platform, "
         "verification status, or follower count.",
     .properties = kListProfiles,
     .path = "/v1/profiles"},
    {.name = "get_profile",
     .title = "Get profile",
     .description =
         "Get detailed information about a specific social media profile. If the profile is not in "
         "the database, a crawl will be automatically triggered.",
     // A profile the service does not hold yet starts a crawl, which adds it to the service's
     // data: not read-only, but it destroys nothing, and asking again starts no second crawl.
     .hints = {.readOnly = false},
     .properties = kGetProfile,
     .buildRequest = getProfile},
    {.name = "get_profile_stats",
     .title = "Get profile statistics",
     .description =
         "Get engagement statistics for a profile over a time period: post count, total likes, "
         "comments, shares, average engagement per post, and media breakdown.",
     .properties = kGetProfileStats,
     .buildRequest = getProfileStats},
    {.name = "get_trending",
     .title = "Get trending content",
     .description =
         "Get trending posts and profiles ranked by engagement. Discover what content is getting "
         "the most attention right now.",
     .properties = kGetTrending,
     .path = "/v1/analytics/trending"},
    {.name = "analyze_sentiment",
     .title = "Analyze sentiment",
     .description = "Analyze sentiment for a keyword or topic across social media. Returns "
                    "positive/negative/neutral breakdown with percentages and sample posts.",
     .properties = kAnalyzeSentiment,
     .path = "/v1/analytics/sentiment",
     .required = "query"},
    {.name = "get_volume",
     .title = "Get volume",
     .description =
         "Get post and comment volume over time, broken down by day and platform. Useful for "
         "tracking conversation volume trends.",
     .properties = kGetVolume,
     .path = "/v1/analytics/volume"},
    {.name = "get_topics",
     .title = "Get topics",
     .description = "Get trending topics and hashtags with their frequency and engagement metrics.",
     .properties = kGetTopics,
     .path = "/v1/analytics/topics"},
    {.name = "compare_profiles",
     .title = "Compare profiles",
     .description = "Compare engagement metrics between two or more profiles side by side. Provide "
                    "profiles as "
                    "platform:username pairs.",
     .properties = kCompareProfiles,
     .path = "/v1/analytics/compare",
     .required = "profiles"},
    {.name = "semantic_search",
     .title = "Semantic search",
     .description =
         "Semantic and keyword search across all indexed social media and news content. Supports "
         "filtering by platform, date range, and content type.",
     .properties = kSemanticSearch,
     .buildRequest = semanticSearch},
    {.name = "get_balance",
     .title = "Get balance",
     .description =
         "Check your Lumaquist API credit balance, usage today, tier, and rate limit status.",
     .buildRequest = getBalance},
};
static_assert(std::size(kToolTable) == kToolCount);

} // namespace lumaquist::tools
