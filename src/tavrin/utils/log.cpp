/*
 * Filters messages by level and passes the rest to a single spdlog logger on standard error. The
 * four level functions meet in emit, where verbosity, shared by the process, decides on debug and
 * info, and a per-thread count decides on warnings; errors pass both tests. The set of warnings
 * already said is shared by all threads behind its own mutex.
 */
#include "tavrin/utils/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace tavrin::log {
namespace {

std::atomic<bool> verbose_enabled{false};
// How many QuietWarnings live on this thread.
thread_local int quiet_depth = 0;

// Built on first use so that commands which never log pay nothing at start-up.
spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto created = std::make_shared<spdlog::logger>("tavrin", sink);
        created->set_pattern("%v");
        // The logger lets every level through because emit has already filtered.
        created->set_level(spdlog::level::trace);
        created->flush_on(spdlog::level::trace);
        return created;
    }();
    return *instance;
}

void emit(spdlog::level::level_enum level, std::string_view message) {
    if (level < spdlog::level::warn && !verbose_enabled.load()) return;
    if (level == spdlog::level::warn && quiet_depth > 0) return;
    // The message is an argument, not the format, so braces in it are printed as they are.
    logger().log(level, "{}", message);
}

// The warnings said once, and already said, in this process.
struct SaidWarnings {
    std::mutex mutex;
    std::set<std::string> messages;
};

SaidWarnings& said_warnings() {
    static SaidWarnings said;
    return said;
}

}  // namespace

void set_verbose(bool verbose) { verbose_enabled.store(verbose); }
bool verbose() { return verbose_enabled.load(); }

void debug(std::string_view message) { emit(spdlog::level::debug, message); }
void info(std::string_view message) { emit(spdlog::level::info, message); }
void warning(std::string_view message) { emit(spdlog::level::warn, message); }
void error(std::string_view message) { emit(spdlog::level::err, message); }

void warning_once(const std::string& message) {
    // Tested before the insert, or a silenced text would be recorded and never be said later.
    if (quiet_depth > 0) return;
    SaidWarnings& said = said_warnings();
    std::scoped_lock lock(said.mutex);
    if (said.messages.insert(message).second) warning(message);
}

// A count instead of a flag lets these objects nest: warnings return when the last one on the
// thread ends.
QuietWarnings::QuietWarnings() { ++quiet_depth; }
QuietWarnings::~QuietWarnings() { --quiet_depth; }

void detail::forget_said_warnings() {
    SaidWarnings& said = said_warnings();
    std::scoped_lock lock(said.mutex);
    said.messages.clear();
}

}  // namespace tavrin::log
