// The diagram command: the projection of cached diagram documents (written by PyYAML where the
// typing matters) onto DiagramData, the refusals, and `diagram show` through the built binary
// in a temporary HOME and a linked repository, with the loopback service filling the cache.

#include "tavrin/commands/diagram_cmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

// Parses both texts, projects them and compares as a Map, so expectations are written in the shape
// of the JSON. The diagram has to be a mapping at the top, because as_map() is taken here; the
// flows go in as loaded, which lets a test pass a list or plain text for them. A refusal comes out
// as an exception.
Map dump(const std::string& diagram, std::string_view mode = diagram_cmd::ARCHITECTURE_MODE,
         const std::string& flows = "") {
    return diagram_cmd::project_diagram(yaml::load(diagram).as_map(), mode, yaml::load(flows))
        .dump();
}

// The flag follows Python truth, not the YAML boolean type: 0, '', [] and null are false, while
// the quoted 'no' and the list [0] are non-empty and so true. A document without geometry is still
// available; the missing geometry shows in the reason, which is null otherwise.
TEST(DiagramProjection, GeometryAvailabilityIsTheTruthOfMetadata) {
    struct Case {
        std::string document;
        bool geometry;
    };
    // An empty list or empty text as metadata counts as no metadata at all. A non-empty list there
    // is refused instead, as the case "metadata: [1]" further down shows.
    for (const Case& c : std::vector<Case>{{"elements: {}", false},
                                           {"metadata: {}", false},
                                           {"metadata: {geometry_available: false}", false},
                                           {"metadata: {geometry_available: null}", false},
                                           {"metadata: {geometry_available: 0}", false},
                                           {"metadata: {geometry_available: ''}", false},
                                           {"metadata: {geometry_available: []}", false},
                                           {"metadata: {geometry_available: 'no'}", true},
                                           {"metadata: {geometry_available: 1}", true},
                                           {"metadata: {geometry_available: [0]}", true},
                                           {"metadata: []", false},
                                           {"metadata: ''", false}}) {
        const Map data = dump(c.document);
        EXPECT_EQ(data["available"], true) << c.document;
        EXPECT_EQ(data["geometry_available"], c.geometry) << c.document;
        EXPECT_EQ(data["reason"], c.geometry ? Value() : Value("geometry_unavailable"))
            << c.document;
    }
}

// zeta stands before alpha to prove document order rather than name order. The extra z is dropped,
// whole numbers become floats, a negative height passes, and the text 'x' makes is_boundary true.
TEST(DiagramProjection, ElementsFollowTheDocumentAndKeepOnlyWhatTheContractTakes) {
    const Map data = dump(R"(
metadata: {geometry_available: true}
elements:
  zeta:
    name: Zeta
    type: service
    position: {x: 0, y: 0, z: 9}
    dimensions: {width: 1.5, height: -2}
    parent: alpha
    is_boundary: 'x'
  alpha:
    name: 42
    type: [a]
    position: {x: 1}
    dimensions: [1, 2]
    is_boundary: 0
    parent: null
  skipped: text
  beta: {}
)");
    EXPECT_EQ(data["reason"], Value());
    // The record of an element that contributes nothing but its slug. alpha reaches it through
    // values of the wrong shape (a number as name, a list as type, a position without y, a list as
    // dimensions), beta through an empty mapping. The element called skipped is text, so it gets
    // no record.
    const auto bare = [](std::string slug) {
        return Map{{"slug", std::move(slug)}, {"name", Value()},       {"type", Value()},
                   {"position", Value()},     {"dimensions", Value()}, {"parent", Value()},
                   {"is_boundary", false}};
    };
    const List expected{
        Map{{"slug", "zeta"},
            {"name", "Zeta"},
            {"type", "service"},
            {"position", Map{{"x", 0.0}, {"y", 0.0}}},
            {"dimensions", Map{{"width", 1.5}, {"height", -2.0}}},
            {"parent", "alpha"},
            {"is_boundary", true}},
        bare("alpha"),
        bare("beta"),
    };
    EXPECT_EQ(data["elements"], expected);
}

// Missing source, target and type become empty texts, but a missing protocol becomes null. The
// extra key of the first entry is dropped, and the entry "plain" leaves no gap in the list.
TEST(DiagramProjection, ConnectionsDefaultToEmptyTextsAndSkipWhatIsNoMapping) {
    const Map data = dump(R"(
connections:
  - {source: b, target: a, type: calls, protocol: https, extra: 1}
  - plain
  - {source: a}
)");
    EXPECT_EQ(data["connections"],
              (List{Map{{"source", "b"}, {"target", "a"}, {"type", "calls"}, {"protocol", "https"}},
                    Map{{"source", "a"}, {"target", ""}, {"type", ""}, {"protocol", Value()}}}));
    // A mapping or a text in place of the list gives no connections and no error. A number there
    // is refused, see the case "connections: 5" below.
    for (const char* no_items : {"connections: {a: {source: x}}", "connections: text"})
        EXPECT_EQ(dump(no_items)["connections"], List{}) << no_items;
}

// A step's element is looked up in data_flow_element_index: api-ref becomes api and stays visible
// as raw_element. A reference the index lacks keeps its raw text with a null element, so a reader
// can still tell it from a step that names no element.
TEST(DiagramProjection, FlowsResolveStepsOnlyInTheDataFlowMode) {
    // The entry x: 1 has a value that is no text. It does no harm here because no step refers to
    // x.
    const std::string diagram = "data_flow_element_index: {api-ref: api, x: 1}\n";
    // The flow's name is its key, login, and the inner name is ignored. Steps given as a mapping
    // leave the flow in place with an empty list, whereas a flow that is itself a list is dropped.
    const std::string flows = R"(
login:
  name: ignored
  steps:
    - {element: api-ref, description: Sign in}
    - {element: unknown}
    - {description: no element}
    - not a step
empty: {steps: []}
mapped: {steps: {a: b}}
skipped: [1]
)";
    const Map data = dump(diagram, diagram_cmd::DATA_FLOW_MODE, flows);
    EXPECT_EQ(data["mode"], "data-flow");
    const auto step = [](Value element, Value raw, Value description) {
        return Map{{"element", std::move(element)},
                   {"raw_element", std::move(raw)},
                   {"description", std::move(description)}};
    };
    EXPECT_EQ(data["flows"], (List{Map{{"name", "login"},
                                       {"steps", List{step("api", "api-ref", "Sign in"),
                                                      step(Value(), "unknown", Value()),
                                                      step(Value(), Value(), "no element")}}},
                                   Map{{"name", "empty"}, {"steps", List{}}},
                                   Map{{"name", "mapped"}, {"steps", List{}}}}));
    // The same flows are passed in again, so the empty list comes from the mode and not from
    // missing input.
    EXPECT_EQ(dump(diagram, diagram_cmd::ARCHITECTURE_MODE, flows)["flows"], List{});
    for (const char* no_flows : {"", "[a]", "text"})
        EXPECT_EQ(dump(diagram, diagram_cmd::DATA_FLOW_MODE, no_flows)["flows"], List{})
            << no_flows;
}

// Wrong types are refused where quietly dropping them would hide a broken document. The message
// has to begin with the path of the part, followed by the type and mostly the field that refused
// it, so a user can find the place in the YAML.
TEST(DiagramProjection, RefusedValuesAndUnsettledShapesNameThePart) {
    struct Case {
        std::string diagram;
        std::string flows;
        std::string named;
    };
    // A coordinate that is present but null is refused, unlike a missing one, which turns the
    // whole position into null. NaN, infinities, booleans and quoted digits are not taken as
    // numbers. List positions count from zero: in [{}, {protocol: 2}] the empty mapping passes on
    // its defaults and the error names connections[1].
    const std::vector<Case> cases{
        {"elements: {a: {parent: 3}}", "", "elements.a: DiagramElement.parent"},
        {"elements: {a: {position: {x: null, y: 1}}}", "", "elements.a: DiagramPosition.x"},
        {"elements: {a: {position: {x: .nan, y: 1}}}", "", "elements.a: DiagramPosition.x"},
        {"elements: {a: {dimensions: {width: 1, height: -.inf}}}", "",
         "elements.a: DiagramDimensions.height"},
        {"elements: {a: {position: {x: true, y: 1}}}", "", "elements.a: DiagramPosition.x"},
        {"elements: {a: {position: {x: '1', y: 1}}}", "", "elements.a: DiagramPosition.x"},
        {"connections: [{source: null}]", "", "connections[0]: DiagramConnection.source"},
        {"connections: [{}, {protocol: 2}]", "", "connections[1]: DiagramConnection.protocol"},
        {"metadata: [1]", "", "metadata"},
        {"elements: [a]", "", "elements"},
        {"connections: 5", "", "connections"},
        {"{}", "f: {steps: 1}", "data_flows.f.steps"},
        {"{}", "f: {steps: [{description: 1}]}", "data_flows.f.steps[0]: DiagramFlowStep"},
        {"{}", "f: {steps: [{element: 7}]}", "data_flows.f.steps[0]: DiagramFlowStep.raw_element"},
        {"data_flow_element_index: [a]", "f: {steps: [{element: a}]}",
         "data_flows.f.steps[0]: data_flow_element_index"},
    };
    // Every case runs in the data-flow mode, since the step cases would not be reached in the
    // architecture mode. Elements and connections are checked in this mode too.
    for (const Case& c : cases) {
        try {
            dump(c.diagram, diagram_cmd::DATA_FLOW_MODE, c.flows);
            ADD_FAILURE() << "accepted " << c.diagram << " / " << c.flows;
        } catch (const json_contract::ValidationError& error) {
            // Compares the start of the message, so the wording after the named part may change
            // freely.
            EXPECT_TRUE(std::string(error.what()).starts_with(c.named)) << error.what();
        }
    }
    // The same malformed index is refused in the last case above, where a step has an element to
    // look up. Here the step has just a description, so the index is not consulted.
    EXPECT_NO_THROW(dump("data_flow_element_index: [a]", diagram_cmd::DATA_FLOW_MODE,
                         "f: {steps: [{description: d}]}"))
        << "an index that resolves nothing is not read";
}

// PyYAML writes the document and Python's json writes the expected text, so both the reading and
// the float format are held against the real libraries. The values are picked for their spelling:
// 3 must come out as 3.0, 10**6 as 1000000.0, and 1e-05, which PyYAML writes as 1.0e-05, as 1e-05
// again.
TEST(DiagramProjection, NumbersAreWrittenAsPythonWritesTheFloatsPyYamlRead) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::string document = run_python(
        "import yaml\n"
        "print(yaml.safe_dump({'metadata': {'geometry_available': True}, 'elements': {"
        "'a': {'position': {'x': 3, 'y': 1e-05}, 'dimensions': {'width': 2.5, 'height': 10**6},"
        " 'is_boundary': 'yes'}}}), end='')\n");
    const std::string reference = run_python(
        "import sys, json, yaml\n"
        "d = yaml.safe_load(sys.stdin)['elements']['a']\n"
        "p, s = d['position'], d['dimensions']\n"
        "out = [{'x': float(p['x']), 'y': float(p['y'])},\n"
        "       {'width': float(s['width']), 'height': float(s['height'])}]\n"
        "print(json.dumps(out, separators=(',', ':')), end='')\n",
        document);
    const Map element = dump(document)["elements"].as_list().front().as_map();
    // The compact layout has to match the separators given to json.dumps above, because the two
    // texts are compared byte for byte.
    EXPECT_EQ(json::dump(List{element["position"], element["dimensions"]},
                         {.layout = json::Layout::compact}),
              reference);
    EXPECT_EQ(element["is_boundary"], true) << "a quoted 'yes' is a non-empty text";
}

// Runs the command against a temporary home and repository, with the API address pointing at the
// loopback service. GoogleTest builds a new fixture for each test, so cached files, remembered
// failures and request counts do not carry over.
class DiagramCommand : public ::testing::Test {
  protected:
    // The project_id in config.yaml is what links the repository. Without this call the command
    // answers from files on disk and sends no request.
    void link() const {
        write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: 12\n");
    }
    // Puts a file straight into the platform folder, as if it had been filled earlier, without
    // touching the service.
    void cache(const std::string& file, const std::string& text) const {
        write_file(paths::platform_dir(repo_.path()) / file, text);
    }
    // An empty cwd stands for the repository; tests pass another folder to leave it.
    CliResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) const {
        std::vector<std::string> full{"diagram", "show"};
        full.insert(full.end(), args.begin(), args.end());
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_URL", service_.url());
        env.emplace_back("TAVRIN_API_KEY", "sk-test");
        return run_tavrin_in_process(full, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }
    // Unwraps the answer from its {"v":1,"data":...} envelope, for runs that are expected to
    // succeed.
    Value data(const std::vector<std::string>& args) const {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return json::parse(result.out)["data"];
    }
    // Counts requests by the end of their path, adding 0 or 1 for each. The total runs from the
    // start of the test, so later checks compare with the sum so far and not with the last run
    // alone.
    std::size_t requests(std::string_view artifact) const {
        std::size_t count = 0;
        for (const auto& request : service_.requests()) count += request.path.ends_with(artifact);
        return count;
    }
    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

// The missing --json gives exit code 2 inside and outside a repository, which proves that the
// arguments are checked before the repository is looked for. With valid arguments the same outside
// folder gives exit code 1. The mode is case-sensitive, so "Architecture" is a usage error as
// well.
TEST_F(DiagramCommand, UsageErrorsComeBeforeAnythingIsRead) {
    const TempDir outside;
    for (const fs::path& cwd : {repo_.path(), outside.path()}) {
        const CliResult result = run({"architecture"}, cwd);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find("tavrin diagram show currently requires --json."),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(run({"Architecture", "--json"}).exit_code, 2);
    const CliResult outside_repo = run({"architecture", "--json"}, outside.path());
    EXPECT_EQ(outside_repo.exit_code, 1);
    EXPECT_EQ(outside_repo.err, "Error: Not in a git repository\n");
    EXPECT_EQ(outside_repo.out, "");
    EXPECT_TRUE(service_.requests().empty());
}

// Pins the whole line, with key order, compact layout and final newline, because programs read
// this output. Having no analysis is an answer and not an error.
TEST_F(DiagramCommand, NoAnalysisWithoutARequestWhenNotLinked) {
    EXPECT_EQ(run({"architecture", "--json"}).out,
              "{\"v\":1,\"data\":{\"available\":false,\"mode\":\"architecture\","
              "\"geometry_available\":false,\"elements\":[],\"connections\":[],\"flows\":[],"
              "\"reason\":\"no_analysis\"}}\n");
    EXPECT_TRUE(service_.requests().empty());
}

// The first run gets a 404 and the second must not ask again, so the failure has to outlast a
// single run. Both runs need to fall within the same minute for the count to hold.
TEST_F(DiagramCommand, AFailedFillIsNotRepeatedWithinTheMinute) {
    link();
    service_.on("GET", "/api/state/:id/diagram", Reply::text(404, "{}"));
    for (int run_number = 0; run_number < 2; ++run_number) {
        const Value answer = data({"data-flow", "--json"});
        EXPECT_EQ(answer["available"], false);
        EXPECT_EQ(answer["mode"], "data-flow");
        EXPECT_EQ(answer["reason"], "no_analysis");
    }
    EXPECT_EQ(requests("/diagram"), 1u);
    EXPECT_EQ(requests("/declarative"), 0u) << "no diagram: the state is not read";
    // A cached file that holds a list is treated like a missing analysis, not refused, and it does
    // not set off another request.
    cache("tavrindiagram.yaml", "- not a mapping\n");
    EXPECT_EQ(data({"architecture", "--json"})["reason"], "no_analysis");
    EXPECT_EQ(requests("/diagram"), 1u);
}

// The first call fetches and stores the diagram, the second must give an equal answer with the
// request count still at one.
TEST_F(DiagramCommand, FillsTheMissingDiagramOnceThenReadsTheCache) {
    link();
    service_.on("GET", "/api/state/:id/diagram",
                Reply::text(200,
                            "metadata: {geometry_available: true}\n"
                            "elements: {api: {name: API, position: {x: 3, y: 4}}}\n"
                            "connections: [{source: api, target: db, type: reads}]\n"));
    const Value filled = data({"architecture", "--json"});
    EXPECT_EQ(filled["available"], true);
    EXPECT_EQ(filled["reason"], Value());
    EXPECT_EQ(filled["elements"].as_list().front()["position"], (Map{{"x", 3.0}, {"y", 4.0}}));
    EXPECT_EQ(filled["connections"].as_list().front()["type"], "reads");
    EXPECT_EQ(data({"architecture", "--json"}), filled);
    EXPECT_EQ(requests("/diagram"), 1u) << "cached: no request";
    EXPECT_EQ(requests("/declarative"), 0u) << "architecture never reads the state";
}

// The diagram is cached beforehand so that the index is there and the state file alone is missing.
// The first run fetches the state and resolves api-ref through the cached index; the second reads
// it from disk.
TEST_F(DiagramCommand, DataFlowFillsOnlyAMissingStateFile) {
    link();
    cache("tavrindiagram.yaml", "data_flow_element_index: {api-ref: api}\n");
    service_.on("GET", "/api/state/:id/declarative",
                Reply::text(200, "data_flows:\n  login:\n    steps: [{element: api-ref}]\n"));
    const Value flows = data({"data-flow", "--json"})["flows"];
    EXPECT_EQ(flows, (List{Map{{"name", "login"},
                               {"steps", List{Map{{"element", "api"},
                                                  {"raw_element", "api-ref"},
                                                  {"description", Value()}}}}}}));
    EXPECT_EQ(data({"data-flow", "--json"})["flows"], flows);
    EXPECT_EQ(requests("/declarative"), 1u);

    // Replaces the state with one that has no flows. Whether to fetch depends on the file being
    // there, not on what it holds, so the count stays at one.
    cache("tavrinstate.yaml", "components: {}\n");
    EXPECT_EQ(data({"data-flow", "--json"})["flows"], List{});
    EXPECT_EQ(requests("/declarative"), 1u) << "a present state without flows is not filled";
    EXPECT_EQ(data({"architecture", "--json"})["mode"], "architecture");
}

// The repository is not linked here, yet the cached file is read and its infinite x refused.
// Standard output must stay empty, so that a program reading it does not meet half an answer, and
// the single newline shows that the error takes one line.
TEST_F(DiagramCommand, ARefusedValueIsOneErrorLineAndNoContractLine) {
    cache("tavrindiagram.yaml", "elements:\n  api: {position: {x: .inf, y: 1}}\n");
    const CliResult result = run({"architecture", "--json"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Error: elements.api: DiagramPosition.x"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace tavrin::test
