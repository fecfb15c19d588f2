/*
 * Cuts answers that are too long for one reply and checks what remains. `fit_document` shortens a
 * JSON value and `fit_text` plain text; both return the kept text and, if anything was dropped, a
 * note that says what and ends with the advice passed in. Text and note share one budget, counted
 * in the escaped form the reply writes, so the tests add up both with `taken`. `advice` builds the
 * closing hint from the arguments the call already gave.
 */
#include "tavrin/host/mcp_answer_fit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp_answer_fit {
namespace {

std::string indented(const Value& value) {
    return json::dump(value, {.layout = json::Layout::indented});
}

// Each line ends with a newline, the last one too, so a text cut at a line end differs from this
// by its final newline.
std::string lines_of(std::size_t count, std::string_view word) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += std::string(word) + " " + std::to_string(index) + "\n";
    return text;
}

// What a fitted answer takes of its budget: the text and the note, as the reply writes them.
std::size_t taken(const Fitted& fitted) {
    return written_size(fitted.text) + (fitted.note ? written_size(*fitted.note) : 0);
}

// The exact counts in the expected notes below hold for this size only; another budget moves every
// cut.
constexpr std::size_t BUDGET = 4096;

TEST(McpAnswerFit, AnAnswerThatFitsStaysWhole) {
    const Value answer = Map{{"memories", List{"a", "b"}}};
    const Fitted fitted = fit_document(answer, "Pass `key`.", 1000);
    EXPECT_EQ(fitted.text, indented(answer));
    EXPECT_EQ(fitted.note, std::nullopt);
    EXPECT_EQ(fit_text("a\nb", "", 1000).text, "a\nb");
}

// Each case: a JSON answer over the budget, and what the cut keeps of it. The text and its note
// fit the budget together, the text is still JSON, and the note names the entries left out.
TEST(McpAnswerFit, AJsonAnswerIsCutAtAWholeItemAndKeepsItsShape) {
    // Of these 60 entries 21 are kept, ids 0 to 20. The note then names the first 20 left out, 21
    // to 40, and counts the other 19, which makes the 39 it reports.
    List changes;
    for (int index = 0; index < 60; ++index)
        changes.push_back(Map{{"id", index}, {"summary", std::string(80, 'x')}});
    // The long member stands between two small ones, so simply cutting the text at the budget
    // would lose `metadata`. Alone, the memory keeps 281 of its 800 lines; inside a list it keeps
    // 276, as the deeper nesting and the longer note take their share.
    const Value huge_memory =
        Map{{"key", "big"}, {"content", lines_of(800, "fact")}, {"metadata", Map{{"n", 1}}}};
    const struct {
        const char* name;
        Value answer;
        const char* note;
    } cases[] = {
        {"a long list", Map{{"changes", changes}},
         "This answer was cut to fit one reply: `changes`: 39 of its 60 entries left out (21, "
         "22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, and 19 "
         "more). Narrow it."},
        {"one member far larger than the rest", huge_memory,
         "This answer was cut to fit one reply: `content`: 519 of its 800 lines left out. "
         "Narrow it."},
        {"a list whose first item alone is too long",
         Map{{"memories", List{huge_memory, huge_memory}}},
         "This answer was cut to fit one reply: `memories[0].content`: 524 of its 800 lines left "
         "out; `memories`: 1 of its 2 entries left out (big). Narrow it."},
    };
    for (const auto& c : cases) {
        const Fitted fitted = fit_document(c.answer, "Narrow it.", BUDGET);
        EXPECT_LE(taken(fitted), BUDGET) << c.name;
        EXPECT_EQ(fitted.note, std::optional<std::string>(c.note)) << c.name;
        const std::optional<Value> kept = json::try_parse(fitted.text);
        ASSERT_TRUE(kept) << c.name;
        // Members are shortened but never dropped here, so the count at the top level stays the
        // same.
        EXPECT_EQ(kept->as_map().size(), c.answer.as_map().size()) << c.name << ": every member";
    }
    const Value kept_memory = json::parse(fit_document(huge_memory, "", BUDGET).text);
    EXPECT_EQ(kept_memory["metadata"], huge_memory["metadata"]) << "the small members stay whole";
    EXPECT_TRUE(huge_memory["content"].as_string().starts_with(kept_memory["content"].as_string()));
}

// Where not even one member fits, the answer is an empty document of its kind with the note,
// never JSON text cut short: a member whose key alone is past the budget is left out, named by
// the start of its key.
TEST(McpAnswerFit, AtTheLimitTheAnswerIsAnEmptyDocumentWithTheNote) {
    const std::string long_key(3 * BUDGET, 'k');
    Value deep = List{std::string(4 * BUDGET, 'x')};
    // In the indented layout the depth alone is past the budget: even at one space a level, 1 + 2
    // + ... + 200 is 20,100 bytes. Shortening the innermost string could therefore never be
    // enough.
    for (int level = 0; level < 200; ++level) deep = List{deep};
    const struct {
        const char* name;
        Value answer;
        const char* kept;
        const char* note_holds;
    } cases[] = {
        {"a key past the budget", Map{{long_key, List{}}}, "{}",
         "1 of its 1 entries left out (kkkkkkkkkk"},
        {"keys past the budget beside a short one", Map{{long_key, 1}, {"short", 2}}, "{}",
         "2 of its 2 entries left out"},
        {"a list nested 200 deep", deep, nullptr, "entries left out"},
        {"an empty map in a list whose frame fills the budget",
         List{Map{}, std::string(3 * BUDGET, 'y')}, nullptr, "`[1]`: cut after "},
    };
    for (const auto& c : cases) {
        const Fitted fitted = fit_document(c.answer, "Narrow it.", BUDGET);
        EXPECT_LE(taken(fitted), BUDGET) << c.name;
        EXPECT_TRUE(json::try_parse(fitted.text)) << c.name << ": " << fitted.text.substr(0, 200);
        // A null `kept` means that the exact document is left open, and only valid JSON, the size
        // and the note are checked.
        if (c.kept) {
            EXPECT_EQ(json::parse(fitted.text), json::parse(c.kept)) << c.name;
        }
        ASSERT_TRUE(fitted.note) << c.name;
        EXPECT_TRUE(text::contains(*fitted.note, c.note_holds)) << c.name << ": " << *fitted.note;
        // The long key has 12,288 characters, so a note that quoted it whole would fail here.
        EXPECT_LT(fitted.note->size(), 1000u) << c.name << ": a name is shown by its start";
    }
}

TEST(McpAnswerFit, ATextIsCutAtALineEndOrInsideItsOnlyLineNeverInsideACharacter) {
    const Fitted lines = fit_text(lines_of(1000, "line"), "Narrow it.", BUDGET);
    EXPECT_LE(taken(lines), BUDGET);
    // The number of kept lines is read from the result, then used to rebuild both the text and the
    // note, so the test holds wherever the cut falls.
    const std::size_t kept_lines = text::splitlines(lines.text).size();
    // `rstrip` takes off the newline that `lines_of` puts after its last line.
    EXPECT_EQ(lines.text, text::rstrip(lines_of(kept_lines, "line")));
    EXPECT_EQ(lines.note, "This answer was cut to fit one reply: the answer: " +
                              std::to_string(1000 - kept_lines) +
                              " of its 1000 lines left out. Narrow it.");

    // Each "é" takes six bytes escaped; a quote two.
    for (const std::string& one_line : {std::string(4 * BUDGET, '"'), [] {
                                            std::string accents;
                                            // 2000 of these are 4000 bytes as plain UTF-8, under
                                            // the budget of 4096, but 12,000 once escaped. A cut
                                            // decided on the plain size would leave this text
                                            // whole and overrun the reply.
                                            for (int index = 0; index < 2000; ++index)
                                                accents += "\u00e9";
                                            return accents;
                                        }()}) {
        const Fitted cut = fit_text(one_line, "", BUDGET);
        EXPECT_LE(taken(cut), BUDGET);
        // An empty text would pass the checks on size, encoding and prefix; this one demands that
        // at least half the budget is used.
        EXPECT_GE(written_size(cut.text), BUDGET / 2);
        EXPECT_TRUE(text::is_valid_utf8(cut.text));
        EXPECT_TRUE(one_line.starts_with(cut.text));
        ASSERT_TRUE(cut.note);
        // The note counts the plain bytes of the text, not the escaped ones the budget is measured
        // in.
        EXPECT_TRUE(text::contains(*cut.note, "the answer: cut after " +
                                                  std::to_string(cut.text.size()) + " of its " +
                                                  std::to_string(one_line.size()) + " bytes"))
            << *cut.note;
    }
}

// The note advises only what the call did not pass, and says so when the call already reads
// the least the tool answers.
TEST(McpAnswerFit, TheAdviceLeavesOutWhatTheCallPassed) {
    // The `true` marks `key` as an argument that leaves nothing to narrow: once it is passed, the
    // other two are no longer advised.
    constexpr std::array<Narrowing, 3> ways{{
        {"key", "Pass `key`.", true},
        {"search", "Pass `search`."},
        {"category", "Pass `category`."},
    }};
    // With no ways to offer, `advice` gives its text for the narrowest call, which serves below as
    // the exact expected value.
    const std::string narrowest = advice({}, Map{});
    EXPECT_TRUE(text::contains(narrowest, "narrowest")) << narrowest;
    const struct {
        Map arguments;
        std::string advised;
    } cases[] = {
        {{}, "Pass `key`. Pass `search`. Pass `category`."},
        {{{"search", "zlib"}}, "Pass `key`. Pass `category`."},
        {{{"search", ""}, {"category", Value()}}, "Pass `key`. Pass `search`. Pass `category`."},
        {{{"key", "build-flags"}}, narrowest},
        {{{"search", "zlib"}, {"category", "project"}}, "Pass `key`."},
    };
    // An empty string or a null counts as not passed, so the third case still gets all three
    // hints.
    for (const auto& c : cases)
        EXPECT_EQ(advice(ways, c.arguments), c.advised) << json::dump(Value(c.arguments));
    constexpr std::array<Narrowing, 1> one_filter{{{"severity", "Pass `severity`."}}};
    // Without the mark, an argument leads to the same text once it was the last one left to
    // advise.
    EXPECT_EQ(advice(one_filter, Map{{"severity", "error"}}), narrowest);
}

}  // namespace
}  // namespace tavrin::mcp_answer_fit
