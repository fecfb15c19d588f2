// The docs command: the cached doc files (hand-written ones with front matter beside the raw
// documents the sync writes), the lookup and the rows, and `docs show` through the built
// command in a temporary HOME, with the loopback service filling the canonical documents.

#include "tavrin/commands/docs_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/console_capture.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

using docs_cmd::read_docs_from_cache;

// Calls the cache reader directly on a temporary platform folder, with no command, home or service
// involved.
class CachedDocs : public ::testing::Test {
  protected:
    void put(const fs::path& relative, const std::string& text) const {
        write_file(cache() / "docs" / relative, text);
    }
    // Clears the docs folder first, so a table of cases can call this repeatedly without an
    // earlier file showing up. The file is always guide.md, which is why "guide" is the fallback
    // name in the expectations.
    Map only_doc(const std::string& text) const {
        fs::remove_all(cache() / "docs");
        put("guide.md", text);
        const std::optional<List> docs = read_docs_from_cache(cache());
        EXPECT_TRUE(docs && docs->size() == 1);
        return docs->front().as_map();
    }
    // The platform folder of a repository.
    fs::path cache() const { return dir_ / ".tavrin" / ".platform"; }
    const TempDir dir_;
};

// Front matter counts when it is closed and parses as a mapping, or is empty; then the body is
// trimmed. Otherwise the entire text, fences included, is the content and the name falls back to
// the file name.
TEST_F(CachedDocs, FrontMatterGivesNameAndDescriptionOnly) {
    struct Case {
        std::string text;
        Value name;
        Value description;
        std::string content;
    };
    // Without front matter nothing is trimmed: the blank lines at both ends must survive.
    const std::string raw = "\n# Guide\n\nBody\n\n";
    // The fallback name is for a missing key, so "name:" with no value stays null. Values keep
    // their YAML type, such as the date and the number 12. Dashes inside a line, as in a---b, do
    // not close the block, and a byte order mark before the first fence means there is no front
    // matter. Windows line ends come out as plain newlines.
    const std::vector<Case> cases{
        {"---\nname: Guide\ndescription: How to\nextra: x\n---\n\nBody line\n", "Guide", "How to",
         "Body line"},
        {raw, "guide", "", raw},
        {"---\n---\n\nAfter\n", "guide", "", "After"},
        {"---\nname: [\n---\nBody\n", "guide", "", "---\nname: [\n---\nBody\n"},
        {"---\n- a\n---\nBody\n", "guide", "", "---\n- a\n---\nBody\n"},
        {"---\nA sentence.\n---\nBody\n", "guide", "", "---\nA sentence.\n---\nBody\n"},
        {"---\nname: x\nBody\n", "guide", "", "---\nname: x\nBody\n"},
        {"---\nname: a---b\n---\nBody\n", "a---b", "", "Body"},
        {"---\nname:\n---\nBody\n", Value(), "", "Body"},
        {"---\ndescription: 2024-01-02\n---\nBody\n", "guide", Date{2024, 1, 2}, "Body"},
        {"---\ndescription: 12\n---\nBody\n", "guide", 12, "Body"},
        {"\xEF\xBB\xBF---\nname: A\n---\nB\n", "guide", "", "\xEF\xBB\xBF---\nname: A\n---\nB\n"},
        {"---\r\nname: Win\r\n---\r\nOne\r\nTwo\r\n", "Win", "", "One\nTwo"},
    };
    for (const Case& c : cases) {
        const Map doc = only_doc(c.text);
        EXPECT_EQ(doc["contextType"], "doc:guide");
        EXPECT_EQ(doc["metadata"], (Map{{"name", c.name}, {"description", c.description}}))
            << c.text;
        EXPECT_EQ(doc["content"], c.content) << c.text;
        // The source key marks docs from the personal folder, so a doc read from the cache must
        // not carry it.
        EXPECT_FALSE(doc.contains("source"));
    }
}

// Neither a missing folder nor one without any .md file gives a list: the result is nullopt rather
// than an empty List. Names sort by byte, so ".md" comes before "A" and "A" before "a". The file
// that is not UTF-8 and the directory named folder.md are passed over without an error.
TEST_F(CachedDocs, FlatFilesThenProjectThenSystemEachInNameOrder) {
    EXPECT_EQ(read_docs_from_cache(cache()), std::nullopt);
    put("readme.txt", "not a doc");
    EXPECT_EQ(read_docs_from_cache(cache()), std::nullopt);
    put("b.md", "b");
    put("A.md", "A");
    put("a.md", "a");
    put(".md", "dot");
    put("v1.2.md", "dotted");
    put("bad.md", "\xff not UTF-8");
    fs::create_directories(cache() / "docs" / "folder.md");
    // A slug that is already taken hides later files: project/b.md loses to the flat b.md, and
    // system/runbook.md to project/runbook.md. That leaves one runbook, the project's, and alpha
    // as the sole system doc.
    put("system/runbook.md", "system runbook");
    put("system/alpha.md", "system alpha");
    put("project/runbook.md", "project runbook");
    put("project/b.md", "project b");
    const std::optional<List> docs = read_docs_from_cache(cache());
    ASSERT_TRUE(docs);
    std::vector<std::string> read;
    for (const Value& doc : *docs)
        read.push_back(doc["contextType"].as_string() + "=" + doc["content"].as_string());
    // Just the last extension is cut from the file name, so v1.2.md gives v1.2, and a file called
    // .md keeps its full name as slug.
    EXPECT_EQ(read, (std::vector<std::string>{"doc:.md=dot", "doc:A=A", "doc:a=a", "doc:b=b",
                                              "doc:v1.2=dotted", "doc:runbook=project runbook",
                                              "doc:alpha=system alpha"}));
}

// Holds the typing of plain scalars against PyYAML, which follows YAML 1.1: yes is a boolean, ~ is
// null, and 0o17 stays text because octal numbers are written 017 there. The fallbacks in the
// script repeat those of the reader, and isoformat is needed because json cannot write a date by
// itself.
TEST_F(CachedDocs, FrontMatterIsTypedAsPyYamlTypesIt) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    for (const std::string front :
         {"name: 1.5\ndescription: 2024-01-01\n", "name: ~\ndescription: yes\n", "name: 0o17\n"}) {
        const Map doc = only_doc("---\n" + front + "---\nBody\n");
        const std::string reference = run_python(
            "import sys, json, yaml\n"
            "d = yaml.safe_load(sys.stdin)\n"
            "m = {'name': d.get('name', 'guide'), 'description': d.get('description', '')}\n"
            "print(json.dumps({'items': [m]}, default=lambda v: v.isoformat()), end='')\n",
            front);
        // The spaced layout and the ASCII escapes match the defaults of json.dumps, as the texts
        // are compared as they stand.
        EXPECT_EQ(json::dump(Map{{"items", List{doc["metadata"]}}},
                             {.layout = json::Layout::spaced, .ensure_ascii = true}),
                  reference);
    }
}

// Slug and display name are tried on one record before moving to the next. So "setup" finds
// doc:guide by its display name, although a later record has that very slug. Both comparisons are
// case-sensitive, and the doc: prefix is not part of what a user may type.
TEST(DocLookup, SlugThenDisplayNameRecordByRecord) {
    const List docs{Map{{"contextType", "doc:guide"}, {"metadata", Map{{"name", "setup"}}}},
                    Map{{"contextType", "doc:setup"}, {"metadata", Map{{"name", "Setup"}}}},
                    Map{{"contextType", "doc:x"}, {"metadata", "not a map"}}};
    EXPECT_EQ(docs_cmd::find_doc_by_slug(docs, "setup")->at("contextType"), "doc:guide");
    EXPECT_EQ(docs_cmd::find_doc_by_slug(docs, "Setup")->at("contextType"), "doc:setup");
    // Metadata that is not a map must not break the lookup by slug.
    EXPECT_EQ(docs_cmd::find_doc_by_slug(docs, "x")->at("contextType"), "doc:x");
    for (const char* missing : {"Guide", "doc:guide", "GUIDE"})
        EXPECT_EQ(docs_cmd::find_doc_by_slug(docs, missing), std::nullopt) << missing;
}

// The brackets in "Guide [v2]" must be printed as they are and not be taken for console markup. A
// missing name falls back to the slug, an empty description drops the dash, and a record without
// contextType shows a question mark as its slug.
TEST(DocRows, NameSlugAndDescriptionEscaped) {
    FileConsole piped;
    SharedConsole shared{piped.console()};
    docs_cmd::display_docs_list(
        List{Map{{"contextType", "doc:guide"},
                 {"metadata", Map{{"name", "Guide [v2]"}, {"description", "How to"}}}},
             Map{{"contextType", "doc:bare"}, {"metadata", Map{{"description", ""}}}},
             Map{{"metadata", Map{{"name", 3}}}}});
    EXPECT_EQ(piped.text(), "  Guide [v2] (guide)  — How to\n  bare (bare)\n  3 (?)\n");
}

// Sets up a temporary home for personal docs, a repository for cached ones and the loopback
// service for fills, new for each test.
class DocsCommand : public ::testing::Test {
  protected:
    void link() const {
        write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: 12\n");
    }
    // Static because it does not use home_ directly: docs_dir() has to resolve to the same home
    // that run() hands to the command, or the command would not find these files.
    static void personal(const std::string& slug, const std::string& text) {
        write_file(personal_tree::docs_dir() / (slug + ".md"), text);
    }
    // Takes the arguments by value, so the command words can be put in front without changing the
    // caller's list.
    CliResult run(std::vector<std::string> args, const fs::path& cwd = {}) const {
        args.insert(args.begin(), {"docs", "show"});
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_URL", service_.url());
        env.emplace_back("TAVRIN_API_KEY", "sk-test");
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }
    // A running total for the whole test, like the counts it is compared with.
    std::size_t spec_requests() const {
        std::size_t count = 0;
        for (const auto& request : service_.requests()) count += request.path.ends_with("/specs");
        return count;
    }
    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

// Personal docs need no repository, and an empty list is a normal answer. The body is trimmed when
// it is read, so "# Notes [b]\n\nx" is printed with one newline added at the end.
TEST_F(DocsCommand, PersonalDocsOutsideARepository) {
    const TempDir outside;
    EXPECT_EQ(run({}, outside.path()).out, "⋮ No docs found.\n");
    EXPECT_EQ(run({"--json"}, outside.path()).out, "{\"items\": []}\n");
    personal("notes", "---\nname: Notes\ndescription: Mine \xC3\xA9\n---\n\n# Notes [b]\n\nx\n");
    EXPECT_EQ(run({}, outside.path()).out, "  Notes (notes)  — Mine é\n");
    EXPECT_EQ(run({"notes"}, outside.path()).out, "# Notes [b]\n\nx\n");
    // Stands after the plain checks so that those still run where Python is not available.
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::string reference = run_python(
        "import json\n"
        "d = {'contextType': 'doc:notes', 'content': '# Notes [b]\\n\\nx', "
        "'source': 'personal', 'metadata': {'name': 'Notes', 'description': "
        "'Mine \\u00e9'}}\n"
        "print(json.dumps({'items': [d]}))\n");
    // Listing and showing a single doc give the same {"items": [...]} shape, so one reference
    // serves both. The é is escaped, as json.dumps does by default.
    EXPECT_EQ(run({"--json"}, outside.path()).out, reference);
    EXPECT_EQ(run({"notes", "--json"}, outside.path()).out, reference);
}

// Display names and slugs are matched exactly, so "Guide" does not find guide. The message goes to
// standard output as plain text even with --json, and the brackets of "[x]" are kept.
TEST_F(DocsCommand, NotFoundEmptyNameAndUsageErrors) {
    personal("guide", "Guide body");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"Guide"}, {"doc:guide"}, {"[x]", "--json"}}) {
        const CliResult missing = run(args);
        EXPECT_EQ(missing.exit_code, 1);
        EXPECT_EQ(missing.out, "✘ Doc not found: " + args[0] +
                                   "\n⋮ Run tavrin docs show to list available docs.\n");
    }
    // An empty name acts as if none was given and lists the docs.
    EXPECT_EQ(run({""}).out, "  guide (guide)\n");
    struct Usage {
        std::vector<std::string> args;
        std::string message;
    };
    // With --project the name is checked before --json: an empty name counts as missing, and
    // "--json" is not taken for the name.
    for (const Usage& u :
         std::vector<Usage>{{{"--project"}, "--project requires NAME."},
                            {{"--project", "--json"}, "--project requires NAME."},
                            {{"", "--project", "--json"}, "--project requires NAME."},
                            {{"guide", "--project"}, "--project currently requires --json."}}) {
        const CliResult result = run(u.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find(u.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// Sets three sources against each other: a hand-written repository doc, the runbook that the sync
// writes, and two personal docs. The hand-written file has to survive the sync.
TEST_F(DocsCommand, SyncedDocsAreListedOverPersonalOnes) {
    link();
    personal("runbook", "---\nname: My runbook\n---\nPersonal.\n");
    personal("setup", "Personal setup.");
    write_file(paths::platform_dir(repo_.path()) / "docs" / "guide.md",
               "---\nname: setup\n---\nRepository guide.\n");
    const CliResult sync =
        run_tavrin_in_process({"sync"}, {.cwd = repo_.path(), .env = [&] {
                                             Env env = home_.env();
                                             env.emplace_back("TAVRIN_API_URL", service_.url());
                                             env.emplace_back("TAVRIN_API_KEY", "sk-test");
                                             return env;
                                         }()});
    ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    // A personal doc is hidden when its slug is taken, not when its display name is. So the
    // personal runbook gives way to the synced one, while the personal setup stays beside guide,
    // whose display name is also setup.
    EXPECT_EQ(run({}).out, "  setup (guide)\n  runbook (runbook)\n  setup (setup)\n");
    // A doc without front matter keeps its own final newline and printing adds another, hence the
    // two. The guide has front matter, is trimmed, and ends with one.
    EXPECT_EQ(run({"runbook"}).out, "# Runbook\n\n");
    EXPECT_EQ(run({"setup"}).out, "Repository guide.\n") << "the earlier record's name wins";
    EXPECT_EQ(run({"My runbook"}).exit_code, 1) << "a hidden personal doc is not found by name";
}

// The steps build on each other, because the request count is a running total. A folder outside
// any repository and an unlinked repository both answer no_project without a request.
TEST_F(DocsCommand, CanonicalDocFillsOnceThenAnswersFromTheCache) {
    const auto data = [](const CliResult& result) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return json::parse(result.out)["data"];
    };
    const TempDir outside;
    EXPECT_EQ(run({"architecture", "--project", "--json"}, outside.path()).out,
              "{\"v\":1,\"data\":{\"available\":false,\"name\":\"architecture\",\"content\":null,"
              "\"updated_at\":null,\"reason\":\"no_project\"}}\n");
    EXPECT_EQ(data(run({"api_catalog", "--project", "--json"}))["reason"], "no_project");
    EXPECT_EQ(spec_requests(), 0u);

    link();
    service_.on("GET", "/api/state/:id/specs",
                Reply::json(Map{{"specs", List{}},
                                {"canonical_docs",
                                 List{Map{{"name", "architecture"}, {"content", "# Arch\n"}}}}}));
    const Value filled = data(run({"architecture", "--project", "--json"}));
    EXPECT_EQ(filled["available"], true);
    EXPECT_EQ(filled["content"], "# Arch\n");
    EXPECT_TRUE(filled["updated_at"].as_string().ends_with("Z"));
    EXPECT_EQ(spec_requests(), 1u);
    // The comparison includes updated_at, so a cached answer has to give the time of the fill
    // again.
    EXPECT_EQ(data(run({"architecture", "--project", "--json"})), filled);
    EXPECT_EQ(spec_requests(), 1u) << "cached: no request";

    // The service's reply has no data_trace, so the first call asks and fails and the second does
    // not ask. The total of two is one request for architecture and one for data_trace.
    EXPECT_EQ(data(run({"data_trace", "--project", "--json"}))["reason"], "not_found");
    EXPECT_EQ(data(run({"data_trace", "--project", "--json"}))["reason"], "not_found");
    EXPECT_EQ(spec_requests(), 2u) << "a failed fill is not repeated within the minute";
    // A name that looks like a path gets the ordinary not_found answer, not an error.
    EXPECT_EQ(data(run({"../x", "--project", "--json"}))["reason"], "not_found");
}

}  // namespace
}  // namespace tavrin::test
