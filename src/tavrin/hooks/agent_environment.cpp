/*
 * Checks the listed variables in turn and stops at the first non-empty one.
 */
#include "tavrin/hooks/agent_environment.hpp"

#include <cstdlib>
#include <string>

namespace tavrin::agent_environment {

bool is_agent_environment() {
    for (std::string_view name : AGENT_ENV_VARS) {
        // getenv needs a terminated string.
        const char* value = std::getenv(std::string(name).c_str());
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace tavrin::agent_environment
