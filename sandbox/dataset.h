// The sandbox's sample data: profiles, posts and comments over the seven platforms, generated
// from a fixed seed so every run serves the same answers. The sandbox's clock stands still at
// kToday, and every date lies in the 90 days up to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::sandbox {

inline constexpr std::string_view kToday = "2026-12-14";
inline constexpr int kDaysOfData = 90;
inline constexpr std::string_view kPlatforms[] = {"x",        "instagram", "tiktok",     "facebook",
                                                  "linkedin", "youtube",   "news_portal"};

struct Profile {
  std::string platform;
  std::string name; ///< the handle, unique per platform
  std::string displayName;
  std::int64_t followers = 0;
  bool verified = false;
  std::string bio;
};

struct Post {
  std::int64_t id = 0;
  std::string platform;
  std::string author; ///< a profile's name on the same platform
  std::string content;
  std::vector<std::string> hashtags; ///< with their "#"
  int daysAgo = 0;                   ///< 0 is kToday
  std::string postedAt;              ///< ISO 8601, UTC
  std::int64_t likes = 0, comments = 0, shares = 0;
  std::string mediaType; ///< "text", "image", "video" or "article"
};

struct Comment {
  std::int64_t id = 0;
  std::int64_t postId = 0;
  std::string platform;
  std::string commenter;
  std::string postOwner;
  std::string content;
  int daysAgo = 0;
  std::string commentedAt;
  std::int64_t likes = 0;
};

struct Dataset {
  std::vector<Profile> profiles;
  std::vector<Post> posts; ///< newest first
  std::vector<Comment> comments;
};

/// The data, built once on first use.
const Dataset &dataset();

/// A profile's figures over a period.
struct ProfileTotals {
  std::int64_t posts = 0, likes = 0, comments = 0, shares = 0;
  std::map<std::string, std::int64_t> media;
};

/// The profile `name` (any case) on `platform`, or nullptr.
const Profile *findProfile(std::string_view platform, std::string_view name);
/// A post's engagement: likes, plus comments and shares weighted 2 and 3.
std::int64_t engagement(const Post &post);
/// The profile's posts of the last `days` days, added up.
ProfileTotals totalsOf(const Profile &profile, std::int64_t days);
/// True when `text` contains `needle`, ASCII case ignored.
bool containsFolded(std::string_view text, std::string_view needle);

/// "YYYY-MM-DD" of the day `daysAgo` before kToday.
std::string dateOf(int daysAgo);

/// Days between `date` ("YYYY-MM-DD") and kToday; none when it is not a valid date.
std::optional<int> daysAgoOf(std::string_view date);

} // namespace lumaquist::sandbox
