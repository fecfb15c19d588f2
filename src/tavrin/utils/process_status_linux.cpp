#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "tavrin/utils/process_status.hpp"

namespace tavrin::process_status {

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (stat && std::getline(stat, line)) {
        const std::size_t name_end = line.rfind(')');
        return name_end == std::string::npos || name_end + 2 >= line.size() ||
               line[name_end + 2] != 'Z';
    }
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace tavrin::process_status
