// Route scores and name unwrapping of the truth capsule's resolution: the
// numbers Python sees only through which endpoint wins.
#include <gtest/gtest.h>

#include "qorra_atlas/analysis/fastapi_truth_capsule.hpp"

namespace qorra_atlas::analysis {
namespace {

// A null optional makes that field absent, which the presence tests below rely on.
Artifact route(std::optional<std::string> method, std::optional<std::string> path) {
  Artifact a;
  a.kind = ArtifactKind::Endpoint;
  a.http_method = std::move(method);
  a.route_path = std::move(path);
  return a;
}

// Each case gives a route, a requested path and the expected score; nullopt means the route is not
// a candidate at all.
TEST(RouteScoring, WorkedScores) {
  struct Case {
    const char* route;
    const char* request;
    std::optional<std::int32_t> score;
  } cases[] = {
      {"/users/{id}", "/users/{id}", 155},
      {"/users/{id}", "/users/42", 55},
      {"/", "/", 160},
      {"/", "", 160},
      {"/files/{p:path}", "/files/a", 60},
      {"/users/{id}/posts", "/users/7", 5},
      {"/users/{id}", "/a/b", 45},
      {"/items", "items/", 160},
      {"/items", "/Items", 50},           // segments compare with case
      {"/odd/{:x}", "/odd/{:x}", 170},     // a colon at the edge: literal
      {"/odd/{x:}", "/odd/y", 60},
      {"/a//b", "/a//b", 180},             // empty segments count
      {"/users/{id}", "/orders/1/2", std::nullopt},  // -5: not a candidate
      {"/x", "/y", 50},
  };
  for (const auto& c : cases) {
    // The route says "GET" and the request "get", so every case also shows that methods compare
    // without regard to case.
    EXPECT_EQ(score_route_candidate(route("GET", c.route), "get", c.request), c.score) << c.route << " " << c.request;
  }
}

TEST(RouteScoring, MethodAndPathMustBePresentAndMatch) {
  EXPECT_EQ(score_route_candidate(route(std::nullopt, "/x"), "get", "/x"), std::nullopt);
  EXPECT_EQ(score_route_candidate(route("get", std::nullopt), "get", "/x"), std::nullopt);
  EXPECT_EQ(score_route_candidate(route("post", "/x"), "get", "/x"), std::nullopt);
  // "gets" does not match "get": the whole method string must match, not a prefix of it.
  EXPECT_EQ(score_route_candidate(route("gets", "/x"), "get", "/x"), std::nullopt);
  EXPECT_EQ(score_route_candidate(route("GeT", "/x"), "get", "/x"), 160);
}

TEST(RouteScoring, TrimSlashes) {
  // Only leading and trailing slashes go; doubled interior slashes stay, as "a//b" shows.
  EXPECT_EQ(trim_route_slashes("//a/b//"), "a/b");
  EXPECT_EQ(trim_route_slashes("///"), "");
  EXPECT_EQ(trim_route_slashes(""), "");
  EXPECT_EQ(trim_route_slashes("a//b"), "a//b");
}

TEST(ExtractReprName, UnwrapsNameNodes) {
  EXPECT_EQ(extract_repr_name("Name(id='get_db', ctx=Load())"), "get_db");
  EXPECT_EQ(extract_repr_name("Name(id=\"get_db\", ctx=Load())"), "get_db");
  // An empty id unwraps to an empty name rather than to the input.
  EXPECT_EQ(extract_repr_name("Name(id='', ctx=Load())"), "");
  EXPECT_EQ(extract_repr_name("Name(id='open"), "Name(id='open");   // no closing quote
  EXPECT_EQ(extract_repr_name("Name(id='"), "Name(id='");
  // The opening and closing quotes must be the same character, otherwise the input is returned
  // unchanged.
  EXPECT_EQ(extract_repr_name("Name(id=\"mixed'"), "Name(id=\"mixed'");
  // Only a string that starts as a Name node is unwrapped; a Name nested inside an Attribute is
  // left whole.
  EXPECT_EQ(extract_repr_name("Attribute(value=Name(id='deps'))"), "Attribute(value=Name(id='deps'))");
  EXPECT_EQ(extract_repr_name("get_db"), "get_db");
  // Twice unwraps a name wrapped twice.
  EXPECT_EQ(extract_repr_name(extract_repr_name("Name(id='Name(id=\"x\")')")), "x");
}

}  // namespace
}  // namespace qorra_atlas::analysis
