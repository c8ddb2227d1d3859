// The sandbox's sample data: profiles, posts and comments over the seven platforms, generated
// from a fixed seed so every run serves the same answers. The sandbox's clock stands still at
// kToday, and every date lies in the 90 days up to it.
#pragma once

#include <cstdint>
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

/// "YYYY-MM-DD" of the day `daysAgo` before kToday.
std::string dateOf(int daysAgo);

/// Days between `date` ("YYYY-MM-DD") and kToday, or -1000000 when it is not a valid date.
int daysAgoOf(std::string_view date);

} // namespace lumaquist::sandbox
