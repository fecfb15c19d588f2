/*
 * Checks how a phase value becomes a canonical token and what that token then decides: whether a
 * command line triggers a gate, and which rules of a list apply. The gate check, the command match
 * and the rule filter all take unfolded spellings such as "commit", so they build on the folding
 * tested first. Values that are not text fold to the empty token instead of failing.
 */
#include "tavrin/model/phases.hpp"

#include <gtest/gtest.h>

namespace tavrin::phases {
namespace {

TEST(FoldPhase, FoldsSpellingsToCanonicalTokens) {
    // In "pre - -\t commit" the whole run of blanks and hyphens becomes one underscore. An
    // underscore already there is not part of such a run, so "pre_ commit" ends up with two.
    // Underscores at the ends are stripped, and an unknown word such as "review" passes through.
    const std::pair<Value, const char*> cases[] = {
        {"pre commit", "pre_commit"},
        {"pre-commit", "pre_commit"},
        {"Pre--Commit", "pre_commit"},
        {"commit", "pre_commit"},
        {"  COMMIT  ", "pre_commit"},
        {"pre\tcommit", "pre_commit"},
        {"pre - -\t commit", "pre_commit"},
        {"pre\xe2\x80\x83"
         "commit",
         "pre_commit"},  // an em space is white space too
        {"push", "pre_push"},
        {"Deploy", "pre_deploy"},
        {"release", "pre_deploy"},
        {"understand", "explore"},
        {"Investigate", "explore"},
        {"pre_commit", "pre_commit"},
        {"pre_deploy", "pre_deploy"},
        {"explore", "explore"},
        {"pre_ commit", "pre__commit"},
        {"--review--", "review"},
        {"-", ""},
        {"___", ""},
        {"", ""},
        {Value(), ""},
        {Value(7), ""},
    };
    for (const auto& [raw, folded] : cases)
        EXPECT_EQ(fold_phase(raw), folded) << raw.string_or("(not text)");
}

TEST(IsGatePhase, OnlyPreCommitAndPrePushAfterFolding) {
    for (const char* gate : {"commit", "pre-commit", "PUSH", "pre_push"})
        EXPECT_TRUE(is_gate_phase(gate)) << gate;
    for (const Value& other : {Value("deploy"), Value("explore"), Value(""), Value()})
        EXPECT_FALSE(is_gate_phase(other)) << other.string_or("(none)");
}

TEST(CommandMatchesGate, FindsTheGitSubcommandAnywhereInTheCommand) {
    // The match works on plain text without parsing the shell, so quoted words after echo count
    // too. The commit gate also covers git add.
    const char* matching[] = {
        "git commit -m 'x'",
        "git add .",
        "cd repo && git add -A",
        "GIT_AUTHOR_NAME=x git commit",
        "/usr/bin/git commit",
        "git  commit",
        "git\ncommit",
        "git commit;echo done",
        "git commit&& git push",
        "git commit|tee log",
        "npm test && git commit",
        "echo 'git commit now'",
        "git commit",
    };
    for (const char* command : matching) {
        EXPECT_TRUE(command_matches_gate(command, "pre_commit")) << command;
        EXPECT_TRUE(command_matches_gate(command, "commit")) << command;
    }
    // The subcommand must follow git directly, so -C in between defeats the match. Case counts
    // here, unlike in phase names.
    const char* not_matching[] = {
        "git -C repo commit", "git --no-pager commit", "git commit-tree abc", "git add.",
        "(git commit)",       "legit commit",          "my_git commit",       "GIT COMMIT",
        "git status",         "sh -c \"git commit\"",
    };
    for (const char* command : not_matching)
        EXPECT_FALSE(command_matches_gate(command, "pre_commit")) << command;
}

TEST(CommandMatchesGate, PushGateAndNonGates) {
    EXPECT_TRUE(command_matches_gate("git push origin main", "pre_push"));
    EXPECT_FALSE(command_matches_gate("git stash push", "pre_push"));
    EXPECT_FALSE(command_matches_gate("git add .", "pre_push"));
    for (const Value& phase : {Value("explore"), Value("pre_deploy"), Value(""), Value()})
        EXPECT_FALSE(command_matches_gate("git commit", phase)) << phase.string_or("(none)");
    EXPECT_FALSE(command_matches_gate(Value(List{"git", "commit"}), "pre_commit"));
}

TEST(FilterByPhase, KeepsRulesThatApplyAlwaysOrAtTheFoldedPhase) {
    const Map always{{"name", "always"}};
    const Map empty_list{{"name", "empty"}, {"applies_at", List{}}};
    const Map not_a_list{{"name", "not a list"}, {"applies_at", "explore"}};
    const Map at_commit{{"name", "at commit"}, {"applies_at", List{"pre_commit", "explore"}}};
    // Entries of applies_at are compared as written; only the phase asked for is folded. So
    // "commit" finds "pre_commit" but neither "pre-commit" nor "commit".
    const Map hyphenated{{"name", "hyphenated"}, {"applies_at", List{"pre-commit"}}};
    const Map alias{{"name", "alias"}, {"applies_at", List{"commit"}}};
    const Map camel{{"name", "camel"}, {"appliesAt", List{"explore"}}};
    const Map empty_phase{{"name", "empty phase"}, {"applies_at", List{""}}};
    const List rules{always, empty_list, not_a_list,  at_commit,  hyphenated,
                     alias,  camel,      "not a map", empty_phase};

    EXPECT_EQ(filter_by_phase(rules, "commit"),
              (List{always, empty_list, not_a_list, at_commit, camel}));
    // " - " folds to the empty token but is not empty itself, so the list is still filtered and
    // the entry "" matches. An empty or null phase returns the list untouched, even the item that
    // is no map.
    EXPECT_EQ(filter_by_phase(rules, " - "),
              (List{always, empty_list, not_a_list, camel, empty_phase}));
    EXPECT_EQ(filter_by_phase(rules, ""), rules);
    EXPECT_EQ(filter_by_phase(rules, Value()), rules);
}

}  // namespace
}  // namespace tavrin::phases
