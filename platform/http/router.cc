#include "platform/http/router.h"

// The redirect's percent-encoding and HTML escaping are written here for the
// same reason as the decoding in http.cc: they are a few lines.

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "platform/base/ascii.h"
#include "platform/base/path.h"

namespace http {
namespace {

// Characters that stand for themselves in a URL path (RFC 3986 pchar and
// '/'); every other byte of a Location is percent-encoded.
bool isPathChar(unsigned char c) {
  if (base::IsLetterOrDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isPathChar(c)) {
      out += static_cast<char>(c);
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A permanent redirect; a GET also gets a short HTML body with the link.
void redirect(ResponseWriter& w, const Request& r, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  if (!r.Query.empty()) {
    location += '?';
    location += r.Query;
  }
  w.Header().Set("Location", location);
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.Method == "GET") {
    w.Write("<a href=\"" + escapeHtml(location) +
            "\">Moved Permanently</a>.\n\n");
  }
}

void notFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

bool RouteOptions::ReadsBody(std::string_view method) const {
  return std::find(BodyMethods.begin(), BodyMethods.end(), method) !=
         BodyMethods.end();
}

void Router::Handle(std::string path, Handler handler, RouteOptions options) {
  assert(CleanPath(path) == path);
  for ([[maybe_unused]] const auto& r : routes) assert(r.path != path);
  routes.push_back({std::move(path), std::move(handler), std::move(options)});
}

const RouteOptions& Router::Options(std::string_view path) const {
  static const RouteOptions& unrouted = *new RouteOptions;
  for (const auto& r : routes) {
    if (r.path == path) return r.options;
  }
  return unrouted;
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  // Every routed path is clean, so an exact match needs no cleaning.
  for (const auto& candidate : routes) {
    if (candidate.path == r.Path) {
      candidate.handler(w, r);
      return;
    }
  }
  const std::string cleaned = CleanPath(r.Path);
  if (cleaned != r.Path) {
    redirect(w, r, cleaned);
    return;
  }
  notFound(w);
}

Router& DefaultRouter() {
  static Router& router = *new Router;
  return router;
}

std::string CleanPath(std::string_view path) {
  // base::CleanPath drops the trailing slash, which a URL path keeps.
  std::string rooted = "/";
  rooted += path;
  std::string out = base::CleanPath(rooted);
  if (path.ends_with('/') && out != "/") out += '/';
  return out;
}

}  // namespace http
