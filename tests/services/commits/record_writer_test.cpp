#include "tavrin/services/commits/record_writer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;

using test::read_file;
using test::TempDir;
using test::TempRepo;
using test::write_file;

std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact});
}

std::vector<std::string> log_lines(const fs::path& repo_root) {
    std::vector<std::string> lines;
    const std::string content = read_file(paths::log_jsonl(repo_root));
    for (std::size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(content.substr(start, end - start));
    return lines;
}

Map archived(const fs::path& repo_root, const std::string& name) {
    return yaml::load(read_file(archive_file(paths::attestations_dir(repo_root), name))).as_map();
}

TEST(InferTaskType, TheSubjectPrefixWinsOverTheBranch) {
    const std::optional<std::string> none;
    const struct {
        std::optional<std::string> subject, branch, task_type;
    } cases[] = {
        {"feat(auth): add login", none, "feature"},
        {"fix!: drop the old flag", none, "bug-fix"},
        {"feat(api)!: breaking", none, "feature"},
        {"  Docs: explain", none, "docs"},
        {"perf:faster", none, "chore"},
        {"feat (x): spaced scope", "fix/x", "bug-fix"},
        {"WIP: something", "hotfix/urgent", "bug-fix"},
        {"feat: subject wins", "chore/cleanup", "feature"},
        {"update things", "Feature/login", "feature"},
        {"update things", "team/fix/login", none},
        {"update things", "HEAD", none},
        {"update things", "fix", none},
        {none, none, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(infer_task_type(c.subject, c.branch), c.task_type)
            << c.subject.value_or("-") << " / " << c.branch.value_or("-");
}

TEST(RecordWriter, ArchivesTheRecordAndAppendsItsLine) {
    TempRepo repo;
    const std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
    const Map record{{"summary", "caf\u00e9"},
                     {"agent", "claude-code"},
                     {"timestamp", Value()},
                     {"telemetry", Map{}},
                     {"developer", Map{{"git_author_name", "Ann"}}},
                     {"agent_id", ""},
                     {"zeta", List{1, 2}}};
    log_attestation(RepositoryFiles(repo.path()), record, {.commit_override = "", .event = ""});

    const std::string yaml_text =
        read_file(archive_file(paths::attestations_dir(repo.path()), head));
    EXPECT_EQ(yaml_text.substr(0, 26), "summary: \"caf\\xE9\"\nagent: ");  // record order, escapes
    EXPECT_EQ(yaml::load(yaml_text), Value(record));
    EXPECT_EQ(log_lines(repo.path()),
              std::vector<std::string>{
                  "{\"commit\": \"" + head +
                  "\", \"branch\": \"main\", \"timestamp\": null, \"agent\": \"claude-code\", "
                  "\"summary\": \"caf\\u00e9\", \"synced\": false, "
                  "\"developer\": {\"git_author_name\": \"Ann\"}}"});
}

TEST(RecordWriter, ReplacesTheCommitsLineKeepingTheGivenBranch) {
    TempRepo repo;
    const RepositoryFiles files(repo.path());
    const std::string commit(40, 'a');
    // No line yet: a replacement appends.
    log_attestation(
        files, Map{{"agent", "x"}},
        {.commit_override = commit, .event = "commit_unattested", .replace_existing = true});
    mark_synced(files, List{Map{{"commit", commit}}});
    log_attestation(files, Map{{"agent", "y"}},
                    {.commit_override = commit, .replace_existing = true, .branch = "feat/x"});
    EXPECT_EQ(log_lines(repo.path()),
              std::vector<std::string>{"{\"commit\": \"" + commit +
                                       "\", \"branch\": \"feat/x\", \"timestamp\": \"\", "
                                       "\"agent\": \"y\", \"summary\": \"\", \"synced\": false}"});
    EXPECT_EQ(archived(repo.path(), commit), (Map{{"agent", "y"}}));
}

TEST(RecordWriter, ADetachedHeadRecordsHEADAsTheBranch) {
    TempRepo repo;
    repo.git({"checkout", "-q", "--detach"});
    log_attestation(RepositoryFiles(repo.path()), Map{});
    EXPECT_NE(log_lines(repo.path())[0].find("\"branch\": \"HEAD\""), std::string::npos);
}

TEST(RecordWriter, RecordsOfUnnamedCommitsNeverOverwriteEachOther) {
    TempDir not_a_repo;
    const RepositoryFiles files(not_a_repo.path());
    const fs::path dir = paths::attestations_dir(not_a_repo.path());
    process_ledger::append(not_a_repo.path(), "feat-x", "note", {});
    log_attestation(files, Map{{"n", 1}, {"process", Map{{"slug", "feat-x"}}}});
    log_attestation(files, Map{{"n", 2}});

    std::set<std::string> records, segments;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name.starts_with("unknown-")) << name;
        if (name.ends_with(".ledger.jsonl"))
            segments.insert(name.substr(0, name.size() - 13));
        else if (name.ends_with(".yaml"))
            records.insert(name.substr(0, name.size() - 5));
    }
    EXPECT_EQ(records.size(), 2u);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(records.contains(*segments.begin()));  // the segment lies beside its record
    for (const std::string& line : log_lines(not_a_repo.path()))
        EXPECT_TRUE(line.starts_with(R"({"commit": "unknown", "branch": "unknown")")) << line;
}

class LedgerSegment : public ::testing::Test {
  protected:
    void archive(const Map& record, const std::string& commit = std::string(40, 'c')) {
        archive_ledger_segment(RepositoryFiles(repo_.path()), record, commit, commit);
    }
    fs::path dir() const { return paths::attestations_dir(repo_.path()); }
    fs::path segment(const std::string& commit = std::string(40, 'c')) const {
        return paths::archived_ledger(repo_.path(), commit);
    }
    static Map with_specs(List slugs) {
        return Map{{"provenance", Map{{"tavrin_change_specs", std::move(slugs)}}}};
    }

    TempDir repo_;
};

TEST_F(LedgerSegment, ARecordThatClosesNoChangeTouchesNothing) {
    archive(Map{{"summary", "x"}});
    archive(Map{{"process", Map{{"slug", "../evil"}}}});
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(LedgerSegment, SealsMovesAndUnbindsTheClosedChangeOnly) {
    process_ledger::append(repo_.path(), "from-process", "note", {});
    process_ledger::append(repo_.path(), "first-spec", "note", {});
    process_ledger::append(repo_.path(), "second-spec", "note", {});
    process_ledger::detail::write_pointer(repo_.path(), "default", "from-process", std::nullopt);
    Map record = with_specs({"first-spec", "second-spec"});
    record.set("process", Map{{"slug", "from-process"}});
    archive(record);

    EXPECT_FALSE(fs::exists(paths::ledger_jsonl(repo_.path(), "from-process")));
    EXPECT_FALSE(
        fs::exists(sidecar_lock::sidecar_path(paths::ledger_jsonl(repo_.path(), "from-process"))));
    EXPECT_FALSE(fs::exists(paths::ledger_pointer(repo_.path(), "default")));
    const std::string moved = read_file(segment());
    EXPECT_NE(moved.find(R"("kind":"sealed","evidence":{"commit":")" + std::string(40, 'c')),
              std::string::npos);
    EXPECT_EQ(process_ledger::in_flight_slugs(repo_.path()),
              (std::vector<std::string>{"first-spec", "second-spec"}));

    // Without a usable process slug, the first change spec is the one closed.
    archive(with_specs({"first-spec", "second-spec"}), std::string(40, 'd'));
    EXPECT_TRUE(fs::exists(segment(std::string(40, 'd'))));
    EXPECT_EQ(process_ledger::in_flight_slugs(repo_.path()),
              std::vector<std::string>{"second-spec"});
}

TEST_F(LedgerSegment, AnAlreadySealedLedgerMovesUnchangedAndReplacesAnEarlierSegment) {
    process_ledger::mark_milestone(repo_.path(), "feat-x", "sealed",
                                   {.evidence = Map{{"commit", "x"}}});
    const std::string ledger = read_file(paths::ledger_jsonl(repo_.path(), "feat-x"));
    write_file(segment(), "earlier segment\n");
    archive(with_specs({"feat-x"}));
    EXPECT_EQ(read_file(segment()), ledger);
}

TEST_F(LedgerSegment, WithoutALiveLedgerOnlyTheLeftoversGo) {
    const fs::path ledger = paths::ledger_jsonl(repo_.path(), "feat-x");
    write_file(sidecar_lock::sidecar_path(ledger), "");
    process_ledger::detail::write_pointer(repo_.path(), "k", "feat-x", std::nullopt);
    archive(with_specs({"feat-x"}));
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_FALSE(fs::exists(segment()));
    EXPECT_FALSE(fs::exists(sidecar_lock::sidecar_path(ledger)));
    EXPECT_FALSE(fs::exists(paths::ledger_pointer(repo_.path(), "k")));
}

TEST_F(LedgerSegment, AFailureLeavesTheLedgerLiveAndUnsealed) {
    process_ledger::append(repo_.path(), "feat-x", "note", {});
    write_file(dir(), "a file where the archive directory belongs");
    testing::internal::CaptureStderr();
    archive(with_specs({"feat-x"}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "the change's ledger segment for this commit did not complete"),
              std::string::npos);
    EXPECT_FALSE(process_ledger::is_sealed(repo_.path(), "feat-x"));
    EXPECT_EQ(process_ledger::read(repo_.path(), "feat-x").size(), 1u);
}

TEST(CommitRecord, CarriesGitsFactsAndTheCallersAttribution) {
    TempRepo repo;
    repo.write("a.txt", "a");
    const std::string commit = repo.commit("feat(api): add the endpoint");
    const std::string date = repo.git({"show", "-s", "--format=%aI", commit}).substr(0, 25);
    Map telemetry{{"model", "claude-opus"}, {"tokens", Map{{"input", 5}}}};
    const BackfillResult result =
        write_commit_record(RepositoryFiles(repo.path()), *read_commit(repo.path(), commit),
                            {.source = "harness",
                             .agent_name = "claude-code",
                             .agent_provider = "anthropic",
                             .session_id = "s-1",
                             .telemetry = telemetry,
                             .developer = Map{{"git_author_name", "Here Now"}},
                             .event = "commit_unattested"});
    EXPECT_EQ(result, (BackfillResult{.commit = commit, .written = true, .tokens = true}));
    EXPECT_EQ(
        compact(archived(repo.path(), commit)),
        R"({"source":"harness","timestamp":")" + date +
            R"(","agent":"claude-code","agent_provider":"anthropic","agent_model":"claude-opus",)"
            R"("agent_session_id":"s-1","developer":{"git_author_name":"Here Now"},)"
            R"("task_type":"feature","task_type_source":"inferred",)"
            R"("summary":"feat(api): add the endpoint",)"
            R"("telemetry":{"model":"claude-opus","tokens":{"input":5},"session_id":"s-1"}})");
    EXPECT_NE(log_lines(repo.path())[0].find("\"event\": \"commit_unattested\""),
              std::string::npos);
}

TEST(CommitRecord, BackfillAndCatchUpShapes) {
    TempRepo repo;
    repo.write("a.txt", "a");
    const std::string commit = repo.commit("update things");
    const CommitDetails details = *read_commit(repo.path(), commit);
    write_commit_record(RepositoryFiles(repo.path()), details,
                        {.source = "backfill",
                         .agent_name = "codex-cli",
                         .telemetry = Map{{"tokens", Map{}}},
                         .task_type = "refactor"});
    Map record = archived(repo.path(), commit);
    EXPECT_EQ(compact(record["provenance"]), R"({"type":"ad-hoc","ref":"backfill"})");
    EXPECT_EQ(record["task_type_source"].as_string(), "declared");
    EXPECT_FALSE(record.contains("agent_provider"));

    const BackfillResult result = write_commit_record(
        RepositoryFiles(repo.path()), details,
        {.source = "catch_up", .agent_name = "unknown", .developer_from_commit = true});
    EXPECT_FALSE(result.tokens);
    record = archived(repo.path(), commit);
    EXPECT_EQ(compact(record["developer"]),
              R"({"git_author_name":"Test User","git_author_email":"test@example.com"})");
    EXPECT_FALSE(record.contains("task_type"));
    EXPECT_FALSE(record.contains("provenance"));

    // A commit whose facts are empty is still recorded.
    write_commit_record(
        RepositoryFiles(repo.path()), CommitDetails{.full = std::string(40, 'e')},
        {.source = "catch_up", .agent_name = "unknown", .developer_from_commit = true});
    EXPECT_EQ(compact(archived(repo.path(), std::string(40, 'e'))),
              R"({"source":"catch_up","timestamp":"","agent":"unknown","summary":""})");
}

}  // namespace
}  // namespace tavrin::commits
