// Read-only views over the repository's ledgers: which changes are sealed, which are still in
// flight, and the process section an attestation carries.

#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::process_ledger {
namespace {

constexpr std::string_view LEDGER_SUFFIX = ".jsonl";

bool has_kind(const Milestone& milestone, std::string_view kind) {
    const Value* value = milestone.find("kind");
    return value && value->is_string() && value->as_string() == kind;
}

// The entries of one of the tool's folders, reached from the root without following a link: a
// linked folder is named as left alone and lists nothing, as does a missing one or a file in its
// place. A folder that cannot be listed raises std::filesystem_error.
std::vector<repository_files::Entry> entries_of(const repository_files::RepositoryFiles& files,
                                                const fs::path& folder) {
    auto entries = files.list(folder);
    if (entries) return *entries ? std::move(**entries) : std::vector<repository_files::Entry>{};
    const std::error_code error = entries.error();
    if (repository_files::is_refused(error) || error == std::errc::not_a_directory) return {};
    throw fs::filesystem_error("Cannot list", folder, error);
}

void add_change_directories(const repository_files::RepositoryFiles& files, NameSet& names) {
    for (const repository_files::Entry& entry : entries_of(files, paths::changes_dir(files.root())))
        if (!entry.name.starts_with('.') && entry.type == fs::file_type::directory)
            names.insert(entry.name);
}

void add_ledger_files(const repository_files::RepositoryFiles& files, NameSet& names) {
    for (const repository_files::Entry& entry : entries_of(files, paths::ledger_dir(files.root())))
        if (entry.name.ends_with(LEDGER_SUFFIX))
            names.insert(entry.name.substr(0, entry.name.size() - LEDGER_SUFFIX.size()));
}

// The slug's records when its ledger can be read; a damaged ledger must not hide every other
// change, so it is left out of the listing.
std::optional<std::vector<LedgerRecord>> readable_records(const fs::path& repo_root,
                                                          const std::string& slug) {
    return best_effort::guarded(
        [&]() -> std::optional<std::vector<LedgerRecord>> { return read(repo_root, slug); },
        [&](const std::exception& error) -> std::optional<std::vector<LedgerRecord>> {
            log::debug("Ledger " + slug + " skipped while listing changes in flight\n" +
                       best_effort::error_details(error));
            return std::nullopt;
        });
}

// Whether a "sealed" milestone is among the records, without building every milestone.
bool holds_seal(const std::vector<LedgerRecord>& records) {
    for (const LedgerRecord& record : records) {
        const Value& data = record["data"];
        if (record["event"] == Value(MILESTONE_EVENT) && data.is_map() &&
            data["kind"] == Value(KIND_SEALED))
            return true;
    }
    return false;
}

// A copy of the milestone without its session and without null members.
Map listed_milestone(const Milestone& milestone) {
    Map listed;
    for (const auto& [key, value] : milestone)
        if (key != "session_id" && !value.is_null()) listed.set(key, value);
    return listed;
}

Map test_entry(const Milestone& milestone) {
    const Map evidence = evidence_of(milestone);
    const Value* evidence_cmd = evidence.find("cmd");
    const Value* evidence_exit = evidence.find("exit");
    return Map{
        {"cmd", evidence_cmd && evidence_cmd->truthy() ? *evidence_cmd : milestone["cmd"]},
        {"exit", evidence_exit ? *evidence_exit : milestone["exit"]},
        {"ts", milestone["ts"]},
    };
}

Map spec_entry(const Milestone& milestone) {
    Map spec{
        {"path", milestone["ref"]},
        {"hash", milestone["ref_hash"]},
        {"approved_at", milestone["ts"]},
    };
    const Map evidence = evidence_of(milestone);
    const Value* source = evidence.find("source");
    if (source && source->truthy()) spec.set("source", *source);
    return spec;
}

}  // namespace

bool is_sealed(const fs::path& repo_root, std::string_view slug) {
    return holds_seal(read(repo_root, slug));
}

void for_each_in_flight(const fs::path& repo_root, const InFlightVisitor& visit) {
    NameSet candidates;
    const repository_files::RepositoryFiles files(repo_root);
    add_change_directories(files, candidates);
    add_ledger_files(files, candidates);
    for (const std::string& name : candidates) {
        if (!is_valid_slug(name)) continue;
        const std::optional<std::vector<LedgerRecord>> records = readable_records(repo_root, name);
        if (records && !holds_seal(*records)) visit(name, *records);
    }
}

std::vector<std::string> in_flight_slugs(const fs::path& repo_root) {
    std::vector<std::string> slugs;
    for_each_in_flight(repo_root, [&](const std::string& slug, const std::vector<LedgerRecord>&) {
        slugs.push_back(slug);
    });
    return slugs;
}

std::optional<Map> derive_process_section(const fs::path& repo_root, std::string_view slug) {
    const std::vector<LedgerRecord> records = read(repo_root, slug);
    if (records.empty()) return std::nullopt;
    const ChainCheck chain = verify_chain(records);
    const std::vector<Milestone> all = milestones(records);

    List listed, tests;
    std::int64_t review_rounds = 0;
    std::optional<Map> spec;
    for (const Milestone& milestone : all) {
        listed.push_back(listed_milestone(milestone));
        if (has_kind(milestone, KIND_REVIEW_ROUND)) ++review_rounds;
        if (has_kind(milestone, KIND_TESTS_RUN) && is_credited(milestone))
            tests.push_back(test_entry(milestone));
        if (has_kind(milestone, KIND_SPEC_APPROVED)) spec = spec_entry(milestone);
    }

    Map section{
        {"tier", "milestone"},
        {"slug", Value(slug)},
        {"ledger", Map{{"records", static_cast<std::int64_t>(records.size())},
                       {"head", records.back()["hash"]},
                       {"chain_verified", chain.ok}}},
        {"milestones", std::move(listed)},
        {"review_rounds", review_rounds},
    };
    if (!tests.empty()) section.set("tests", std::move(tests));
    if (spec) section.set("spec", std::move(*spec));
    return section;
}

}  // namespace tavrin::process_ledger
