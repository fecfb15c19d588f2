#include "tavrin/host/mcp_answer_fit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp_answer_fit {
namespace {

std::string indented(const Value& value) {
    return json::dump(value, {.layout = json::Layout::indented});
}

std::string lines_of(std::size_t count, std::string_view word) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += std::string(word) + " " + std::to_string(index) + "\n";
    return text;
}

TEST(McpAnswerFit, AnAnswerThatFitsStaysWhole) {
    const Value answer = Map{{"memories", List{"a", "b"}}};
    const Fitted fitted = fit_document(answer, "Pass `key`.", 1000);
    EXPECT_EQ(fitted.text, indented(answer));
    EXPECT_EQ(fitted.note, std::nullopt);
    EXPECT_EQ(fit_text("a\nb", "", 1000).text, "a\nb");
}

// Each case: a JSON answer over the bound, and what the cut keeps of it.
TEST(McpAnswerFit, AJsonAnswerIsCutAtAWholeItemAndKeepsItsShape) {
    List changes;
    for (int index = 0; index < 30; ++index)
        changes.push_back(Map{{"id", index}, {"summary", std::string(80, 'x')}});
    const Value huge_memory =
        Map{{"key", "big"}, {"content", lines_of(400, "fact")}, {"metadata", Map{{"n", 1}}}};
    const struct {
        const char* name;
        Value answer;
        const char* note;
    } cases[] = {
        {"a long list", Map{{"changes", changes}},
         "This answer was cut to fit one reply (2 KiB): `changes`: 16 of its 30 entries left "
         "out. Narrow it."},
        {"one member far larger than the rest", huge_memory,
         "This answer was cut to fit one reply (2 KiB): `content`: 212 of its 400 lines left out. "
         "Narrow it."},
        {"a list whose first item alone is too long",
         Map{{"memories", List{huge_memory, huge_memory}}},
         "This answer was cut to fit one reply (2 KiB): `memories[0].content`: 218 of its 400 "
         "lines left out; `memories`: 1 of its 2 entries left out. Narrow it."},
    };
    for (const auto& c : cases) {
        const Fitted fitted = fit_document(c.answer, "Narrow it.", 2048);
        EXPECT_LE(written_size(fitted.text), 2048u) << c.name;
        EXPECT_EQ(fitted.note, std::optional<std::string>(c.note)) << c.name;
        const std::optional<Value> kept = json::try_parse(fitted.text);
        ASSERT_TRUE(kept) << c.name;
        EXPECT_EQ(kept->as_map().size(), c.answer.as_map().size()) << c.name << ": every member";
    }
    const Value kept_memory = json::parse(fit_document(huge_memory, "", 2048).text);
    EXPECT_EQ(kept_memory["metadata"], huge_memory["metadata"]) << "the small members stay whole";
    EXPECT_TRUE(huge_memory["content"].as_string().starts_with(kept_memory["content"].as_string()));
}

// A service's document may hold empty members where the budget has run out, or nest deeper
// than any cut should follow: each still gives an answer within the bound.
TEST(McpAnswerFit, EmptyAndDeeplyNestedMembersStillFit) {
    Value deep = List{std::string(4000, 'x')};
    for (int level = 0; level < 200; ++level) deep = List{deep};
    const struct {
        const char* name;
        Value answer;
    } cases[] = {
        {"an empty list under a key over the bound", Map{{std::string(3000, 'k'), List{}}}},
        {"an empty map in a list whose frame fills the bound", List{Map{}, std::string(3000, 'y')}},
        {"a list nested 200 deep", deep},
    };
    for (const auto& c : cases) {
        const Fitted fitted = fit_document(c.answer, "", 2048);
        EXPECT_LE(written_size(fitted.text), 2048u) << c.name;
        EXPECT_TRUE(fitted.note) << c.name;
    }
}

TEST(McpAnswerFit, ATextIsCutAtALineEndOrInsideItsOnlyLineNeverInsideACharacter) {
    const Fitted lines = fit_text(lines_of(100, "line"), "", 300);
    EXPECT_EQ(lines.text, text::rstrip(lines_of(34, "line")));
    EXPECT_EQ(lines.note,
              "This answer was cut to fit one reply (300 bytes): the answer: 66 of its 100 "
              "lines left out.");

    // Each "é" takes six bytes escaped; a quote two.
    for (const std::string& one_line : {std::string(400, '"'), [] {
                                            std::string accents;
                                            for (int index = 0; index < 200; ++index)
                                                accents += "\u00e9";
                                            return accents;
                                        }()}) {
        const Fitted cut = fit_text(one_line, "", 301);
        EXPECT_LE(written_size(cut.text), 301u);
        EXPECT_GE(written_size(cut.text), 295u);
        EXPECT_TRUE(text::is_valid_utf8(cut.text));
        EXPECT_TRUE(one_line.starts_with(cut.text));
        ASSERT_TRUE(cut.note);
        EXPECT_TRUE(text::contains(*cut.note, "the answer: cut after " +
                                                  std::to_string(cut.text.size()) + " of its " +
                                                  std::to_string(one_line.size()) + " bytes"))
            << *cut.note;
    }
}

}  // namespace
}  // namespace tavrin::mcp_answer_fit
