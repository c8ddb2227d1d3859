#include "render.h"

#include <cmath>

namespace lumaquist::sandbox {

void toJSON(json::Writer &out, const Post &p) {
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

void toJSON(json::Writer &out, const Profile &p) {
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

void toJSON(json::Writer &out, const Comment &c) {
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
}

void writeTotalMembers(json::Writer &out, const ProfileTotals &t) {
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

double rounded(double v) {
  return std::round(v * 10) / 10;
}

void replyError(httplib::Response &res, int status, std::string_view message) {
  replyJSON(res, status, [&](json::Writer &out) {
    out.beginObject();
    out.key("error");
    out.string(message);
    out.key("status");
    out.integer(status);
    out.endObject();
  });
}

void badRequest(httplib::Response &res, const Error &error) {
  replyError(res, 400, error.message());
}

} // namespace lumaquist::sandbox
