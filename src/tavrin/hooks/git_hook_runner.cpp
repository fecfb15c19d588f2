#include "tavrin/hooks/git_hook_runner.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::git_hook_runner {
namespace {

struct GitHook {
    std::string_view name;  // git's name of the hook
    std::string (*text)();
    std::string_view what;  // what does not run without bash
};

constexpr GitHook HOOKS[] = {
    {"pre-commit", hook_scripts::attestation_pre_commit_script, "the attestation gate"},
    {"post-commit", hook_scripts::post_commit_upload_script, "the post-commit capture"},
};

const GitHook* hook_named(std::string_view name) {
    for (const GitHook& hook : HOOKS)
        if (hook.name == name) return &hook;
    return nullptr;
}

}  // namespace

int run(std::span<char* const> words) {
    // The blocks ask this when a run ended with the usage status: a tool that answers knows the
    // command, and the status was the gate's own.
    if (words.size() == 1 && std::string_view(words.front()) == CHECK_WORD) return 0;
    const GitHook* hook = words.empty() ? nullptr : hook_named(words.front());
    if (hook == nullptr) {
        std::cerr << "Usage: tavrin " << COMMAND_WORD << " pre-commit|post-commit [ARGS]...\n";
        return 2;
    }
    // bash -c TEXT NAME ARGS...: the text sees NAME as $0 and git's arguments as "$@".
    std::vector<std::string> argv{
        "bash", "-c", hook->text(),
        "tavrin " + std::string(COMMAND_WORD) + " " + std::string(hook->name)};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    const subprocess::SpawnError error = subprocess::replace_process(argv);
    std::cerr << "[tavrin] bash " << subprocess::describe(error) << ", so " << hook->what
              << " did not run\n";
    return 0;
}

}  // namespace tavrin::git_hook_runner
