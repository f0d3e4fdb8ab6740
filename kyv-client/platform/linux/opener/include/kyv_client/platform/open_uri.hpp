#pragma once
// Hands an address to the desktop's default handler for its scheme.
#include <functional>
#include <string>

namespace kyv_client::platform {

// GIO's default-application launch first; when that fails, xdg-open from an absolute
// search-path entry, started detached with its streams on /dev/null and reaped by a thread of
// its own. `failed` runs when neither could open the address: at once, or from that thread
// when xdg-open exits unsuccessfully. Never blocks on the handler.
void open_uri(const std::string& uri, std::function<void()> failed);

}  // namespace kyv_client::platform
