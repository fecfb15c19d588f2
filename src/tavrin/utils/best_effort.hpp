#pragma once
// Best-effort spans: the one way side work runs inside somebody else's commit or agent session.
// A span runs its block; an ordinary error (any std::exception) abandons the rest of the block,
// is logged and swallowed, and the caller goes on. Interrupts (errors::Interrupted), questions
// the user left unanswered (errors::Aborted) and exit requests (errors::Exit) pass through
// untouched. Spans report through the log only, never on standard output, where a hook's
// agent-facing document goes.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tavrin/utils/errors.hpp"

namespace tavrin::best_effort {

// Runs `work` and returns its answer. An ordinary error (a `Caught` that is neither an interrupt
// nor an exit request) goes to `on_error`, whose answer is returned instead; interrupts and exit
// requests pass through untouched. Every guard that falls back on an answer is built on this,
// so that none of them can swallow Ctrl-C or an exit status.
template <class Caught = std::exception, class Work, class OnError>
std::invoke_result_t<Work&> guarded(Work&& work, OnError&& on_error) {
    try {
        return work();
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const errors::Aborted&) {
        throw;
    } catch (const errors::Exit&) {
        throw;
    } catch (const Caught& error) {
        return on_error(error);
    }
}

struct Options {
    // False only where the user lost nothing they asked for (a probe that came up empty): the
    // failure is then logged at DEBUG only.
    bool audible = true;
};

// Runs `block`. On an ordinary error: with `audible`, one WARNING
// "<what> did not complete (<what happened>)"; always one DEBUG "<what> failed" followed by the
// error's details. `what` says what the user loses, not what the code was doing.
// Keep a span narrow: each independent step gets a span of its own.
void run(std::string_view what, const std::function<void()>& block, Options options = {});

// What a span logs for `error`, for a fallback that must also answer something of its own.
void report(std::string_view what, const std::exception& error, const Options& options = {});

// What went wrong, as a person reads it: the error's own message, which says what happened
// ("<file>: left alone", "Cannot write <file>: Permission denied"), or "an unexpected error" when
// it has none. Never the error's type name: that names code, and tells the person nothing.
std::string what_happened(const std::exception& error);

// The short class name of an error, for the DEBUG details only: our own classes by their name
// without namespaces ("UnsafeSlugError"), standard ones by the conventional names ("ValueError",
// "RuntimeError", "FileNotFoundError", "PermissionError", "OSError" ...).
std::string error_type_name(const std::exception& error);

// "<type name>: <message>" for the error and, one line each, every error nested inside it: the
// details that go with a DEBUG record in place of a traceback.
std::string error_details(const std::exception& error);

}  // namespace tavrin::best_effort
