// Slash-separated paths cleaned by their text alone, for file names and URL
// paths alike; nothing here looks at a file system.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same place as `path` by text alone: runs of
// slashes become one, "." elements go, a ".." element goes with the element
// before it, a ".." right after the root goes, and a trailing slash goes
// (except for the root itself). ".." elements that begin a relative path
// stay. The empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace base
