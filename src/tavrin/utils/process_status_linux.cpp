#include <signal.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "tavrin/utils/process_status.hpp"

namespace tavrin::process_status {
namespace {

// What /proc says of the process after its name: "<state> <parent> <group> …". The name stands
// in parentheses and may itself hold blanks and parentheses, so it ends at the last ") ". None
// when the process cannot be seen there.
std::optional<std::string> status_after_name(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    const std::size_t name_end = line.rfind(") ");
    if (name_end == std::string::npos) return std::string();
    return line.substr(name_end + 2);
}

}  // namespace

bool process_running(pid_t pid) {
    if (const auto status = status_after_name(pid)) return status->empty() || (*status)[0] != 'Z';
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<pid_t> parent_process(pid_t pid) {
    const auto status = status_after_name(pid);
    if (!status || status->size() < 3 || (*status)[1] != ' ') return std::nullopt;
    pid_t parent = 0;
    const char* first = status->data() + 2;
    const char* last = status->data() + status->size();
    const auto [end, error] = std::from_chars(first, last, parent);
    if (error != std::errc() || end == first || (end != last && *end != ' ')) return std::nullopt;
    return parent;
}

}  // namespace tavrin::process_status
