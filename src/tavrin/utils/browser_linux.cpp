/*
 * Runs `xdg-open` with the address as its one argument and reports whether it started.
 */
#include <string>

#include "tavrin/utils/browser.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::browser {

bool open(std::string_view url) {
    return subprocess::start_detached({"xdg-open", std::string(url)}).has_value();
}

}  // namespace tavrin::browser
