// The route table's rows as the rest of the program may read them: each
// route's method, path and access rule (router.cpp holds the table itself
// with each row's handler, and the dispatch).
#pragma once

#include <vector>

namespace tavrin {

enum class RouteMethod { Get, Post };  // Get also answers HEAD, without the body
enum class RouteMatch { Exact, Prefix };
// Token: under the access check (token_ok); a GET without access is answered
// 403 with an empty body, a POST (to any path) 403 with a JSON error.
enum class RouteAccess { Open, Token };

struct RouteRow {
  RouteMethod method;
  RouteMatch match;
  const char* path;
  RouteAccess access;
};

// Every row, in the order they are tried.
std::vector<RouteRow> route_rows();

}  // namespace tavrin
