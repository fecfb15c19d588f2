/*
 * Checks the YAML reader and writer, mainly by running the same inputs through PyYAML and
 * comparing the results. Values built here become tagged JSON text for a Python script's standard
 * input; the script starts with PYTHON_HELPERS, rebuilds the dates and prints one line per
 * comparison, which is matched to its case by position alone. The order of the cases, the dump
 * variants and the printed lines must therefore agree. The remaining tests need no Python: they
 * pin exact output, key order, error positions, and limits on depth, copying and CPU time.
 */
#include "tavrin/utils/yaml.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "support/guarded.hpp"
#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin {
namespace {

// Values in a JSON form that both sides can build and compare: dates and date-times become
// tagged objects, everything else stays as JSON has it.
Value tagged(const Value& value) {
    // The spelling must equal Python's isoformat in PYTHON_HELPERS, since the results are compared
    // as text. Date{2024, 1, 2} becomes {"$date": "2024-01-02"}; a date-time has a space, not a T,
    // between date and time, as isoformat(' ') writes it.
    if (value.is_date()) return Map{{"$date", iso_format(value.as_date())}};
    if (value.is_datetime()) return Map{{"$datetime", iso_format(value.as_datetime(), ' ')}};
    // Lists and maps are rebuilt recursively, so a date at any depth is tagged before the value is
    // written as JSON.
    if (value.is_list()) {
        List out;
        for (const Value& item : value.as_list()) out.push_back(tagged(item));
        return out;
    }
    // Only the items are converted. Keys are strings already, and they are set in the order they
    // are read, so a dump without sorting still shows the order the loader produced.
    if (value.is_map()) {
        Map out;
        for (const auto& [key, item] : value.as_map()) out.set(key, tagged(item));
        return out;
    }
    return value;
}

// Turns a value into the text that both sides compare. Comparing text keeps 1 and 1.0 apart and
// lets a NaN match a NaN, which comparing doubles would not. Leave sort_keys off where the key
// order is itself under test.
std::string canonical(const Value& value, bool sort_keys = false) {
    return json::dump(tagged(value), {.sort_keys = sort_keys});
}

// The reference side of the same conversion; non-string keys become their JSON text, as our
// loader makes them.
constexpr const char* PYTHON_HELPERS = R"(
import datetime, json, sys, yaml
def key_text(k):
    if isinstance(k, str): return k
    if isinstance(k, datetime.datetime): return k.isoformat(' ')
    if isinstance(k, datetime.date): return k.isoformat()
    return json.dumps(k)
def tagged(v):
    if isinstance(v, datetime.datetime): return {'$datetime': v.isoformat(' ')}
    if isinstance(v, datetime.date): return {'$date': v.isoformat()}
    if isinstance(v, list): return [tagged(x) for x in v]
    if isinstance(v, dict): return {key_text(k): tagged(x) for k, x in v.items()}
    return v
def untagged(v):
    if isinstance(v, list): return [untagged(x) for x in v]
    if isinstance(v, dict):
        if list(v) == ['$date']: return datetime.date.fromisoformat(v['$date'])
        if list(v) == ['$datetime']: return datetime.datetime.fromisoformat(v['$datetime'])
        return {k: untagged(x) for k, x in v.items()}
    return v
def canonical(v, sort_keys=False): return json.dumps(tagged(v), sort_keys=sort_keys)
def load(text, sort_keys=False):
    try: return canonical(yaml.safe_load(text), sort_keys)
    except Exception as e: return 'ERROR ' + type(e).__name__
)";

// 132 characters with spaces between the words, so it must be folded at PyYAML's default width of
// 80 and several times over at the width of 40 in dump_variants().
const std::string LONG_WORDS =
    "This sentence is deliberately long so that it runs past the eighty column limit of the "
    "emitter, twice over "
    "and then some more words.";

// Strings whose plain form would read back as something else, or that a plain scalar cannot hold.
List tricky_strings() {
    // Some literals are split after a hex escape, as in "\xa8" followed by "b": a hex escape takes
    // in every hex digit after it, so joining the parts would change the character. Near the end,
    // 130 times 'y' offers no space to fold at, while 79 times 'a' puts its space right at the 80
    // column limit.
    List strings = {
        "plain",
        "",
        " leading space",
        "trailing space ",
        "a: b",
        "a:b",
        "a #b",
        "a#b",
        "#x",
        "- x",
        "-x",
        "---",
        "--- x",
        "...",
        "~",
        "null",
        "Null",
        "NULL",
        "none",
        "=",
        "<<",
        "1",
        "-1",
        "+1",
        "0",
        "00",
        "017",
        "08",
        "0o17",
        "0x1F",
        "0b101",
        "1_000",
        "1:30",
        "1:30:45",
        "1:75",
        "190:20:30.15",
        "1.0",
        "1.",
        ".5",
        "1e3",
        "1.5e3",
        "1.5e+3",
        "-1.5E-3",
        ".inf",
        "-.Inf",
        "+.INF",
        ".nan",
        ".NaN",
        "NaN",
        "inf",
        "2024-01-02",
        "2024-1-2",
        "2024-01-02 10:00:00",
        "2024-01-02T10:00:00Z",
        "2024-01-02t10:00:00.5+05:30",
        "2024-01-02 10:00:00 -5",
        "2024-13-45",
        "y",
        "n",
        "Y",
        "N",
        "caf\xc3\xa9",
        "\xe2\x82\xac 5",
        "\xf0\x9f\x98\x80 emoji",
        "\xc2\xa0nbsp",
        "a\xe2\x80\xa8"
        "b",
        "\xef\xbb\xbf"
        "bom",
        "\xee\x80\x80private",
        "a\nb",
        "a\nb\n",
        "a\n\nb",
        "\n",
        "\n\nx",
        "line one\n  indented two\n",
        "trailing space \nnext",
        "tab\there",
        "\ttab first",
        "nul\x01"
        "char",
        "bell\x07",
        "del\x7f",
        "it's",
        "say \"hi\"",
        "both ' and \"",
        "back\\slash",
        "@at",
        "`tick",
        "%pct",
        "!bang",
        "&amp",
        "*star",
        "|pipe",
        ">gt",
        "'q",
        "\"q",
        "{x",
        "[x",
        "x]",
        "x, y",
        "?x",
        "? x",
        ":x",
        ": x",
        "x:",
        "http://example.com/a?b=c#d",
        "key: value # comment",
        LONG_WORDS,
        "x" + std::string(130, 'y'),
        std::string(79, 'a') + " " + std::string(10, 'b'),
        "caf\xc3\xa9 " + LONG_WORDS,
        "a\tb " + LONG_WORDS,
        LONG_WORDS + "\n" + LONG_WORDS,
        "it's " + LONG_WORDS,
        std::string(70, 'w') + "  double  spaces  " + std::string(20, 'z'),
    };
    // Adds the words YAML 1.1 reads as booleans, four forms for each of the six: "yes" gives
    // "yes", "Yes", "YES" and "yes!". The first three need quotes to stay strings; the last is a
    // near miss that is no boolean.
    for (const char* word : {"yes", "no", "true", "false", "on", "off"}) {
        std::string lower = word, title = word, upper = word;
        // The words are plain ASCII, so the char passed to toupper is not negative, which that
        // function requires.
        title[0] = static_cast<char>(std::toupper(title[0]));
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        for (const auto& form : {lower, title, upper, std::string(word) + "!"})
            strings.push_back(form);
    }
    return strings;
}

// Builds the values for the comparison with safe_dump. The position in the returned list is the
// case number in failure messages.
List dump_cases() {
    const double inf = std::numeric_limits<double>::infinity();
    List cases;
    // Each string is tried as the whole document, as a map value, and as a key with a list under
    // it, because the quoting and line breaking a scalar needs depend on where it stands.
    for (const Value& s : tricky_strings()) {
        cases.push_back(s);
        cases.push_back(Map{{"key", s}});
        cases.push_back(Map{{s.as_string(), List{s}}});
    }
    // In a DateTime the last field is absent when no zone is given and 0 for UTC. In the long
    // keys, PyYAML's limit is a length below 128 with the five characters of "!!str" counted: 122
    // + 5 = 127 fits, 123 + 5 = 128 does not. The keys starting with é show that characters count,
    // not bytes: é and 121 times 'd' are 122 characters in 123 bytes and still fit. Integers past
    // 64 bits are built from text, as no literal could hold them.
    const List others = {
        Value(),
        true,
        false,
        0,
        -42,
        1.0,
        -0.0,
        0.1,
        1e16,
        1.5e-7,
        1e300,
        inf,
        -inf,
        std::nan(""),
        Date{2024, 1, 2},
        DateTime{{2024, 1, 2}, 3, 4, 5, 0, std::nullopt},
        DateTime{{2024, 1, 2}, 3, 4, 5, 6, 0},
        DateTime{{2024, 1, 2}, 3, 4, 5, 0, -330},
        List{},
        Map{},
        List{List{}},
        List{Map{}},
        Map{{"a", List{}}},
        Map{{"a", Map{}}},
        List{List{1, 2}, List{3, List{4, List{}}}},
        List{Map{{"b", 1}, {"a", List{1, Map{{"c", Value()}, {"d", Map{{"e", "f"}}}}}}}},
        Map{{"z", 1},
            {"a", 2},
            {"\xc3\xa9", 3},
            {"1", 4},
            {"", 5},
            {"\xf0\x9f\x98\x80", 6},
            {"B", 7}},
        Map{{"list", List{"a", Map{{"b", List{1, 2}}}, List{3, List{4}}}},
            {"nested", Map{{"deep", Map{{"er", 1}}}}}},
        Map{{"multi\nline key", 1}, {std::string(130, 'k'), 2}, {"yes", "no"}, {"null", Value()}},
        // The simple-key limit counts the key's tag too: 122 characters is the longest.
        Map{{std::string(122, 'a'), 1},
            {std::string(123, 'b'), 2},
            {std::string(127, 'c'), 3},
            {"\xc3\xa9" + std::string(121, 'd'), 4},
            {"\xc3\xa9" + std::string(122, 'e'), 5}},
        List{Value::integer("9223372036854775808"), Value::integer("-9223372036854775809"),
             Value::integer("123456789012345678901234567890")},
        Map{{"id", Value::integer("18446744073709551616")}},
        Map{{"when", Date{2024, 5, 1}},
            {"at", DateTime{{2024, 5, 1}, 10, 0, 0, 0, 0}},
            {"ratio", 0.25}},
        Map{{"text", LONG_WORDS}, {"items", List{LONG_WORDS, "short"}}},
    };
    cases.insert(cases.end(), others.begin(), others.end());
    return cases;
}

// One set of dump settings, written twice: as options for our writer and as keyword arguments for
// safe_dump. Both must say the same, or the comparison fails for reasons that have nothing to do
// with the writer.
struct DumpVariant {
    yaml::DumpOptions options;
    std::string python;
};

// The index in this list also selects the entry of "ours" and the printed line in the test below.
// The first entry has no arguments, so it checks that the defaults of both writers agree; the call
// then reads safe_dump(v, ), which Python accepts.
const std::vector<DumpVariant>& dump_variants() {
    static const std::vector<DumpVariant> variants = {
        {{}, ""},
        {{.sort_keys = false}, "sort_keys=False"},
        {{.allow_unicode = true}, "allow_unicode=True"},
        {{.explicit_start = true}, "explicit_start=True"},
        {{.indent = 4, .width = 40}, "indent=4, width=40"},
        {{.default_flow_style = true}, "default_flow_style=True"},
    };
    return variants;
}

TEST(YamlDump, MatchesPyYamlSafeDumpByteForByteAndReadsBackInBothLoaders) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const List cases = dump_cases();
    const auto& variants = dump_variants();
    // Each entry carries the value for Python to dump itself and our own dumps of it, one per
    // variant in the order of the list, so a single Python run can check both directions.
    List input;
    for (const Value& value : cases) {
        List ours;
        for (const auto& variant : variants) ours.push_back(yaml::dump(value, variant.options));
        input.push_back(Map{{"value", tagged(value)}, {"ours", ours}});
    }
    std::string script = std::string(PYTHON_HELPERS) +
                         "for case in json.load(sys.stdin):\n"
                         " v = untagged(case['value'])\n";
    // Adds one print per variant to the body of the Python loop, indented by one space to stay
    // inside it. For i = 1 it prints a pair: safe_dump(v, sort_keys=False), and what PyYAML reads
    // from ours[1], with keys sorted. json.dumps escapes the line breaks within a dump, so a pair
    // takes exactly one line.
    for (std::size_t i = 0; i < variants.size(); ++i) {
        script += " print(json.dumps([yaml.safe_dump(v, " + variants[i].python +
                  "), load(case['ours'][" + std::to_string(i) + "], True)]))\n";
    }
    const auto lines = test::output_lines(test::run_python(script, json::dump(Value(input))));
    // Must be fatal: the loops below index the lines by case and variant, and a script that
    // stopped early would leave them reading past the end.
    ASSERT_EQ(lines.size(), cases.size() * variants.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        // Sorted, as a dump with sorted keys reads back in another order.
        const std::string expected_value = canonical(cases[c], true);
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const List reference = json::parse(lines[c * variants.size() + v]).as_list();
            const std::string ours = input[c]["ours"].as_list()[v].as_string();
            const std::string context =
                "case " + std::to_string(c) + " " + expected_value + " with " + variants[v].python;
            // Three separate checks: the two dumps are the same bytes, PyYAML reads our dump back
            // as the value, and so does our loader. If PyYAML refuses our dump, reference[1] is
            // "ERROR" and the exception's name, so the mismatch shows the cause.
            EXPECT_EQ(ours, reference[0].as_string()) << context;
            EXPECT_EQ(reference[1].as_string(), expected_value)
                << "read back by the reference: " << context;
            EXPECT_EQ(canonical(yaml::load(ours), true), expected_value)
                << "read back by ours: " << context;
        }
    }
}

// Documents for the loader, valid and invalid mixed. No expected result is given here, because the
// test takes it from PyYAML, so a new text can be added without further changes.
const std::vector<std::string>& load_texts() {
    static const std::vector<std::string> texts = {
        "",
        "# only a comment\n",
        "---\n...\n",
        "plain\n...\n",
        "a: 1\nb: [1, 2, {c: d}]\nc: {x: y, 'z': \"w\"}\n",
        "- ~\n- null\n- Null\n- NULL\n- nULL\n-\n- ''\n- \"null\"\n",
        "[yes, Yes, YES, yEs, no, No, NO, true, True, TRUE, false, False, FALSE, on, On, ON, off, "
        "Off, OFF, y, n]\n",
        "[0, -0, +1, 1_000, 017, 0o17, 08, 0x1F, -0xff, 0b1010, -0b1_0, 1:30, -1:30:00, 1:75, "
        "0:30]\n",
        "[1.5, -1., .5, +.5, 1e3, 1.5e3, 1.5e+3, -1.5E-3, 1_0.5_0, 1:30.5, .inf, -.Inf, +.INF, "
        ".nan, .NaN, .NAN, NaN]\n",
        "[9223372036854775807, -9223372036854775808, 123456789012345678901234567890.0, 1e400, "
        "1.0e+400]\n",
        "[2024-01-02, 2024-1-2, 2024-01-02 10:00:00, 2024-1-2T1:02:03Z, "
        "2024-01-02t10:00:00.1234567+05:30,"
        " 2024-01-02 10:00:00 -5, 2024-01-02   10:00:00.5, 2024-02-29]\n",
        "quoted: ['yes', \"1\", '2024-01-02', '~', \"\"]\n",
        "literal: |\n  line one\n    line two\n\nfolded: >\n  a\n  b\n\n  c\nkeep: |+\n  "
        "x\n\nstrip: >-\n  y\n",
        "multi: plain text\n  continued here\nquoted: \"a\\tb\\u00e9\\x41\\U0001F600\"\nsingle: "
        "'it''s'\n",
        "base: &base {a: 1, b: 2}\nmerged:\n  <<: *base\n  b: 3\n  c: 4\n",
        "- &a {x: 1, y: 1}\n- &b {y: 2, z: 2}\n- {<<: [*a, *b], w: 0}\n- {<<: [*b, *a]}\n- {<<: "
        "*a, <<: {q: 1}}\n",
        "anchor: &s scalar\nalias: *s\nlist: &l [1, 2]\nagain: *l\n",
        "1: int\n1.5: float\n~: null\n2024-01-02: date\n'quoted': q\n0x10: hex\n2024-01-02 "
        "10:00:00: dt\n",
        "true: bool\nno: other\n.inf: i\n",
        "dup: 1\nother: 2\ndup: 3\n",
        "- ! 12\n- ! '12'\n- ! \"yes\"\n- ! ''\n",
        "[!!str 12, !!int '12', !!float 1, !!bool yes, !!null x, !!timestamp '2024-01-02', "
        "!!str]\n",
        "? complex key\n: value\n? |\n  block key\n: v2\n",
        "{a: [1, {b: [2, [3, []]]}], e: {}}\n",
        "\xef\xbb\xbf"
        "bom: caf\xc3\xa9\n",
        "key: value # trailing comment\n# full line\nurl: http://x.y/z#frag\n",
        "a: 1\n---\nb: 2\n",
        "a: [1, 2\n",
        "a: b: c\n",
        "- a\nb: c\n",
        "key: *missing\n",
        "? [1, 2]\n: v\n",
        "{[1]: 2}\n",
        "x: 2024-13-01\n",
        "x: 2024-02-30\n",
        "x: =\n",
        "x: <<\n",
        "<<: [1]\n",
        "<<: 1\n",
        "x: !!python/object:os.system x\n",
        "x: !custom 1\n",
        "x: !!set {a, b}\n",
        "x: !!binary aGVsbG8=\n",
        "a: \"unterminated\n",
        "\tbad: tab\n",
        "x: \x01\n",
        "x: 0b_\n",
        // A colon right before a flow indicator ends a key without a value.
        "k: {b:}\n",
        "k: [a:b, b:]\n",
        "{a:, b: 1}\n",
        "[a:[b], c:{d: 1}, http://x:, e::]\n",
        "- {a:}\n- \"c:}\"\n- '[d:]'\n- |\n  {e:}\n",
        "{a: b:}\n",
        "{a:?}\n",
        // Integers beyond 64 bits keep their exact value, in every notation.
        "[9223372036854775808, -9223372036854775809, 0x1FFFFFFFFFFFFFFFFFFFF, "
        "0b11111111111111111111111111111111111111111111111111111111111111111, "
        "01777777777777777777777777, 1:0:0:0:0:0:0:0:0:0:0:0, 123456789012345678901234567890, "
        "-0x8000000000000000, 1_000_000_000_000_000_000_000]\n",
        "18446744073709551616: big\n",
        "[8:38:52:40.258374435951, 123456789012345678901234567890.0]\n",
        // A tagged integer or float is read as Python's int() and float() read text.
        "[!!int 0o17, !!int \" 12\", !!int \"-0x1F\", !!int 0O17, !!int \" -12 \", !!int \"+ 12\", "
        "!!int \"0b0b11\", !!int \"1: 30\", !!int \"\\t7\\n\", !!float \" 1.5\", !!float "
        "\"+1.5\"]\n",
        "x: !!int 08\n",
        "x: !!int \"\"\n",
        "x: !!int \"0x\"\n",
    };
    return texts;
}

TEST(YamlLoad, TypesEveryScalarFormAsPyYamlSafeLoad) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const auto& texts = load_texts();
    List input;
    for (const auto& text : texts) input.push_back(text);
    // load() is called without sorting, so the order of the keys in a map is compared too,
    // including where a repeated or merged key ends up.
    const std::string script =
        std::string(PYTHON_HELPERS) + "for text in json.load(sys.stdin): print(load(text))\n";
    const auto lines = test::output_lines(test::run_python(script, json::dump(Value(input))));
    ASSERT_EQ(lines.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A loaded value cannot be mistaken for this mark: canonical text is JSON, where a string
        // saying ERROR starts with a quote. Only the refusal has to match, not the kind of Python
        // exception. Both entry points are checked, the throwing one and the one that returns
        // nullopt.
        if (lines[i].starts_with("ERROR")) {
            EXPECT_THROW(yaml::load(texts[i]), yaml::ParseError) << texts[i];
            EXPECT_EQ(yaml::try_load(texts[i]), std::nullopt) << texts[i];
        } else {
            // Catching the error here names the text that failed and lets the loop go on with the
            // others.
            try {
                EXPECT_EQ(canonical(yaml::load(texts[i])), lines[i]) << texts[i];
            } catch (const yaml::ParseError& error) {
                ADD_FAILURE() << texts[i] << " failed: " << error.what();
            }
        }
    }
}

TEST(YamlLoad, KeepsKeyOrderAndIntegerKinds) {
    // The repeated key b keeps its first place but takes the last value: the keys read b, a, c,
    // and b is 0x10, that is 16.
    const Value doc = yaml::load("b: 1\na: 1.0\nc: !!float 2\nb: 0x10\n");
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.as_map()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(doc["b"].is_int());
    EXPECT_EQ(doc["b"].as_int(), 16);
    EXPECT_TRUE(doc["a"].is_float());
    // The tag decides the kind here: 2 alone would be an integer, and !!float makes it a float.
    EXPECT_TRUE(doc["c"].is_float());
    // A trailing Z gives an offset of 0, which is not the same as a date-time without a zone.
    EXPECT_EQ(yaml::load("t: 2024-05-01T10:00:00Z")["t"],
              Value(DateTime{{2024, 5, 1}, 10, 0, 0, 0, 0}));
}

TEST(YamlLoad, ErrorsSayWhere) {
    struct Case {
        std::string text;
        std::string message_part;
    };
    const Case cases[] = {
        {"a: 1\nb: [1, 2\n", "line 3, column 1"},
        {"a: 1\n  b: 2\n", "line 2, column 4"},
        {"a: 1\nb: *nope\n", "line 2, column 4: found undefined alias 'nope'"},
        {"a:\n  - 1\n  - x: 2024-02-30\n", "line 3, column 8: invalid date '2024-02-30'"},
        {"x: 1\n---\ny: 2\n", "line 2, column 1: expected a single document"},
        {"a: \xff\n", "invalid"},
    };
    for (const auto& c : cases) {
        try {
            yaml::load(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const yaml::ParseError& error) {
            // Only a part of the message is compared, so the wording around it may change while
            // the position must stay.
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                << error.what() << " should hold " << c.message_part;
        }
    }
}

TEST(YamlLoad, RefusesDocumentsThatWouldExhaustMemoryOrStack) {
    // A small text with a huge expansion: a holds ten items and each of the nine lists after it
    // holds ten aliases of the one before, so b stands for 100 items and j for 10^10.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char name = 'b'; name <= 'j'; ++name) {
        laughs += std::string(1, name) + ": &" + name + " [";
        for (int i = 0; i < 10; ++i)
            laughs += std::string(i ? ", *" : "*") + static_cast<char>(name - 1);
        laughs += "]\n";
    }
    EXPECT_THROW(yaml::load(laughs), yaml::ParseError);
    EXPECT_THROW(yaml::load(std::string(5000, '[') + std::string(5000, ']')), yaml::ParseError);
    // An alias adds its anchor's depth to the depth where it stands.
    const std::string deep_anchor = "a: &a " + std::string(900, '[') + std::string(900, ']') + "\n";
    // A depth of 900 is accepted by itself. Below, 200 lists around the alias bring it to 1,100
    // and are refused, while two lists bring it to 902 and pass, so the refusal comes from the sum
    // and not from the use of an alias.
    EXPECT_NO_THROW(yaml::load(deep_anchor));
    EXPECT_THROW(yaml::load(deep_anchor + "b: " + std::string(200, '[') + "*a" +
                            std::string(200, ']') + "\n"),
                 yaml::ParseError);
    EXPECT_NO_THROW(yaml::load(deep_anchor + "b: [[*a]]\n"));
}

// A 64 KiB scalar aliased 40,000 times is a 225 KB file that would copy in 2.5 GB.
TEST(YamlLoad, AliasesAreLimitedByTheSizeOfWhatTheyCopyIn) {
    const std::string scalar(64 * 1024, 'x');
    // Builds a list of the given number of aliases to one large scalar. The comma left before the
    // closing bracket is allowed in YAML and adds no item, as the size of 100 below confirms.
    const auto aliased = [&](int times) {
        std::string text = "a: &big " + scalar + "\nb: [";
        for (int i = 0; i < times; ++i) text += "*big, ";
        return text + "]\n";
    };
    EXPECT_EQ(yaml::load(aliased(100))["b"].as_list().size(), 100u);
    // 100 copies of 64 KiB come to 6.25 MiB and pass; 300 come to 18.75 MiB, a little over the
    // limit of 16 MiB. The count of 40,000 shows that the error also comes at a size that would be
    // costly to copy first.
    for (int times : {300, 40'000}) {
        try {
            yaml::load(aliased(times));
            ADD_FAILURE() << times << " aliases were copied in";
        } catch (const yaml::ParseError& error) {
            EXPECT_NE(std::string(error.what()).find("aliases expand to more than 16 MiB"),
                      std::string::npos)
                << error.what();
        }
    }
}

// Keeping an anchor's value is a copy as well: nested anchors copy every level's subtree again,
// so a file of a megabyte without a single alias would ask for gigabytes.
TEST(YamlLoad, NestedAnchorsWithoutAliasesAreLimitedByWhatTheyCopy) {
    // Gives &l0 [x..., &l1 [x..., and so on down to "end". The value of an outer anchor contains
    // the filler of the levels inside it, so keeping them separately copies 500 + 499 + ... + 1 =
    // 125,250 fillers of 2,000 bytes, about 250 MB. The nesting of 500 stays below the 900
    // accepted above, so the depth limit is not what stops it.
    const std::string filler(2000, 'x');
    std::string text;
    for (int level = 0; level < 500; ++level)
        text += "&l" + std::to_string(level) + " [" + filler + ", ";
    text += "end" + std::string(500, ']') + "\n";
    // The function passed in returns true only for the expected message. A load that succeeds and
    // a parse error with other words both give false.
    const std::string outcome = test::run_guarded([&] {
        try {
            yaml::load(text);
        } catch (const yaml::ParseError& error) {
            return std::string(error.what()).find("anchors and aliases copy more than 16 MiB") !=
                   std::string::npos;
        }
        return false;
    });
    EXPECT_EQ(outcome, "passed");
    // Anchors that copy little stay readable.
    EXPECT_EQ(yaml::load("a: &x [1, 2]\nb: *x\n")["b"].as_list().size(), 2u);
}

// Not a speed test (bench/map_bench has the figures): a bound on CPU time far above what
// reading in linear time takes here, which lookups that scan the keys (tens of seconds for this
// many keys) cannot meet.
TEST(YamlLoad, AMapOfTwoHundredThousandKeysIsReadWithoutScanningItsKeys) {
    // The text is valid as JSON and as a YAML flow map, so both readers get the same input. The
    // last entry repeats key7, which makes the reader find an early key again after 200,000
    // others.
    std::string text = "{";
    for (int i = 0; i < 200'000; ++i)
        text += "\"key" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"key7\": -1}";
    // CPU time of this thread, not time on the clock, so a busy machine that makes the test wait
    // does not bring it nearer to the bound.
    const auto cpu_seconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    for (const auto& read : {std::function<Value(std::string_view)>(json::parse),
                             std::function<Value(std::string_view)>(yaml::load)}) {
        const double start = cpu_seconds();
        const Value doc = read(text);
        EXPECT_LT(cpu_seconds() - start, 30.0);
        const Map& map = doc.as_map();
        // The repeated key7 must replace the value in place: the size stays 200,000, key199999 is
        // still the last key, and key7 reads as -1.
        ASSERT_EQ(map.size(), 200'000u);
        EXPECT_EQ(map.begin()->first, "key0");
        EXPECT_EQ((map.end() - 1)->first, "key199999");
        EXPECT_EQ(doc["key7"], Value(-1));
        EXPECT_EQ(doc["key123456"], Value(123456));
    }
}

TEST(YamlLoad, RecursiveAliasIsAnErrorNotACrash) {
    // The alias stands inside the very list its anchor names, so that list is not complete when
    // the alias is met.
    EXPECT_THROW(yaml::load("a: &a [*a]\n"), yaml::ParseError);
}

TEST(YamlLoadAll, ReadsEveryDocumentOfAStream) {
    // Four documents: a map, a list, a scalar on the marker line itself, and a last marker with
    // nothing after it, which reads as null. An empty stream differs from that last one: it holds
    // no document, so the result is empty.
    const auto docs = yaml::load_all("a: 1\n---\n- x\n--- plain\n...\n---\n");
    const std::vector<Value> expected = {Map{{"a", 1}}, List{"x"}, "plain", Value()};
    EXPECT_EQ(docs, expected);
    EXPECT_TRUE(yaml::load_all("").empty());
}

TEST(YamlDump, LayoutOfAConfigurationFile) {
    const Value config = Map{
        {"project_id", 42},
        {"installed_at", "2024-05-01T10:00:00Z"},
        {"agents", List{"claude-code", "cursor"}},
        {"cache", Map{{"etags", Map{}}, {"last_synced", Value()}}},
        {"name", "caf\xc3\xa9"},
    };
    // By default keys are sorted and é is written as \xE9, which needs double quotes. The
    // date-time is a string in the config, so it gets quotes; plain, it would read back as a
    // timestamp.
    EXPECT_EQ(yaml::dump(config),
              "agents:\n- claude-code\n- cursor\ncache:\n  etags: {}\n  last_synced: null\n"
              "installed_at: '2024-05-01T10:00:00Z'\nname: \"caf\\xE9\"\nproject_id: 42\n");
    // With both options changed the keys keep the order in which they were set and é is written as
    // it is. The quotes around the date-time stay, as they do not depend on these options.
    EXPECT_EQ(
        yaml::dump(config, {.sort_keys = false, .allow_unicode = true}),
        "project_id: 42\ninstalled_at: '2024-05-01T10:00:00Z'\nagents:\n- claude-code\n- cursor\n"
        "cache:\n  etags: {}\n  last_synced: null\nname: caf\xc3\xa9\n");
    EXPECT_EQ(yaml::dump(Map{}), "{}\n");
    // A plain scalar that is the whole document is followed by the end marker "...", as PyYAML
    // writes it.
    EXPECT_EQ(yaml::dump("x"), "x\n...\n");
}

}  // namespace
}  // namespace tavrin
