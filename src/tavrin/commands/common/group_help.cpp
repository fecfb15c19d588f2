#include "tavrin/commands/common/group_help.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

namespace tavrin::group_help {
namespace {

// The names of the commands above `group`, root first ("tavrin"); CLI11 adds the group's own.
std::string command_path_above(const CLI::App& group) {
    std::string path;
    for (const CLI::App* parent = group.get_parent(); parent != nullptr;
         parent = parent->get_parent())
        path = parent->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

}  // namespace

void print_when_bare(CLI::App& group) {
    group.callback([&group] {
        if (!group.get_subcommands().empty()) return;
        const std::string help = group.help(command_path_above(group));
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fflush(stdout);
    });
}

}  // namespace tavrin::group_help
