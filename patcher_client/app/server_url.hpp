// The server URL check both front ends make before a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace patcher::app {

// Why url cannot address a patch server, as one line that quotes typed (the text as the user
// entered it), or nothing when it can. A usable URL begins with http:// or https:// (any letter
// case) and names a host, as the engine requires; the engine's own message for anything else
// would name "/manifest", a URL nobody typed.
std::optional<std::string> server_url_problem(std::string_view typed, std::string_view url);

}  // namespace patcher::app
