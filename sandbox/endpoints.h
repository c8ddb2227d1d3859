// The sandbox's endpoints, one function each: content.cpp and analytics.cpp.
#pragma once

#include "routes.h"

#include <httplib.h>

namespace lumaquist::sandbox {

// Content: posts, comments, profiles, statistics, comparison and search.
void searchPosts(const httplib::Request &req, httplib::Response &res);
void getPost(const httplib::Request &req, httplib::Response &res);
void searchComments(const httplib::Request &req, httplib::Response &res);
void listProfiles(const httplib::Request &req, httplib::Response &res);
/// An unknown but well-formed profile starts a crawl (202); from then on it is found.
void getProfile(const httplib::Request &req, httplib::Response &res, SandboxState &state);
/// Statistics and comparison know crawled profiles too (with no posts yet).
void getProfileStats(const httplib::Request &req, httplib::Response &res, SandboxState &state);
void compareProfiles(const httplib::Request &req, httplib::Response &res, SandboxState &state);
void semanticSearch(const httplib::Request &req, httplib::Response &res);

// Analytics over a period of days.
void getTrending(const httplib::Request &req, httplib::Response &res);
void analyzeSentiment(const httplib::Request &req, httplib::Response &res);
void getVolume(const httplib::Request &req, httplib::Response &res);
void getTopics(const httplib::Request &req, httplib::Response &res);

} // namespace lumaquist::sandbox
