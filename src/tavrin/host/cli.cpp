#include "tavrin/host/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/commands/mcp_cmd.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/git_hook_runner.hpp"
#include "tavrin/host/argument_channel.hpp"
#include "tavrin/host/mcp_server.hpp"
#include "tavrin/services/detached_sync.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::host {
namespace {

// The deepest subcommand that the parser reached, for the usage line of an error.
const CLI::App* deepest_parsed(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands()) return deepest_parsed(*sub);
    return &app;
}

std::string command_path(const CLI::App& app) {
    std::string path = app.get_name();
    for (const CLI::App* parent = app.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        path = parent->get_name() + " " + path;
    }
    return path;
}

// The usage line of `app`, then the error; status 2.
int report_usage_error_of(const CLI::App& app, const std::string& message) {
    const std::string path = command_path(app);
    std::cerr << "Usage: " << path << " [OPTIONS]"
              << (app.get_subcommands({}).empty() ? "" : " COMMAND [ARGS]...") << "\nTry '" << path
              << " --help' for help.\n\nError: " << message << "\n";
    return 2;
}

int report_usage_error(const CLI::App& root, const std::string& message) {
    return report_usage_error_of(*deepest_parsed(root), message);
}

// A command word that names no command of its group, and the group.
struct UnknownCommand {
    const CLI::App* group;
    std::string word;
};

// The named subcommand of `app` that `word` calls (option groups are transparent), or null.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& word) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name().empty()) {
            if (const CLI::App* found = find_subcommand(*sub, word)) return found;
        } else if (sub->check_name(word)) {
            return sub;
        }
    }
    return nullptr;
}

// Whether the option word `token` (no "=value" attached) takes the next word as its value;
// options of the enclosing groups count too, as the parser lets them through.
bool takes_separate_value(const CLI::App& app, const std::string& token) {
    if (token.find('=') != std::string::npos) return false;
    if (!token.starts_with("--") && token.size() > 2) return false;  // "-xVALUE"
    for (const CLI::App* scope = &app; scope != nullptr; scope = scope->get_parent())
        if (const CLI::Option* option = scope->get_option_no_throw(token))
            return option->get_items_expected_min() > 0;
    return false;
}

// Whether a free word given to `app` is a command word: only a group that takes no arguments of
// its own reads its first free word as the name of a command.
bool reads_command_words(const CLI::App& app) {
    if (app.get_subcommands({}).empty() || app.get_allow_extras() || app.get_prefix_command())
        return false;
    return app.get_options([](const CLI::Option* option) { return option->get_positional(); })
        .empty();
}

// Walks the words as the command tree reads them and stops at the first command word that names
// no command. Checked before parsing: the parser would otherwise pass an unknown word over and
// match a later one ("tavrin foo context" running `context`), or answer "--help" after it.
std::optional<UnknownCommand> unknown_command(const CLI::App& root, int argc, char** argv) {
    const CLI::App* current = &root;
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        if (word == "--") return std::nullopt;
        if (word.size() > 1 && word.starts_with('-')) {
            if (takes_separate_value(*current, word)) ++index;
            continue;
        }
        if (!reads_command_words(*current)) return std::nullopt;
        const CLI::App* next = find_subcommand(*current, word);
        if (next == nullptr) return UnknownCommand{current, word};
        current = next;
    }
    return std::nullopt;
}

// "Error: " and the message on standard error, after what the command printed.
int report_error(const std::string& message, int exit_code) {
    std::cout.flush();
    std::cerr << "Error: " << message << "\n";
    return exit_code;
}

// A command's failure: its one line, in the form the command chose, then its exit status.
int report_failure(const errors::CommandError& failure) {
    switch (failure.line()) {
        case errors::FailureLine::error:
            return report_error(failure.what(), failure.exit_code());
        case errors::FailureLine::console:
            output::error(failure.what());
            break;
        case errors::FailureLine::plain:
            std::cerr << output::strip_markup(failure.what()) << '\n' << std::flush;
            break;
    }
    return failure.exit_code();
}

// A command stopped by the person (Ctrl-C) or by the end of the input it asked for.
int report_aborted(int exit_code) {
    std::cout.flush();
    std::cerr << "\nAborted!\n";
    return exit_code;
}

// An error no command expected: what happened, on one line, and status 1.
int report_unexpected(const std::exception& error) {
    std::string message = best_effort::what_happened(error);
    std::replace(message.begin(), message.end(), '\n', ' ');
    return report_error(message, 1);
}

// Help lists a group's commands by name, whatever order they were registered in: people scan
// the list for a name. Headings keep the order in which their first command appears.
class CommandsByNameFormatter : public CLI::Formatter {
  public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        std::ostringstream out;
        std::vector<const CLI::App*> commands;
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (!sub->get_name().empty()) {
                commands.push_back(sub);
            } else if (!sub->get_group().empty()) {
                out << make_expanded(sub);
            }
        }
        std::stable_sort(
            commands.begin(), commands.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
        std::vector<std::string> headings;
        for (const CLI::App* command : commands) {
            const std::string& heading = command->get_group();
            if (!heading.empty() &&
                std::find(headings.begin(), headings.end(), heading) == headings.end()) {
                headings.push_back(heading);
            }
        }
        for (const std::string& heading : headings) {
            out << "\n" << heading << ":\n";
            for (const CLI::App* command : commands) {
                if (command->get_group() != heading) continue;
                if (mode == CLI::AppFormatMode::All) {
                    out << command->help(command->get_name(), CLI::AppFormatMode::Sub) << "\n";
                } else {
                    out << make_subcommand(command);
                }
            }
        }
        return out.str();
    }
};

// Walks the command tree depth-first, adding every path; an App with an empty name (an option
// group) is transparent.
void walk_commands(CLI::App& app, const std::string& prefix,
                   std::set<std::string, std::less<>>& paths) {
    for (CLI::App* child : app.get_subcommands([](CLI::App*) { return true; })) {
        if (child->get_name().empty()) {
            walk_commands(*child, prefix, paths);
            continue;
        }
        std::vector<std::string> names{child->get_name()};
        const auto& aliases = child->get_aliases();
        names.insert(names.end(), aliases.begin(), aliases.end());
        for (const auto& name : names) {
            const std::string full = prefix.empty() ? name : prefix + " " + name;
            paths.insert(full);
            walk_commands(*child, full, paths);
        }
    }
}

// The framework hands a group's footer down to every command added after it was set; a
// command's help shows only what was written for that command. `footer` is what `app` had
// before any clearing.
void clear_inherited_footers(CLI::App& app, const std::string& footer) {
    for (CLI::App* child : app.get_subcommands([](CLI::App*) { return true; })) {
        const std::string own = child->get_footer();
        if (!own.empty() && own == footer) child->footer("");
        clear_inherited_footers(*child, own);
    }
}

// The tool's own command paths, for the trace's subcommand recognition.
std::set<std::string, std::less<>> own_command_paths() {
    CLI::App root;
    build_command_tree(root);
    return command_paths(root);
}

// The command word of the arguments (the first one that is not an option; the root's options
// take no value), or none.
std::optional<std::string_view> command_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!argument.starts_with('-')) return argument;
    }
    return std::nullopt;
}

bool asks_only_for_version(int argc, char** argv) {
    return argc == 2 && std::string_view(argv[1]) == "--version";
}

bool runs_a_git_hook(int argc, char** argv) {
    return argc >= 2 && std::string_view(argv[1]) == git_hook_runner::COMMAND_WORD;
}

// `run_parsed`; on a tree of part of the commands, none for a usage error of the parser (nothing
// has run yet).
std::optional<int> parse_and_run(CLI::App& root, int argc, char** argv, bool partial_tree) {
    try {
        if (const auto unknown = unknown_command(root, argc, argv))
            return report_usage_error_of(*unknown->group,
                                         "No such command '" + unknown->word + "'.");
        root.parse(argc, argv);
        if (root.get_subcommands().empty()) {
            std::cout << root.help();
        }
        return 0;
    } catch (const CLI::Success& success) {  // --help and --version
        return root.exit(success);
    } catch (const CLI::ParseError& error) {
        if (partial_tree) return std::nullopt;
        return report_usage_error(root, error.what());
    } catch (const errors::UsageError& error) {
        return report_usage_error(root, error.what());
    } catch (const errors::CommandError& failure) {
        return report_failure(failure);
    } catch (const errors::Interrupted&) {
        return report_aborted(130);
    } catch (const errors::Aborted&) {
        return report_aborted(1);
    } catch (const errors::Exit& exit) {
        return exit.code();
    } catch (const local_config::UnreadableConfigError& refusal) {
        // A writer stopped: the file, that nothing more was done, and what to do about it.
        return report_error(refusal.what(), 1);
    } catch (const repository_files::LeftAlone&) {
        // A file left alone was named, once, where it was refused.
        return 1;
    } catch (const std::exception& error) {
        return report_unexpected(error);
    } catch (...) {
        return report_error("unknown error", 1);
    }
}

// The exit status when a tree of only the named command could run the arguments; none when
// they need the whole tree.
std::optional<int> run_on_partial_tree(int argc, char** argv) {
    const auto command = command_word(argc, argv);
    if (!command) return std::nullopt;
    CLI::App root;
    build_root(root);
    if (!register_command(root, *command)) return std::nullopt;
    clear_inherited_footers(root, root.get_footer());
    return parse_and_run(root, argc, argv, true);
}

// The program this run was started as, to start again for work left running on its own, when
// the first word names it by its path; else the running binary is the one.
void name_own_program(const char* first_word) {
    if (first_word == nullptr || std::string_view(first_word).find('/') == std::string_view::npos)
        return;
    std::error_code error;
    std::filesystem::path named = std::filesystem::absolute(first_word, error);
    if (!error) detached_sync::set_program(std::move(named));
}

int run_words(int argc, char** argv) {
    // The commit gate asks for the version at every commit: answered before any set-up, as the
    // root's version flag words it.
    if (asks_only_for_version(argc, argv)) {
        std::cout << TAVRIN_VERSION << "\n";
        return 0;
    }
    // Git runs its hooks' blocks twice a commit: the hook's script replaces this process before
    // any set-up (signals included, which the script inherits).
    if (runs_a_git_hook(argc, argv))
        return git_hook_runner::run(std::span<char* const>(argv + 2, argv + argc));
    subprocess::prepare_process_signals();
    tool_histogram::set_command_path_source(own_command_paths);
    name_own_program(argc > 0 ? argv[0] : nullptr);
    if (TAVRIN_MCP_SERVER) mcp_cmd::set_server({mcp_server::serve_stdio, mcp_server::call_stdio});
    try {
        // Hooks start the tool thousands of times a day for one command each: the tree holds
        // only what the arguments name, and a usage error is worded by the whole tree.
        if (auto answered = run_on_partial_tree(argc, argv)) return *answered;
        CLI::App root;
        build_command_tree(root);
        return run_parsed(root, argc, argv);
    } catch (const std::exception& error) {
        return report_unexpected(error);
    }
}

// The arguments the MCP server handed over on standard input, run as if they had been typed.
int run_arguments_from_standard_input(const char* program) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    std::optional<std::vector<std::string>> args = argument_channel::decode(input);
    if (!args) return report_error("the arguments on standard input must each end with a NUL", 2);
    std::vector<std::string> words{program};
    words.insert(words.end(), std::make_move_iterator(args->begin()),
                 std::make_move_iterator(args->end()));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return run_words(static_cast<int>(words.size()), argv.data());
}

}  // namespace

std::set<std::string, std::less<>> command_paths(CLI::App& root) {
    std::set<std::string, std::less<>> paths;
    walk_commands(root, "", paths);
    return paths;
}

void build_root(CLI::App& root) {
    root.name("tavrin");
    root.formatter(std::make_shared<CommandsByNameFormatter>());
    root.description("Records, ledgers and context for code written with AI coding agents.");
    root.set_version_flag("--version", TAVRIN_VERSION, "Show the version and exit.");
    root.add_flag_callback(
        "-v,--verbose", [] { log::set_verbose(true); }, "Show debug output.");
    root.fallthrough();
    root.require_subcommand(0, 1);
}

void build_command_tree(CLI::App& root) {
    build_root(root);
    register_all_commands(root);
    clear_inherited_footers(root, root.get_footer());
}

int run_parsed(CLI::App& root, int argc, char** argv) {
    return parse_and_run(root, argc, argv, false).value();
}

int run_cli(int argc, char** argv) {
    if (argument_channel::requested(argc, argv)) return run_arguments_from_standard_input(argv[0]);
    return run_words(argc, argv);
}

}  // namespace tavrin::host
