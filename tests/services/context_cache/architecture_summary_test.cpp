/*
 * Checks how format_architecture_txt turns an architecture value into console markup, and what a
 * console then prints from it. The first test compares exact output for a table of inputs, the
 * second expects std::invalid_argument for values of the wrong shape, and the third prints the
 * result through a file-backed console. Between them they fix the split between empty data, which
 * yields a notice, and malformed data, which throws.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"

namespace tavrin::context_cache {
namespace {

using detail::format_architecture_txt;

constexpr const char* HEADING = "Architecture Overview\n\n";
// Repeats HEADING in full, so a change to the heading text has to be made in both constants.
constexpr const char* NO_DATA = "Architecture Overview\n\nNo architecture data available.\n";

TEST(ArchitectureSummary, FormatsEachSectionLineByLine) {
    // Shared by two cases that expect identical text, since a bare list is treated like a map
    // holding that list under "elements".
    const Value element{Map{{"type", "service"}, {"name", "api"}, {"description", "Serves"}}};
    struct Case {
        const char* name;
        Value architecture;
        std::string text;
    };
    // A missing key and a null value differ: an element without a name prints "unnamed", while a
    // null name prints "None". Empty text falls through to the next choice, so an empty label
    // gives way to the description and an empty title to the name. Sections come out as elements,
    // connections, decisions, whatever order the map was written in.
    const Case cases[] = {
        {"empty list", List{}, NO_DATA},
        {"empty map", Map{}, NO_DATA},
        {"empty sections", Map{{"elements", List{}}, {"connections", Value()}, {"decisions", ""}},
         NO_DATA},
        {"element list", List{element},
         std::string(HEADING) + "[bold]Elements:[/bold]\n  [dim]\\[service][/dim] api — Serves\n"},
        {"same elements under a map", Map{{"elements", List{element}}},
         std::string(HEADING) + "[bold]Elements:[/bold]\n  [dim]\\[service][/dim] api — Serves\n"},
        {"element and connection",
         Map{{"elements", List{Map{{"name", "api"}, {"description", "Serves"}}}},
             {"connections", List{Map{{"source", "api"}, {"target", "db"}, {"label", "reads"}}}}},
         std::string(HEADING) + "[bold]Elements:[/bold]\n  api — Serves\n\n"
                                "[bold]Connections:[/bold]\n  api -> db (reads)\n"},
        {"element defaults",
         List{Map{}, Map{{"type", ""}, {"name", Value()}}, Map{{"type", Value()}, {"name", 3}}},
         std::string(HEADING) + "[bold]Elements:[/bold]\n  unnamed\n  None\n  3\n"},
        {"connection defaults and labels",
         Map{{"connections",
              List{Map{},
                   Map{{"source", "a"}, {"target", "b"}, {"label", ""}, {"description", "sync"}},
                   Map{{"source", Value()}, {"target", true}}}}},
         std::string(HEADING) +
             "[bold]Connections:[/bold]\n  ? -> ?\n  a -> b (sync)\n  None -> True\n"},
        {"decisions",
         Map{{"decisions",
              List{Map{{"title", "Use queues"}, {"status", "accepted"}},
                   Map{{"title", ""}, {"name", "by name"}}, Map{{"name", Value()}}, Map{}}}},
         std::string(HEADING) +
             "[bold]Decisions:[/bold]\n  - Use queues [accepted]\n  - by name\n  - None\n"
             "  - unnamed\n"},
        {"all three in order",
         Map{{"decisions", List{Map{{"title", "D"}}}},
             {"connections", List{Map{{"source", "s"}, {"target", "t"}}}},
             {"elements", List{Map{{"name", "E"}}}}},
         std::string(HEADING) +
             "[bold]Elements:[/bold]\n  E\n\n[bold]Connections:[/bold]\n  s -> t\n\n"
             "[bold]Decisions:[/bold]\n  - D\n"},
        {"brackets in values stay", List{Map{{"name", "[red]x[/red]"}, {"description", "a [b"}}},
         std::string(HEADING) + "[bold]Elements:[/bold]\n  [red]x[/red] — a [b\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_architecture_txt(c.architecture), c.text) << c.name;
}

TEST(ArchitectureSummary, AValueOfTheWrongShapeFailsTheCall) {
    // A null is rejected as the whole architecture but accepted as a section in the table above.
    // Likewise an empty string passes for an empty section, while "abc" throws.
    const Value wrong[] = {Value(5),
                           Value("text"),
                           Value(),
                           Value(Map{{"elements", 3}}),
                           Value(Map{{"elements", "abc"}}),
                           Value(List{"not a map"}),
                           Value(Map{{"decisions", List{1}}})};
    for (const auto& architecture : wrong)
        EXPECT_THROW(format_architecture_txt(architecture), std::invalid_argument);
}

TEST(ArchitectureSummary, MarkupTheServiceSentNeverBreaksTheConsole) {
    // The name holds a closing tag with no opener, an unknown tag and an unfinished one; the
    // description ends in a backslash, directly before the newline.
    const std::string text = format_architecture_txt(
        List{Map{{"type", "svc"}, {"name", "[/bold] [nope] [bold"}, {"description", "a]b\\"}}});
    test::FileConsole piped;
    piped.console().print(text);
    // The type's brackets survive because the formatter escapes them, while its own bold and dim
    // tags vanish. Of the two final newlines, one belongs to the text and one is added by print.
    EXPECT_EQ(piped.text(),
              "Architecture Overview\n\nElements:\n  [svc] [/bold] [nope] [bold — "
              "a]b\\\n\n");
}

}  // namespace
}  // namespace tavrin::context_cache
