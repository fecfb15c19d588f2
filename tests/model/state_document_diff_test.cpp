/*
 * Checks the structural difference between two state documents, given as YAML and compared as JSON
 * text. Both tests go through diff_json, which loads the two documents, computes the diff and
 * dumps it, so the typing of the loader and the order of keys are tested along with the diff. The
 * first test states the rules by worked examples; the second takes document pairs and their
 * expected diffs from a Python reference.
 */
#include "tavrin/model/state_document_diff.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::state_document_diff {
namespace {

// Compares as text so that the order of keys counts, and so that 1 and true, which the diff treats
// as equal, stay distinct in what it reports.
std::string diff_json(std::string_view old_yaml, std::string_view new_yaml) {
    return json::dump(Value(compute_state_diff(yaml::load(old_yaml), yaml::load(new_yaml))));
}

struct DiffCase {
    const char* name;
    // YAML rather than ready-made values, so the loader decides the types: a quoted '1' is text, a
    // bare 1 an integer and 1.0 a float.
    const char* old_yaml;
    const char* new_yaml;
    const char* expected_json;
};

// An added entry lists its fields, a removed one has its _status and nothing more, and a modified
// one shows just the fields that differ. An added entry that is no mapping goes under "after",
// unless it is null, which leaves the status alone. A _status field of the entry's own replaces
// the computed one. A null field equals a missing one, so {x: null} against no x reports nothing.
TEST(ComputeStateDiff, ReportsOnlyWhatChangedInTheDocumentsShapes) {
    // Lists that start with a scalar are compared by count: [a, b] against [b, c, c] leaves c
    // twice as added and a as removed. [a, b] against [b, a] leaves no surplus, yet the lists
    // differ, so the entry is modified with empty facts. Added items sort by their text, which
    // puts 100 before 11. A list that starts with a mapping is reported whole. 1.0e+20 lies beyond
    // the 64-bit integer limit of about 9.2e18, so it cannot be compared by converting it to such
    // an integer.
    const DiffCase cases[] = {
        {"identical documents", "architecture: {a: {x: 1}}", "architecture: {a: {x: 1}}", "{}"},
        {"arguments that are no mappings", "[1]", "text", "{}"},
        {"null against a document", "",
         "metadata: {serial: 3, gone: null}\narchitecture: {b: {x: 1}, a: {y: 2}}",
         R"({"metadata": {"serial": {"before": null, "after": 3}}, "architecture": {"a": {"_status": "added", "y": 2}, "b": {"_status": "added", "x": 1}}})"},
        {"removed before added, slugs ascending", "architecture: {cache: {x: 1}}",
         "architecture: {db: {x: 1, z: 2}}",
         R"({"architecture": {"cache": {"_status": "removed"}, "db": {"_status": "added", "x": 1, "z": 2}}})"},
        {"facts as multisets", "capabilities: {a: {facts: [a, b]}}",
         "capabilities: {a: {facts: [b, c, c]}}",
         R"({"capabilities": {"a": {"_status": "modified", "facts": {"added": ["c", "c"], "removed": ["a"]}}}})"},
        {"order only", "capabilities: {a: {facts: [a, b]}}", "capabilities: {a: {facts: [b, a]}}",
         R"({"capabilities": {"a": {"_status": "modified", "facts": {}}}})"},
        {"numbers sort as text", "tech_stack: {a: {v: [10, 9, 2]}}",
         "tech_stack: {a: {v: [10, 9, 2, 100, 11]}}",
         R"({"tech_stack": {"a": {"_status": "modified", "v": {"added": [100, 11]}}}})"},
        {"lists of mappings whole", "tech_stack: {a: {v: []}}", "tech_stack: {a: {v: [{k: 1}]}}",
         R"({"tech_stack": {"a": {"_status": "modified", "v": {"before": [], "after": [{"k": 1}]}}}})"},
        {"null and missing are one", "surface_area: {a: {x: null, y: 1}}",
         "surface_area: {a: {y: 1}}", "{}"},
        {"1, 1.0 and true are equal", "surface_area: {a: {x: 1, y: 1, z: [1]}}",
         "surface_area: {a: {x: 1.0, y: true, z: [true]}}", "{}"},
        {"floats beyond 64-bit integers", "tech_stack: {a: {v: [1.0e+20, 2.5]}}",
         "tech_stack: {a: {v: [2.5, 1.0e+20, 3]}}",
         R"({"tech_stack": {"a": {"_status": "modified", "v": {"added": [3]}}}})"},
        {"text never equals a number", "surface_area: {a: {x: 1}}", "surface_area: {a: {x: '1'}}",
         R"({"surface_area": {"a": {"_status": "modified", "x": {"before": 1, "after": "1"}}}})"},
        {"nested mappings by field", "data_flows: {a: {config: {port: 80, host: h}}}",
         "data_flows: {a: {config: {port: 8080, host: h}}}",
         R"({"data_flows": {"a": {"_status": "modified", "config": {"port": {"before": 80, "after": 8080}}}}})"},
        {"text entries whole", "external_services: {a: old}", "external_services: {a: new}",
         R"({"external_services": {"a": {"_status": "modified", "before": "old", "after": "new"}}})"},
        {"metadata values whole", "metadata: {index: {a: 1, b: 2}}",
         "metadata: {index: {a: 1, b: 3}, new: x}",
         R"({"metadata": {"index": {"before": {"a": 1, "b": 2}, "after": {"a": 1, "b": 3}}, "new": {"before": null, "after": "x"}}})"},
        {"only entities of data_model", "data_model: {notes: a, entities: {o: {x: 1}}}\nother: 1",
         "data_model: {notes: b, entities: {o: {x: 1}}}\nother: 2", "{}"},
        {"an entry's own _status wins", "architecture: {}", "architecture: {a: {_status: mine}}",
         R"({"architecture": {"a": {"_status": "mine"}}})"},
        {"sections in their fixed order",
         "data_model: {entities: {e: {x: 1}}}\nexternal_services: {s: {x: 1}}\narchitecture: {a: "
         "{x: 1}}",
         "metadata: {v: 2}\ndata_model: {entities: {e: {x: 2}}}\nexternal_services: {s: {x: "
         "2}}\narchitecture: {a: {x: 2}}",
         R"({"metadata": {"v": {"before": null, "after": 2}}, "architecture": {"a": {"_status": "modified", "x": {"before": 1, "after": 2}}}, "external_services": {"s": {"_status": "modified", "x": {"before": 1, "after": 2}}}, "data_model": {"entities": {"e": {"_status": "modified", "x": {"before": 1, "after": 2}}}}})"},
        // Shapes outside the document's: they count as empty instead of failing.
        {"metadata and sections that are no mappings", "metadata: [1]\narchitecture: [a]",
         "metadata: 5\narchitecture: text\ndata_model: {entities: [x]}", "{}"},
        {"an added entry that is no mapping", "architecture: {}",
         "architecture: {a: text, b: null}",
         R"({"architecture": {"a": {"_status": "added", "after": "text"}, "b": {"_status": "added"}}})"},
        {"items that are no scalars count by their text form", "tech_stack: {a: {v: [x, {k: 1}]}}",
         "tech_stack: {a: {v: [x, {k: 2}, {k: 1}]}}",
         R"({"tech_stack": {"a": {"_status": "modified", "v": {"added": [{"k": 2}]}}}})"},
    };
    for (const auto& c : cases) {
        // The expected text is parsed and dumped again, so its spacing does not matter while the
        // order of its keys does.
        EXPECT_EQ(diff_json(c.old_yaml, c.new_yaml), json::dump(json::parse(c.expected_json)))
            << c.name;
    }
}

// A reference written from the rules, run over generated documents that the YAML writer of
// the reference serialises: typing, equality (1 == 1.0 == true, "1" != 1), key order and the
// text-form sort of list items all have to agree.
TEST(ComputeStateDiff, AgreesWithTheReferenceOnGeneratedDocuments) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The reference makes 300 pairs and prints each with its diff. About seven in ten new
    // documents are the old one with up to three changes, so many pairs share entries; the rest
    // are independent. mutate works on a JSON copy because old is written out only after new
    // exists. The YAML keeps insertion order, so the code under test has to sort the keys itself,
    // by code point: Z before p, and Ä after b.
    const std::string script = R"PY(
import json, random, yaml
from collections import Counter
RS = ["architecture", "data_flows", "capabilities", "tech_stack", "surface_area", "external_services"]
def scalar(v): return isinstance(v, (str, int, float, bool))
def pair(a, b): return {"before": a, "after": b}
def surplus(a, b):
    ca, cb = Counter(a), Counter(b)
    out = []
    for item, count in ca.items():
        out += [item] * max(0, count - cb[item])
    return sorted(out, key=str)
def diff_list(o, n):
    if (o and not scalar(o[0])) or (n and not scalar(n[0])):
        return pair(o, n) if o != n else {}
    r = {}
    added, removed = surplus(n, o), surplus(o, n)
    if added: r["added"] = added
    if removed: r["removed"] = removed
    return r
def diff_entry(o, n):
    if not (isinstance(o, dict) and isinstance(n, dict)):
        return pair(o, n) if o != n else None
    r = {}
    for f in sorted(set(o) | set(n)):
        a, b = o.get(f), n.get(f)
        if a == b: continue
        if isinstance(a, list) and isinstance(b, list): r[f] = diff_list(a, b)
        elif isinstance(a, dict) and isinstance(b, dict):
            d = diff_entry(a, b)
            if d: r[f] = d
        else: r[f] = pair(a, b)
    return r or None
def diff_section(o, n):
    r = {}
    for s in sorted(set(o) | set(n)):
        if s not in o: r[s] = {"_status": "added", **n[s]}
        elif s not in n: r[s] = {"_status": "removed"}
        else:
            d = diff_entry(o[s], n[s])
            if d: r[s] = {"_status": "modified", **d}
    return r
def state_diff(o, n):
    o = o if isinstance(o, dict) else {}
    n = n if isinstance(n, dict) else {}
    r = {}
    m = {k: pair(o.get("metadata", {}).get(k), n.get("metadata", {}).get(k))
         for k in sorted(set(o.get("metadata", {})) | set(n.get("metadata", {})))
         if o.get("metadata", {}).get(k) != n.get("metadata", {}).get(k)}
    if m: r["metadata"] = m
    for s in RS:
        d = diff_section(o.get(s) or {}, n.get(s) or {})
        if d: r[s] = d
    e = diff_section((o.get("data_model") or {}).get("entities") or {},
                     (n.get("data_model") or {}).get("entities") or {})
    if e: r["data_model"] = {"entities": e}
    return r
rng = random.Random(49)
SCALARS = [1, 1.0, True, False, 0, 0.0, "1", "a", "b", "é", 2.5, 100, 11, None, "True"]
def value(depth):
    k = rng.random()
    if depth < 2 and k < 0.2: return [rng.choice(SCALARS[:-2]) for _ in range(rng.randint(0, 4))]
    if depth < 2 and k < 0.25: return [{"k": rng.choice(SCALARS)} for _ in range(rng.randint(1, 2))]
    if depth < 2 and k < 0.35: return {f: value(depth + 1) for f in rng.sample(["p", "q", "Z"], 2)}
    return rng.choice(SCALARS)
def entry():
    return {f: value(0) for f in rng.sample(["facts", "b", "a", "_x", "Ä"], rng.randint(0, 3))}
def section():
    return {s: entry() for s in rng.sample(["api", "db", "Web", "z-1"], rng.randint(0, 3))}
def document():
    d = {}
    for s in RS + ["metadata", "other"]:
        if rng.random() < 0.6: d[s] = section() if s != "metadata" else {k: value(1) for k in rng.sample(["v", "s", "i"], 2)}
    if rng.random() < 0.6: d["data_model"] = {"entities": section(), "notes": value(0)}
    return d
def mutate(d):
    d = json.loads(json.dumps(d))
    for _ in range(rng.randint(0, 3)):
        keys = list(d)
        if not keys: break
        k = rng.choice(keys)
        if k in ("metadata", "other") or not isinstance(d[k], dict): d[k] = {"v": value(1)}
        elif k == "data_model": d[k]["entities"] = section()
        else: d[k] = {**d[k], **section()} if rng.random() < 0.5 else section()
    return d
for _ in range(300):
    old = document()
    new = mutate(old) if rng.random() < 0.7 else document()
    print(json.dumps({"old": yaml.safe_dump(old, allow_unicode=True, sort_keys=False), "new": yaml.safe_dump(new, allow_unicode=True, sort_keys=False),
                      "diff": state_diff(old, new)}))
)PY";
    // Python's Counter keeps 1, 1.0 and True under whichever it saw first, and the surplus repeats
    // that one: [true, 1, 1.0] against [1] adds true twice. The sort is stable, so items with the
    // same text, such as 1 and "1", stay in the order they first appeared. The code under test has
    // to follow both to give the same output.
    const auto lines = test::output_lines(test::run_python(script));
    // Without the exact count, empty or cut-off output would pass with little or nothing compared.
    ASSERT_EQ(lines.size(), 300U);
    // Each row is one JSON object on one line: line breaks inside the YAML are escaped, so
    // splitting the output by lines keeps a row whole.
    for (const std::string& line : lines) {
        const Value row = json::parse(line);
        const std::string& old_yaml = row["old"].as_string();
        const std::string& new_yaml = row["new"].as_string();
        // Python escapes é in its JSON, so the expected diff goes through the same parser and
        // writer as the actual one before the texts are compared.
        EXPECT_EQ(diff_json(old_yaml, new_yaml), json::dump(row["diff"])) << old_yaml << "----\n"
                                                                          << new_yaml;
    }
}

}  // namespace
}  // namespace tavrin::state_document_diff
