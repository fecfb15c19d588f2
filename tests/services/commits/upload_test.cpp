/*
 * Drives upload_attestations against a fake service and checks both ends of the exchange: the
 * requests that service recorded and what the log on disk holds afterwards. A test writes log
 * lines, archive files and sometimes a canned reply first, then calls run(), which loads the
 * configuration again and uploads whatever is still pending. State lives in the temporary
 * repository and the fake service, so a second run() in the same test sees what the first one
 * marked. One fixture works on a plain directory and the other on a real git repository, where
 * held commits and tracked files matter. The last tests need no service and measure how entries
 * are cut into batches.
 */
#include "tavrin/services/commits/upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;

using test::FakeService;
using test::RecordedRequest;
using test::Reply;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::write_file;

constexpr const char* KEY = "key-1";
// The 12 is the project id that run() passes by default. uploads() filters on this path, so a
// request sent for another project would show up as a missing upload.
const std::string ATTESTATIONS = "/api/agent/projects/12/attestations";

// Pads with 'a' on the left to 40 characters, the length of a full SHA-1 id: 7 gives 39 letters
// and "7", 250 gives 37 letters and "250". Different numbers give different ids, and the result is
// made of hex digits as long as n is not negative.
std::string commit_id(int n) {
    std::string hex = std::to_string(n);
    return std::string(40 - hex.size(), 'a') + hex;
}

// The false in "synced" is what makes the line pending. The commit is taken as given, so a test
// can pass text that is no commit id, such as "unknown".
Map pending_line(const std::string& commit) {
    return Map{{"commit", commit},       {"branch", "main"},  {"timestamp", "2024-05-01T10:00:00Z"},
               {"agent", "claude-code"}, {"summary", "work"}, {"synced", false}};
}

// A configured repository directory with its log, and the service the upload talks to.
class Upload : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(root()); }
    // Members are built before this body runs, so root() is already usable. Without the
    // configuration file an upload returns early as already synced and the tests would have no
    // request to look at.
    Upload() { write_file(paths::config_yaml(root()), "project_id: 12\n"); }

    const fs::path& root() const { return repo_.path(); }
    fs::path log_path() const { return paths::log_jsonl(root()); }
    fs::path archive() const { return paths::attestations_dir(root()); }
    // Entries are appended, so a test can call this again after an upload to add new pending work
    // behind the lines already marked.
    void log(const std::vector<Map>& entries) const {
        fs::create_directories(log_path().parent_path());
        append_log_entries(files(), entries);
    }
    // The commits are numbered from 0 in log order, which lets a test name a batch boundary by
    // number: with batches of 100, commit_id(99) closes the first and commit_id(100) opens the
    // second.
    void log_commits(int count) const {
        std::vector<Map> entries;
        for (int n = 0; n < count; ++n) entries.push_back(pending_line(commit_id(n)));
        log(entries);
    }
    // The defaults describe a working setup, and the 12 has to agree with the path in
    // ATTESTATIONS. The configuration is read from disk on each call, so a repeated run() starts
    // from the files as they then are.
    UploadResult run(std::string_view key = KEY, const Value& project = 12) const {
        return upload_attestations({std::string(key), service_.url()}, files(),
                                   local_config::load_local_config(root()), archive(), project);
    }
    // Keeps the order in which the service lists its requests, so the index of a request is the
    // index of its batch.
    std::vector<RecordedRequest> uploads() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : service_.requests())
            if (request.path == ATTESTATIONS) found.push_back(request);
        return found;
    }
    // The records of one request, as the service received them.
    static List records(const RecordedRequest& request) {
        return request.json()["attestations"].as_list();
    }
    // Lines whose commit is unusable are not in this count: the first test expects 0 here while
    // its line of commit "unknown" is still being skipped by the next upload.
    std::size_t still_pending() const { return read_attestation_log(files()).size(); }

    // The service is declared last and so destroyed first, while the directories that a reply
    // handler may read still exist.
    TempHome home_;
    TempDir repo_;
    FakeService service_;
};

TEST_F(Upload, EveryPendingRecordGoesUpWithItsArchiveAndIsMarkedSynced) {
    const std::string commit = commit_id(1);
    log({pending_line(commit), pending_line("unknown")});
    // Dates and date-times go up as the text a JSON writer of the loaded YAML gives them.
    write_file(archive() / (commit + ".yaml"),
               "summary: work\nwhen: 2024-05-01T10:00:00Z\nday: 2024-05-02\n"
               "local: 2024-05-01 10:00:00.250000+02:00\nnaive: 2024-05-01 10:00:00\n"
               "1: one\ntrue: yes\n---\nsecond: document\n");
    // Of these four lines one is empty and one holds just spaces. Both are passed over without
    // spoiling the ledger, which arrives as two records.
    write_file(archive() / (commit + ".ledger.jsonl"), "{\"seq\": 1}\n\n   \n{\"seq\": 2}\n");

    const UploadResult result = run();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.uploaded, 1);
    EXPECT_EQ(result.skipped_invalid, 1);  // the line of commit "unknown" is never sent
    EXPECT_FALSE(result.already_synced);

    ASSERT_EQ(uploads().size(), 1u);
    const RecordedRequest request = uploads().front();
    EXPECT_EQ(request.header("x-api-key"), KEY);
    const List sent = records(request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["commit"].as_string(), commit);
    // Comparing the dumped text checks member order as well as values. The Z of the first time
    // becomes +00:00, a quarter second is written as 250000, and a time without an offset gets
    // none. The keys 1 and true turn into the strings "1" and "true", the value yes into a
    // boolean, and the second YAML document is left out.
    EXPECT_EQ(json::dump(sent[0]["attestation"]),
              "{\"summary\": \"work\", \"when\": \"2024-05-01 10:00:00+00:00\", "
              "\"day\": \"2024-05-02\", \"local\": \"2024-05-01 10:00:00.250000+02:00\", "
              "\"naive\": \"2024-05-01 10:00:00\", \"1\": \"one\", \"true\": true}");
    EXPECT_EQ(json::dump(sent[0]["ledger"]), "[{\"seq\": 1}, {\"seq\": 2}]");

    EXPECT_EQ(still_pending(), 0u);
    EXPECT_TRUE((*logged_entry(files(), commit))["synced"].as_bool());
    // A second upload finds nothing to send.
    const UploadResult again = run();
    // Having nothing to send is a success, told apart by already_synced. The unusable line is
    // counted again because it was not marked, and the request count below stays at 1.
    EXPECT_TRUE(again.ok && again.already_synced);
    EXPECT_EQ(again.skipped_invalid, 1);
    EXPECT_EQ(uploads().size(), 1u);
}

// Sets the order of sources for a record. An attestation held by the line itself, raw or parsed,
// comes before the archived YAML file, while the archived ledger is looked up separately and can
// still be attached.
TEST_F(Upload, WhatALineAlreadyCarriesIsSentAsItIs) {
    const std::string raw = commit_id(1), carried = commit_id(2), corrupt = commit_id(3),
                      empty = commit_id(4), bad_ledger = commit_id(5);
    Map with_raw = pending_line(raw);
    with_raw.set("raw_attestation", "summary: raw\n");
    Map with_attestation = pending_line(carried);
    with_attestation.set("attestation", Map{{"summary", "carried"}});
    // This order decides the indexes used below. The corrupt record drops out, so raw and carried
    // are sent as 0 and 1, empty moves up to 2 and bad_ledger to 3.
    log({with_raw, with_attestation, pending_line(corrupt), pending_line(empty),
         pending_line(bad_ledger)});
    write_file(archive() / (raw + ".yaml"), "summary: [unclosed\n");  // never read
    write_file(archive() / (carried + ".yaml"), "summary: from the archive\n");
    // Shows that the two archive files are independent: this ledger is sent even though the
    // attestation beside it comes from the log line and not from the YAML file.
    write_file(archive() / (carried + ".ledger.jsonl"), "{\"seq\": 1}\n");
    write_file(archive() / (corrupt + ".yaml"), "summary: [unclosed\n");
    // An empty archive is not a corrupt one. It loads as nothing and is sent as an empty object,
    // so the record still goes up.
    write_file(archive() / (empty + ".yaml"), "");
    // One line that is not JSON costs the whole ledger, including the valid first line, but not
    // the record. Sending part of a ledger would make it look complete.
    write_file(archive() / (bad_ledger + ".ledger.jsonl"), "{\"seq\": 1}\nnot json\n");

    testing::internal::CaptureStderr();
    const UploadResult result = run();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.uploaded, 4);
    // The corrupt record is counted with the invalid ones although its log line is well formed, so
    // uploaded and skipped_invalid together account for the five lines.
    EXPECT_EQ(result.skipped_invalid, 1);
    EXPECT_NE(warnings.find("Corrupt attestation file " +
                            (archive() / (corrupt + ".yaml")).string() + ": "),
              std::string::npos)
        << warnings;
    // The archive of raw is as broken as the corrupt one, so reading it would have put its path
    // into a warning. Silence about this id is the evidence that it was not opened.
    EXPECT_EQ(warnings.find(raw), std::string::npos) << warnings;

    const List sent = records(uploads().at(0));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["raw_attestation"].as_string(), "summary: raw\n");
    EXPECT_FALSE(sent[0].as_map().contains("attestation"));
    EXPECT_EQ(sent[1]["attestation"]["summary"].as_string(), "carried");
    EXPECT_EQ(json::dump(sent[1]["ledger"]), "[{\"seq\": 1}]");
    EXPECT_EQ(sent[2]["commit"].as_string(), empty);
    EXPECT_EQ(json::dump(sent[2]["attestation"]), "{}");
    EXPECT_EQ(sent[3]["commit"].as_string(), bad_ledger);
    EXPECT_FALSE(sent[3].as_map().contains("ledger"));
    // The record with the corrupt archive stays pending for a later upload.
    EXPECT_FALSE((*logged_entry(files(), corrupt))["synced"].as_bool());
}

// Pins the order where it changes the answer: with neither project id nor log, the missing id is
// reported, not "already synced". The cases also hold that such an early answer needs no archive
// and no request.
TEST_F(Upload, ChecksComeInTheirOrderAndNeedNoRequest) {
    struct Case {
        const char* name;
        const char* config;  // none: no configuration file
        bool plain_file;     // the oldest layout: .tavrin itself is the JSON configuration
        bool with_log;
        std::string_view key;
        // Null, an empty string and the number 0 are all treated as no project id. The text "12"
        // is accepted, since that case gets as far as the complaint about the key.
        Value project;
        UploadResult expected;
    };
    // The other members keep their defaults, and the comparisons below hold the result to those
    // defaults for ok and error too.
    const UploadResult already{.already_synced = true};
    const Case cases[] = {
        {"no configuration", nullptr, false, true, KEY, 12, already},
        {"empty configuration", "{}\n", false, true, KEY, 12, already},
        {"no project id, no log",
         "a: 1\n",
         false,
         false,
         KEY,
         Value(),
         {.ok = false, .error = "no project id to address the upload to"}},
        {"oldest layout, no project id",
         "{\"a\": 1}",
         true,
         false,
         KEY,
         "",
         {.ok = false, .error = "no project id to address the upload to"}},
        {"project id 0",
         "a: 1\n",
         false,
         true,
         KEY,
         0,
         {.ok = false, .error = "no project id to address the upload to"}},
        {"no log", "a: 1\n", false, false, KEY, 12, already},
        {"no key",
         "a: 1\n",
         false,
         true,
         "",
         "12",
         {.ok = false, .error = "No API key configured"}},
    };
    for (const Case& c : cases) {
        // Each case gets a directory of its own because the fixture's constructor has already
        // written a configuration into repo_, which would defeat the cases that need none.
        TempDir repo;
        // A null config writes nothing at all. In the oldest layout the path that is otherwise a
        // folder becomes a regular file, so nothing can be stored beneath it, which is why that
        // case has no log and gets no archive below.
        if (c.config)
            write_file(
                c.plain_file ? paths::legacy_dir(repo.path()) : paths::config_yaml(repo.path()),
                c.config);
        // The folder is made explicitly because the case without a configuration has written
        // nothing into its repository up to here.
        if (c.with_log) {
            fs::create_directories(paths::platform_dir(repo.path()));
            append_log_entry(repository_files::RepositoryFiles(repo.path()),
                             pending_line(commit_id(1)));
        }
        // An archive that would warn if it were read.
        if (!c.plain_file)
            write_file(paths::attestations_dir(repo.path()) / (commit_id(1) + ".yaml"), "[bad\n");
        // The capture covers a single call, so a warning is attributed to the case that caused it.
        // The archive written above is invalid YAML and would be heard of if it were opened too
        // early.
        testing::internal::CaptureStderr();
        // Calls the upload directly because run() is bound to the fixture's own repository.
        const UploadResult result =
            upload_attestations({std::string(c.key), service_.url()}, RepositoryFiles(repo.path()),
                                local_config::load_local_config(repo.path()),
                                paths::attestations_dir(repo.path()), c.project);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(result.ok, c.expected.ok) << c.name;
        EXPECT_EQ(result.already_synced, c.expected.already_synced) << c.name;
        EXPECT_EQ(result.error, c.expected.error) << c.name;
    }
    // Asked once after the loop, this covers all the cases, and it looks at requests to any path,
    // not just the attestation one.
    EXPECT_TRUE(service_.requests().empty());
}

// Marking after each answer, and not once at the end, is what keeps an interrupted upload from
// sending accepted records again.
TEST_F(Upload, BatchesGoOutInLogOrderEachMarkedBeforeTheNext) {
    log_commits(250);
    std::vector<std::size_t> pending_when_sent;
    // The handler runs while the upload waits for its answer, so it sees the log as it stands
    // between batches. Reading the log here also shows that the waiting upload does not block
    // readers.
    service_.on("POST", ATTESTATIONS, [&](const RecordedRequest& request) {
        pending_when_sent.push_back(still_pending());
        return Reply::json(Map{{"inserted", static_cast<std::int64_t>(records(request).size())}});
    });
    const UploadResult result = run();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.uploaded, 250);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(records(sent[0]).size(), 100u);
    EXPECT_EQ(records(sent[1]).size(), 100u);
    EXPECT_EQ(records(sent[2]).size(), 50u);
    EXPECT_EQ(records(sent[0]).front()["commit"].as_string(), commit_id(0));
    EXPECT_EQ(records(sent[2]).back()["commit"].as_string(), commit_id(249));
    // Traces the marking: 250 are pending when the first batch arrives, 150 once its 100 are
    // marked, and 50 when the last batch comes in. Marking at the end would give 250 three times.
    EXPECT_EQ(pending_when_sent, (std::vector<std::size_t>{250, 150, 50}));
    EXPECT_EQ(still_pending(), 0u);
}

TEST_F(Upload, ARefusedBatchStopsTheUploadAndStaysPendingWithEveryLaterOne) {
    log_commits(250);
    int calls = 0;
    service_.on("POST", ATTESTATIONS, [&](const RecordedRequest& request) {
        // The counter is not reset, so the refusal happens once. The later run() makes calls 3 and
        // 4, and both are accepted.
        if (++calls == 2) return Reply::json(Map{{"error", "boom"}}, 500);
        return Reply::json(Map{{"inserted", static_cast<std::int64_t>(records(request).size())}});
    });
    const UploadResult result = run();
    EXPECT_FALSE(result.ok);
    // A failed upload still reports what was accepted before the failure, here the first batch of
    // 100.
    EXPECT_EQ(result.uploaded, 100);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());
    EXPECT_EQ(uploads().size(), 2u);  // the third batch was never sent
    EXPECT_EQ(still_pending(), 150u);
    // The two commits on either side of the batch boundary show that marking stops exactly there:
    // 99 is the last of the accepted batch, 100 the first of the refused one.
    EXPECT_TRUE((*logged_entry(files(), commit_id(99)))["synced"].as_bool());
    EXPECT_FALSE((*logged_entry(files(), commit_id(100)))["synced"].as_bool());

    // The next upload sends exactly what was left.
    service_.clear_requests();
    // The 150 records left make two batches, of 100 and 50. The recorded requests were cleared
    // before, so uploads() counts those two alone.
    EXPECT_TRUE(run().ok);
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_EQ(records(uploads().front()).front()["commit"].as_string(), commit_id(100));
}

TEST_F(Upload, ClientFailuresComeBackAsTheClientWordsThem) {
    log_commits(1);
    const struct {
        Reply reply;
        // A prefix, because the rest of the text depends on the parser or the system. The empty
        // prefix of the last case matches any text, so there just the presence of an error is
        // checked.
        std::string error_start;
    } cases[] = {
        {Reply::text(200, "not json"), "Invalid JSON response uploading attestations: "},
        {Reply::dropped(), "Network error uploading attestations: "},
        {Reply::json(Map{{"error", "forbidden"}}, 403), ""},
    };
    for (const auto& c : cases) {
        // Registering the route again replaces the reply of the previous case. The single record
        // survives each failure, so all cases start from the same log.
        service_.on("POST", ATTESTATIONS, c.reply);
        const UploadResult result = run();
        EXPECT_FALSE(result.ok);
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->starts_with(c.error_start)) << *result.error;
        EXPECT_EQ(still_pending(), 1u);
    }
}

// Only a clear answer marks a batch synced: anything else leaves every record pending.
TEST_F(Upload, AnAnswerOfAnUnexpectedShapeIsAFailedBatch) {
    // Two records are logged so that the text "2" is the right number in the wrong type. It must
    // be refused all the same.
    log_commits(2);
    const struct {
        Reply reply;
        // The end of the expected message, with Python's type names such as str and NoneType. A
        // boolean is refused as well, although Python would count it as an integer, and an
        // explicit null is not the same as leaving "inserted" out.
        const char* what;
    } cases[] = {
        {Reply::json(List{}), "a list where a JSON object was expected"},
        {Reply::json("stored"), "a str where a JSON object was expected"},
        {Reply::json(Map{{"inserted", "2"}}), "\"inserted\" is a str, not an integer"},
        {Reply::json(Map{{"inserted", 1.5}}), "\"inserted\" is a float, not an integer"},
        {Reply::json(Map{{"inserted", true}}), "\"inserted\" is a bool, not an integer"},
        {Reply::json(Map{{"inserted", nullptr}}), "\"inserted\" is a NoneType, not an integer"},
    };
    for (const auto& c : cases) {
        service_.on("POST", ATTESTATIONS, c.reply);
        const UploadResult result = run();
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.code, "bad_response") << c.what;
        EXPECT_EQ(result.uploaded, 0) << c.what;
        // Compares the complete message, so the fixed opening and the part from the table both
        // have to match.
        EXPECT_EQ(result.error, std::string("The service answered something unexpected uploading "
                                            "attestations: ") +
                                    c.what);
        EXPECT_EQ(still_pending(), 2u) << c.what;
    }
}

// The body holds each log line's members as they stand in the file, nothing added: no null
// "event" or "uploaded" for lines that lack them, the shell fallback's compact lines included.
TEST_F(Upload, EachRecordSentIsItsLogLineExactly) {
    // The first line is written with spaces and has an archive, the second is compact and has
    // none. Between them they show that an attestation is the one member an upload adds, and that
    // it adds it only where there is one.
    const std::string attested = commit_id(1), fallback = commit_id(2);
    const std::string lines[] = {
        "{\"commit\": \"" + attested +
            "\", \"branch\": \"main\", \"timestamp\": \"2024-05-01T10:00:00Z\", "
            "\"agent\": \"claude-code\", \"summary\": \"work\", \"synced\": false}",
        "{\"event\":\"commit_unattested\",\"commit\":\"" + fallback +
            "\",\"branch\":\"main\",\"timestamp\":\"2024-05-01T10:00:00Z\",\"synced\":false}",
    };
    // Written as raw text and not through log(), so that the file holds these very lines and not
    // what the log writer would make of them.
    write_file(log_path(), lines[0] + "\n" + lines[1] + "\n");
    write_file(archive() / (attested + ".yaml"), "summary: work\n");

    ASSERT_TRUE(run().ok);
    const List sent = records(uploads().at(0));
    ASSERT_EQ(sent.size(), 2u);
    // The expected record is the parsed line with the attestation set last. Both sides are dumped,
    // so a member in another place would fail as surely as a missing one.
    Map expected = json::parse(lines[0]).as_map();
    expected.set("attestation", Map{{"summary", "work"}});
    EXPECT_EQ(json::dump(sent[0]), json::dump(Value(expected)));
    EXPECT_EQ(json::dump(sent[1]), json::dump(json::parse(lines[1])));
}

// One line that is not UTF-8 neither stops the upload nor goes up; it stays in the log.
TEST_F(Upload, ALineThatIsNotUtf8StaysBehindAndTheOthersGoUp) {
    const std::string good = commit_id(1);
    // The byte 0xff cannot occur in UTF-8, while the JSON around it is well formed, so the
    // encoding alone is what keeps this line back.
    const std::string bad =
        "{\"commit\":\"" + commit_id(2) + "\",\"branch\":\"\xff\",\"synced\":false}";
    write_file(log_path(), json::dump(Value(pending_line(good))) + "\n" + bad + "\n");
    testing::internal::CaptureStderr();
    const UploadResult result = run();
    // Called to end the capture. The text is dropped because this test makes no statement about
    // what is printed.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.uploaded, 1);
    const List sent = records(uploads().at(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["commit"].as_string(), good);
    // Marking the good line changes the same file, so this checks that the unreadable line comes
    // through byte for byte, line feed included.
    EXPECT_NE(test::read_file(log_path()).find(bad + "\n"), std::string::npos);
}

// Two facts that are easy to mix up: uploaded repeats the number the service gives, while marking
// depends on the batch being accepted. A service that stored nothing new, say because it had the
// records already, must not be sent them for ever.
TEST_F(Upload, TheInsertedCountIsTheServicesWordButEveryAcceptedBatchIsSynced) {
    log_commits(3);
    service_.on("POST", ATTESTATIONS, Reply::json(Map{{"inserted", 0}}));
    EXPECT_EQ(run().uploaded, 0);
    EXPECT_EQ(still_pending(), 0u);

    // Commit 7 is not among the three logged above, so this is a fresh record. The answer then has
    // no "inserted" at all, and the count falls back to the size of the batch, 1.
    log({pending_line(commit_id(7))});
    service_.on("POST", ATTESTATIONS, Reply::json(Map{{"stored", true}}));
    EXPECT_EQ(run().uploaded, 1);
}

TEST_F(Upload, TheSessionHeaderNamesTheRunningAgentsSessionElseTheEnvironments) {
    struct Case {
        const char* name;
        std::optional<std::string> adapter_session;
        bool adapter_fails;
        std::optional<std::string> environment;
        // No value means the header must be absent, not present and empty. A variable set to the
        // empty string counts as unset for this purpose.
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {"adapter wins", "s-adapter", false, "s-env", "s-adapter"},
        {"adapter knows none", std::nullopt, false, "s-env", "s-env"},
        {"adapter fails", std::nullopt, true, "s-env", "s-env"},
        {"empty variable", std::nullopt, false, "", std::nullopt},
        {"nothing", std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto agent = std::make_unique<test::ScriptedAdapter>("claude-code");
        agent->detects = true;
        agent->session = c.adapter_session;
        agent->session_error = c.adapter_fails;
        std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
        adapters.push_back(std::move(agent));
        // The registry takes the adapters over and lasts for one pass of the loop, so each case
        // sees its own scripted agent and no other.
        adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
        ScopedEnv variable("AGENT_SESSION_ID", c.environment);
        service_.clear_requests();
        // The same commit is logged again in each pass. The earlier line was marked by the
        // previous upload, so a new pending one is needed to cause a request.
        log_commits(1);
        run();
        // Has to be an assertion that stops the test, since front() on an empty vector is
        // undefined.
        ASSERT_EQ(uploads().size(), 1u) << c.name;
        EXPECT_EQ(uploads().front().header("X-Agent-Session-Id"), c.header) << c.name;
    }
}

TEST_F(Upload, ALineAppendedWhileTheUploadRunsStaysPending) {
    log_commits(1);
    const std::string late = commit_id(9);
    // The line is appended after the batch was read and before it is marked, the moment at which
    // marking by position or rewriting an old copy of the log would lose or mark it. It also shows
    // that appending is possible while an upload waits.
    service_.on("POST", ATTESTATIONS, [&](const RecordedRequest&) {
        append_log_entry(files(), pending_line(late));
        return Reply::json(Map{{"inserted", 1}});
    });
    EXPECT_TRUE(run().ok);
    const AttestationLog after = read_attestation_log(files());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.pending.front()["commit"].as_string(), late);
}

// Two syncs uploading at once (a commit's hook beside a sync by hand) send each record once: the
// second waits for the first, then finds what it marked.
TEST_F(Upload, TwoUploadsAtOnceSendEachRecordOnce) {
    log_commits(3);
    // The delay of 300 ms keeps the first upload waiting for its answer while the other one
    // starts, so that the two really overlap.
    service_.on("POST", ATTESTATIONS,
                Reply::json(Map{{"inserted", 3}}).after(std::chrono::milliseconds(300)));
    UploadResult first;
    UploadResult second;
    // The thread writes second through a reference, so it is read only after join(). Which of the
    // two uploads goes first is not determined, hence the check on the sum: one reports 3, the
    // other 0.
    std::thread beside([&] { second = run(); });
    first = run();
    beside.join();
    EXPECT_TRUE(first.ok) << first.error.value_or("");
    EXPECT_TRUE(second.ok) << second.error.value_or("");
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(records(uploads().front()).size(), 3u);
    EXPECT_EQ(first.uploaded + second.uploaded, 3);
    EXPECT_EQ(still_pending(), 0u);
}

// ---- What came with the repository ---------------------------------------------------------

// A real repository whose history holds one commit of the user's; what the tests commit with
// `git add -f` is what a cloned repository would carry.
class UploadInAClone : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(root()); }
    // The configuration is written after the commit and so stays untracked, like the log and
    // archive until a test commits them.
    UploadInAClone() {
        held_ = repo_.commit("work");
        write_file(paths::config_yaml(repo_.path()), "project_id: 12\n");
    }
    const fs::path& root() const { return repo_.path(); }
    fs::path log_path() const { return paths::log_jsonl(root()); }
    fs::path archive() const { return paths::attestations_dir(root()); }
    // The path is made relative to the repository root for git. The -f adds files that ignore
    // rules would hold back, and a folder can be passed to commit everything below it.
    void commit_as_carried(const fs::path& file) const {
        repo_.git({"add", "-f", file.lexically_relative(root()).string()});
        repo_.git({"commit", "-q", "-m", "carried"});
    }
    UploadResult run() const {
        return upload_attestations({KEY, service_.url()}, files(),
                                   local_config::load_local_config(root()), archive(), 12);
    }
    // Joins the records of all attestation requests into one list, so a test can ask what left the
    // machine without caring about batches. An empty list also covers the case of no request.
    List sent() const {
        List records;
        for (const auto& request : service_.requests()) {
            if (request.path != ATTESTATIONS) continue;
            // Kept in a named value so that the list walked below outlives the head of the loop.
            const Value body = request.json();
            for (const Value& record : body["attestations"].as_list()) records.push_back(record);
        }
        return records;
    }

    TempHome home_;
    test::TempRepo repo_;
    std::string held_;
    FakeService service_;
};

// Records of commits this repository does not hold (planted, or of a history rewritten away)
// stay behind; the record of a commit it holds goes up.
TEST_F(UploadInAClone, RecordsOfCommitsTheRepositoryDoesNotHoldAreNeverSent) {
    // The first id has a valid shape, so only a look into the repository can tell it apart from
    // held_. It is logged first to show that it does not stop the record behind it.
    append_log_entries(files(), {pending_line(commit_id(1)), pending_line(held_)});
    const UploadResult result = run();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.skipped_invalid, 1);
    const List records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["commit"].as_string(), held_);
}

// A log that git tracks came with the repository: none of its records is this machine's, and one
// line says so; nothing is sent and nothing marked.
TEST_F(UploadInAClone, ALogGitTracksIsNeverUploaded) {
    // The commit is one the repository holds, so this record would go up if the log were
    // untracked. The tracking alone makes the difference.
    append_log_entries(files(), {pending_line(held_)});
    commit_as_carried(log_path());
    const UploadResult result = run();
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("is tracked by git, so it came with the repository"),
              std::string::npos)
        << *result.error;
    EXPECT_TRUE(sent().empty());
    // The record is still pending afterwards, so refusing the log leaves its lines as they were.
    EXPECT_EQ(read_attestation_log(files()).size(), 1u);
}

// An archived attestation or ledger segment that git tracks is not attached: the record goes up
// with what its own log line holds.
TEST_F(UploadInAClone, ArchivedFilesGitTracksAreNotAttached) {
    append_log_entries(files(), {pending_line(held_)});
    write_file(archive() / (held_ + ".yaml"), "summary: planted\n");
    write_file(archive() / (held_ + ".ledger.jsonl"), "{\"seq\": 1}\n");
    // Commits the archive folder with both files but not the log. A tracked log would end the
    // upload before the archive is considered.
    commit_as_carried(archive());
    testing::internal::CaptureStderr();
    const UploadResult result = run();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok);
    const List records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].as_map().contains("attestation"));
    EXPECT_FALSE(records[0].as_map().contains("ledger"));
    EXPECT_NE(said.find("is tracked by git"), std::string::npos) << said;
}

// ---- Batching --------------------------------------------------------------------------------

// An entry whose measured size is exactly `bytes`.
Value entry_of_size(std::size_t bytes) {
    // The frame {"pad": ""} measures 11 bytes and each x adds one, so 20 bytes means 9 of them.
    // The wanted size must not be below the frame, as the unsigned subtraction would wrap round to
    // a huge length.
    const std::size_t frame = measured_size(Map{{"pad", ""}});
    return Map{{"pad", std::string(bytes - frame, 'x')}};
}

std::vector<std::size_t> batch_sizes(const std::vector<List>& batches) {
    std::vector<std::size_t> sizes;
    for (const List& batch : batches) sizes.push_back(batch.size());
    return sizes;
}

TEST(AttestationBatches, AreBoundedByCountAndByMeasuredSize) {
    const std::size_t half = ATTESTATION_BATCH_BYTES / 2;
    // Checks the helper before the cases rely on it: if the sizes were off by a byte, the cases at
    // the limit would test something else.
    EXPECT_EQ(measured_size(entry_of_size(half)), half);

    // With an even limit, two halves fill a batch exactly and still share it, while one byte more
    // splits them. An entry too large for any batch is neither dropped nor cut but sent alone, and
    // entries keep their order around it.
    const struct {
        const char* name;
        List entries;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"empty", {}, {}},
        {"two halves share a batch, a third starts the next",
         {entry_of_size(half), entry_of_size(half), entry_of_size(20)},
         {2, 1}},
        {"an oversized entry travels alone between its neighbours",
         {entry_of_size(20), entry_of_size(ATTESTATION_BATCH_BYTES + 1), entry_of_size(20)},
         {1, 1, 1}},
        {"just over the limit splits", {entry_of_size(half), entry_of_size(half + 1)}, {1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_sizes(chunk_attestations(c.entries)), c.sizes) << c.name;

    // Sets the count limit and leaves the byte limit at its default, which these tiny entries do
    // not reach. Seven entries at three a batch give 3, 3 and 1.
    List small(7, Value(Map{{"n", 1}}));
    EXPECT_EQ(batch_sizes(chunk_attestations(small, {.max_count = 3})),
              (std::vector<std::size_t>{3, 3, 1}));
}

TEST(AttestationBatches, MeasureTheEscapedSpacedJsonText) {
    // é is 6 bytes escaped, the emoji 12 (a surrogate pair): the text measured is pure ASCII.
    const Value entry = Map{{"a", List{1, 2.5}}, {"b", "é😀\n"}};
    // The raw string spells out the measured form: a space after each comma and colon, the line
    // feed as two characters, 44 bytes in all. Measuring the shorter UTF-8 text would let batches
    // grow past the limit.
    EXPECT_EQ(measured_size(entry),
              std::string(R"({"a": [1, 2.5], "b": "\u00e9\ud83d\ude00\n"})").size());
}

}  // namespace
}  // namespace tavrin::commits
