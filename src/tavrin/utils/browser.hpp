#pragma once
// Opening a web page in the user's browser, without waiting for it. On Linux the desktop's
// `xdg-open` is started, detached; another system needs only its own version of this file's
// implementation (macOS has `open`).

#include <string_view>

namespace tavrin::browser {

// Starts the browser on `url`; false when the opener could not be started. Whether a window
// appeared is never known.
bool open(std::string_view url);

}  // namespace tavrin::browser
