// The route table's rows as the rest of the program may read them: each
// route's method, path and access rule (router.cpp holds the table itself
// with each row's handler, and the dispatch).
#pragma once

#include <vector>

namespace tavrin {

enum class RouteMethod { Get, Post, Delete };  // Get also answers HEAD, without the body
enum class RouteMatch { Exact, Prefix };
// Token: under the access check (token_ok); a GET without access is answered
// 403 with an empty body, a POST or DELETE (to any path) 403 with a JSON
// error. Sender: the access check or a named device's own key
// (request_sender), for the rows a device page reaches with its key; the
// handler then bounds what the device's role may do. Own: the control
// surfaces' keyed API, which checks its own keys (the operator's machine alone
// grants nothing there).
enum class RouteAccess { Open, Token, Sender, Own };

struct RouteRow {
  RouteMethod method;
  RouteMatch match;
  const char* path;
  RouteAccess access;
};

// Every row, in the order they are tried.
std::vector<RouteRow> route_rows();

}  // namespace tavrin
