// Which change an invocation works on: pointer files binding an agent session (or the shared
// "default" key) to a change slug, and the ad-hoc slugs minted when nothing names one.

#include <algorithm>
#include <cstdlib>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/current_session.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::process_ledger {
namespace {

constexpr std::string_view POINTER_PREFIX = ".active-";
// Counted in code points, not bytes, so a key of non-ASCII letters can take more than 128 bytes.
constexpr std::size_t MAX_KEY_LENGTH = 128;

// A variable set to the empty string counts as unset, which lets session_identity move on to its
// next source.
std::optional<std::string> set_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Joins provider and session id with "-" and turns every code point other than a letter, a digit,
// "_" or "-" into "-", so the key can stand in a file name: provider "x" with session "a/b.c"
// gives "x-a-b-c".
std::string identity_key(const SessionIdentity& identity) {
    const std::string raw = identity.provider + "-" + identity.session_id;
    std::string key;
    std::size_t count = 0;
    // codepoint::next moves pos past the code point it decodes; the loop header itself only
    // advances the count that enforces the length limit.
    for (std::size_t pos = 0; pos < raw.size() && count < MAX_KEY_LENGTH; ++count) {
        const char32_t cp = codepoint::next(raw, pos);
        if (cp == U'_' || cp == U'-' || codepoint::is_alnum(cp))
            codepoint::append_utf8(key, cp);
        else
            key += '-';
    }
    return key;
}

// The pointer's slug when it is text; anything else names no change.
std::optional<std::string> pointer_slug(const std::optional<Map>& pointer) {
    if (!pointer) return std::nullopt;
    // The unchecked dereference rests on read_pointer, which returns a map only after finding a
    // non-empty string under "slug". A map from any other source needs that check first.
    return pointer->find("slug")->as_string();
}

// Never through a link, on the way to the ledger folder or in the pointer's place.
auto read_pointer_file(const repository_files::RepositoryFiles& files, const fs::path& path) {
    return document_file::read(files, path, document_file::Format::yaml,
                               bounded_file::CONFIG_MAX_BYTES);
}

// Age comes from the file's modification time, so writing a pointer again renews it.
// fs::last_write_time throws when the time cannot be read; read_pointer makes this call inside its
// guard for that reason.
bool expired(const fs::path& path) {
    const auto modified = time::from_file_time(fs::last_write_time(path));
    // Whole seconds of age: a pointer written exactly the lifetime ago is still valid.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(time::now() - modified);
    // The cast drops fractions: an age of the lifetime plus 0.9 seconds still counts as the
    // lifetime and passes.
    return age.count() > POINTER_TTL_SECONDS;
}

}  // namespace

// Gives an identity only when both an agent and a session are known. The agent argument goes
// before its variable, while the session id is taken from the loop variable, the argument, the
// general variable and the agent's own session, in that order.
std::optional<SessionIdentity> session_identity(const std::optional<std::string>& agent,
                                                const std::optional<std::string>& session_id) {
    const std::optional<std::string> raw_agent =
        text::given(agent) ? agent : set_env("TAVRIN_AGENT");
    // Read before the argument, so a loop's session id overrides the one the caller passes.
    std::optional<std::string> raw_session = set_env("TAVRIN_LOOP_SESSION_ID");
    if (!raw_session) raw_session = text::if_given(session_id);
    if (!raw_session) raw_session = set_env("TAVRIN_SESSION_ID");
    // This lookup needs an agent name to ask about, so it comes last and is skipped when no agent
    // is known.
    if (raw_agent && !raw_session)
        raw_session =
            current_session::native_session_id(adapter_registry::normalize_agent_name(*raw_agent));
    if (!raw_agent || !raw_session) return std::nullopt;
    return SessionIdentity{adapter_registry::normalize_agent_name(*raw_agent), *raw_session};
}

std::string resolve_pointer_key(const std::optional<std::string>& session_id,
                                const std::optional<std::string>& agent) {
    const auto identity = session_identity(agent, session_id);
    return identity ? identity_key(*identity) : std::string(DEFAULT_POINTER_KEY);
}

namespace detail {

std::optional<Map> read_pointer(const fs::path& repo_root, std::string_view key) {
    const fs::path path = paths::ledger_pointer(repo_root, key);
    // symlink_status looks at the link itself, so a dangling link still counts as present and goes
    // on to the refusal check below.
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    const repository_files::RepositoryFiles files(repo_root);
    return best_effort::guarded(
        [&]() -> std::optional<Map> {
            // The refusal test must stay first: expired would follow a link to read the target's
            // time. Either way the pointer names no change, whether or not its removal succeeds.
            if (files.refusal(path) || expired(path)) {
                (void)files.remove(path);
                return std::nullopt;
            }
            auto parsed = read_pointer_file(files, path);
            if (!parsed || !parsed->is_map()) return std::nullopt;
            const Value* slug = parsed->get("slug");
            // pointer_slug relies on this check when it reads the slug without testing it again.
            if (!slug || !slug->is_string() || slug->as_string().empty()) return std::nullopt;
            return std::move(parsed->as_map());
        },
        [&](const std::exception& error) -> std::optional<Map> {
            // An unreadable pointer names no change: the record goes on without it.
            best_effort::report("the ledger pointer " + path.filename().string(), error,
                                {.audible = false});
            return std::nullopt;
        });
}

// Records a null session_id when none is given. created_at plays no part in expiry, which goes by
// the file's own modification time.
void write_pointer(const fs::path& repo_root, std::string_view key, std::string_view slug,
                   const std::optional<std::string>& session_id) {
    const Map pointer{
        {"slug", Value(slug)},
        {"session_id", session_id ? Value(*session_id) : Value()},
        {"created_at", utc_now()},
    };
    const repository_files::RepositoryFiles files(repo_root);
    const fs::path path = paths::ledger_pointer(repo_root, key);
    files.require_folder(path.parent_path());
    files.write_or_throw(path, yaml::dump(pointer), {}, "cannot write the session pointer");
}

// Takes the lowest free number for the current UTC day: if "-1" is in flight and "-2" has a ledger
// file, the result ends in "-3".
std::string mint_adhoc_slug(const fs::path& repo_root) {
    const std::string date = time::format_utc(time::now(), "%Y%m%d");
    const std::vector<std::string> taken = in_flight_slugs(repo_root);
    for (std::int64_t n = 1;; ++n) {
        std::string candidate = "adhoc-" + date + "-" + std::to_string(n);
        // Both tests are needed: in_flight_slugs leaves out sealed changes and ledgers it cannot
        // read, whose files still hold the name, while it also draws on change folders.
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end() &&
            !fs::exists(paths::ledger_jsonl(repo_root, candidate)))
            return candidate;
    }
}

}  // namespace detail

// Goes through the whole ledger folder, because several sessions and the default key can point at
// the same slug. A folder that is missing or cannot be listed ends the call quietly.
void clear_pointers_for_slug(const fs::path& repo_root, std::string_view slug) {
    const repository_files::RepositoryFiles files(repo_root);
    const fs::path ledgers = paths::ledger_dir(repo_root);
    const auto entries = files.list(ledgers);
    if (!entries || !*entries) return;
    for (const repository_files::Entry& entry : **entries) {
        if (!entry.name.starts_with(POINTER_PREFIX)) continue;
        const fs::path pointer = ledgers / entry.name;
        // One pointer that cannot be read or removed must not keep the others; a pointer left
        // behind expires on its own, so it is logged at DEBUG only.
        best_effort::run("the removal of ledger pointer " + entry.name,
                         [&] {
                             const auto parsed = read_pointer_file(files, pointer);
                             const Value* named =
                                 parsed && parsed->is_map() ? parsed->get("slug") : nullptr;
                             // Only an exact match is removed; pointers to other slugs, expired
                             // ones included, are left for read_pointer to deal with.
                             if (named && named->is_string() && named->as_string() == slug)
                                 (void)files.remove(pointer);
                         },
                         {.audible = false});
    }
}

// Tries the most specific source first: the explicit slug, the session's pointer, the default
// pointer, the sole change in flight, and last a minted slug if the caller allows one.
std::optional<std::string> resolve_slug(const fs::path& repo_root, const SlugQuery& query,
                                        bool allow_mint) {
    if (text::given(query.explicit_slug)) return query.explicit_slug;
    const std::string key = resolve_pointer_key(query.session_id, query.agent);
    if (auto slug = pointer_slug(detail::read_pointer(repo_root, key))) return slug;
    // Without an identity the key is already the default one, and its pointer has just been read.
    if (key != DEFAULT_POINTER_KEY)
        if (auto slug = pointer_slug(detail::read_pointer(repo_root, DEFAULT_POINTER_KEY)))
            return slug;
    const std::vector<std::string> in_flight = in_flight_slugs(repo_root);
    // A single change is unambiguous; with none, or with two or more, nothing is guessed.
    if (in_flight.size() == 1) return in_flight.front();
    if (!allow_mint) return std::nullopt;
    std::string slug = detail::mint_adhoc_slug(repo_root);
    // Stored under the resolved key, so a later call with the same identity finds this slug
    // through its pointer instead of minting another.
    detail::write_pointer(repo_root, key, slug, query.session_id);
    return slug;
}

// Stricter than resolve_slug: it ignores the default pointer and the changes in flight and never
// mints, so a slug found here is either explicit or bound to this very session.
std::optional<std::string> resolve_session_slug(const fs::path& repo_root, const SlugQuery& query) {
    if (text::given(query.explicit_slug)) return query.explicit_slug;
    const auto identity = session_identity(query.agent, query.session_id);
    if (!identity) return std::nullopt;
    return pointer_slug(detail::read_pointer(repo_root, identity_key(*identity)));
}

// Mints without looking at a pointer the session may already have; callers that want to keep an
// existing binding must ask resolve_session_slug first.
std::optional<std::string> bind_session_slug(const fs::path& repo_root,
                                             const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& agent) {
    const auto identity = session_identity(agent, session_id);
    if (!identity) return std::nullopt;
    std::string slug = detail::mint_adhoc_slug(repo_root);
    // Records the id the identity resolved to, which may come from the environment rather than the
    // argument.
    detail::write_pointer(repo_root, identity_key(*identity), slug, identity->session_id);
    return slug;
}

}  // namespace tavrin::process_ledger
