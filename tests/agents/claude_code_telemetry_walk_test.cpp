// The telemetry walk that goes on from where the last one stopped, against the full walk, on
// generated sessions written in random pieces (lines cut anywhere, responses split over two
// pieces, a response's lines apart), and its fallbacks when the file is not the one it walked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/same_inode.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::claude_code {
namespace {

namespace fs = std::filesystem;

// What the generated lines add up to, counted the way the walk counts: the last line of a
// response gives its usage.
struct Expected {
    // Keyed by message id and request id joined with a newline. The four counts stand in the order
    // input, cache creation, cache read, output. A later line with the same key overwrites the
    // earlier counts, so a response is counted once however many lines it spans.
    std::map<std::string, std::array<std::int64_t, 4>> keyed;
    // Lines without a message id cannot be tied to one another, so each of them counts as a
    // response of its own.
    std::vector<std::array<std::int64_t, 4>> unkeyed;

    // Adds in key order, not in file order. For ordinary counts that makes no difference; for
    // counts that saturate it can, so the test with extreme counts does not use this sum.
    UsageTotals totals() const {
        UsageTotals sum;
        auto add = [&](const std::array<std::int64_t, 4>& u) {
            // The trailing 1 counts the response as one API call.
            sum += UsageTotals{u[0], u[1], u[2], u[3], 1};
        };
        for (const auto& [key, usage] : keyed) add(usage);
        for (const auto& usage : unkeyed) add(usage);
        return sum;
    }
};

// Produces session lines from a seeded random engine and records in an Expected what they should
// add up to. That record is made without parsing the lines, so it can catch a mistake that both
// walks share.
class SessionGenerator {
  public:
    // Message ids are "msg_<seed>_<n>": sessions of two seeds share no response. `extreme`:
    // counts near the ends of their range and below zero, whose saturating sum depends on the
    // order in which the responses are added.
    explicit SessionGenerator(unsigned seed, bool extreme = false)
        : random_(seed), extreme_(extreme), id_prefix_("msg_" + std::to_string(seed) + "_") {}

    // One line: a response block (a later block of an earlier response now and then), a tool
    // result, a prompt, or a line that does not decode.
    std::string line(Expected& expected) {
        // Of ten equally likely kinds, 0 is a broken line, 1 a tool result, 2 a response without
        // an id, and 3 to 9 are responses with one.
        const unsigned kind = below(10);
        // Leaves `expected` untouched: a line that does not decode must add nothing to the totals.
        // It still ends in a newline, so the line after it is unaffected.
        if (kind == 0) return "{\"type\": \"assistant\", \"message\": {broken\n";
        if (kind == 1)
            return dumped(Map{{"type", "user"},
                              {"message", Map{{"content", List{Map{{"type", "tool_result"},
                                                                   {"tool_use_id", "t1"},
                                                                   {"is_error", false}}}}}}});
        // Stays empty for kind 2. Emptiness then decides three things below: where the usage is
        // recorded, and whether the line gets an id and a request id.
        std::string message_id;
        if (kind != 2) {
            // Mostly a new response; sometimes a block of the last one or of an older one.
            const unsigned which = below(6);
            // Draw 0 picks any earlier response, draw 1 the latest, and draws 2 to 5 start a new
            // one. Before the first response exists, the guard sends 0 and 1 to a new one as well,
            // which also keeps below() from being called with 0.
            if (which == 0 && responses_ > 0)
                message_id = id_prefix_ + std::to_string(below(responses_));
            else if (which == 1 && responses_ > 0)
                message_id = id_prefix_ + std::to_string(responses_ - 1);
            else
                message_id = id_prefix_ + std::to_string(responses_++);
        }
        // Drawn afresh even for a further block of an earlier response, so the blocks of one
        // response usually differ. A walk that added them up, or kept the first one, would then
        // give another total than one that keeps the last.
        const std::array<std::int64_t, 4> usage{count(50), count(3000), count(90000), count(900)};
        if (message_id.empty())
            expected.unkeyed.push_back(usage);
        else
            expected.keyed[message_id + "\n" + request_of(message_id)] = usage;
        constexpr std::string_view TOOLS[] = {"Bash", "Read", "Skill", "Edit",
                                              "mcp__tavrin__memory_read"};
        const std::string_view tool = TOOLS[below(std::size(TOOLS))];
        // Carries the arguments of all the tools at once, so whichever tool was drawn finds its
        // own field here.
        const Map input{{"command", below(2) ? "git status" : "npm test"},
                        {"skill", "tavrin-" + std::to_string(below(3))},
                        {"key", "mem-" + std::to_string(below(3))},
                        {"file_path", "src/a.go"}};
        Map message{{"model", below(8) == 0 ? "<synthetic>" : "claude-" + std::to_string(below(3))},
                    {"usage", Map{{"input_tokens", usage[0]},
                                  {"cache_creation_input_tokens", usage[1]},
                                  {"cache_read_input_tokens", usage[2]},
                                  {"output_tokens", usage[3]}}},
                    {"content", List{Map{{"type", "tool_use"},
                                         {"id", "t" + std::to_string(below(4))},
                                         {"name", tool},
                                         {"input", input}}}}};
        // The id and the request id are written together or not at all, matching the split between
        // keyed and unkeyed above.
        if (!message_id.empty()) message.set("id", message_id);
        Map entry{{"type", "assistant"}, {"message", std::move(message)}};
        if (!message_id.empty()) entry.set("requestId", request_of(message_id));
        return dumped(entry);
    }

    // Both ends of the distribution are included, so the result is 0 to n - 1 and n must be at
    // least 1. It is public because append_in_pieces draws its piece sizes from the same engine.
    std::int64_t below(std::int64_t n) {
        return std::uniform_int_distribution<std::int64_t>(0, n - 1)(random_);
    }

  private:
    std::int64_t count(std::int64_t n) {
        if (!extreme_) return below(n);
        constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
        // With a saturating sum the order matters: MAX, MAX, -MAX gives 0, because the second MAX
        // is lost, while MAX, -MAX, MAX gives MAX. A resumed walk that added responses in another
        // order would be caught by this.
        const std::int64_t counts[] = {MAX, MAX - below(n), -MAX, -below(n), below(n)};
        return counts[below(std::size(counts))];
    }
    // Derived from the message id, so every block of a response repeats the same request id and
    // lands on the same key.
    static std::string request_of(const std::string& message_id) { return "req_" + message_id; }
    std::string dumped(const Map& entry) {
        // About one line in ten ends in CR LF, and a piece may end between the two characters.
        return json::dump(entry, {.layout = json::Layout::compact}) +
               (below(10) == 0 ? "\r\n" : "\n");
    }

    std::mt19937 random_;
    bool extreme_;
    std::string id_prefix_;
    // The number of ids handed out so far, and so also the number of the next new one. The first
    // response with an id is therefore number 0, which the fallback cases rely on when they look
    // for "msg_3_0".
    std::int64_t responses_ = 0;
};

// The generator names mem-0 to mem-2. Leaving out mem-1 makes reads of both listed and unlisted
// keys occur.
const std::set<std::string> MEMORY_KEYS{"mem-0", "mem-2"};

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next walk opens it. The file is created if it does not exist.
void append(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The full walk's telemetry parts, as comparable values.
Map telemetry_values(const UsageTotals& totals, const tool_histogram::ToolHistogram& histogram,
                     const std::optional<std::string>& model,
                     const std::optional<std::int64_t>& stable) {
    // A missing breakdown, model or stable count becomes a null value, so that absent and empty do
    // not compare equal.
    auto [breakdown, own] = histogram.result();
    return Map{{"tokens", totals.token_map()},
               {"calls", static_cast<long long>(totals.api_calls)},
               {"breakdown", breakdown ? Value(*breakdown) : Value()},
               {"own", own ? Value(*own) : Value()},
               {"skills", histogram.skill_calls()},
               {"memory", histogram.memory_reads()},
               {"model", model ? Value(*model) : Value()},
               {"stable", stable ? Value(static_cast<long long>(*stable)) : Value()}};
}

// The result is dereferenced unchecked, so the file must exist. The keys are fixed to MEMORY_KEYS;
// a test with other keys has to call walk_session itself.
Map full_walk(const fs::path& path) {
    const auto walk = walk_session(path, MEMORY_KEYS);
    return telemetry_values(walk->totals, walk->histogram, walk->latest_model,
                            walk->first_stable_tokens);
}

// Not a mere read: the call leaves its state in `store`, and the next call with that store goes on
// from there. The order of calls is thus part of what the tests check.
Map resumed_walk(const fs::path& path, const fs::path& store,
                 const std::optional<std::set<std::string>>& keys = MEMORY_KEYS) {
    const auto walk = walk_telemetry(path, keys, store);
    return telemetry_values(walk->totals, walk->histogram, walk->latest_model,
                            walk->first_stable_tokens);
}

// Writes `text` in random pieces, the resumed walk after each answering as the full walk.
void append_in_pieces(const fs::path& path, const fs::path& store, std::string_view text,
                      SessionGenerator& random, unsigned seed) {
    std::size_t written = 0;
    while (written < text.size()) {
        // Between 1 and 900 bytes, cut to what is left. At least one byte is written each time, so
        // the loop ends.
        const auto piece = std::min<std::size_t>(text.size() - written,
                                                 1 + static_cast<std::size_t>(random.below(900)));
        append(path, text.substr(written, piece));
        written += piece;
        // Checked after every piece, since a mistake made at one cut could be hidden by later
        // lines. A failed assertion leaves this helper, so the first bad offset is the one
        // reported.
        ASSERT_EQ(resumed_walk(path, store), full_walk(path))
            << "seed " << seed << " at byte " << written;
    }
}

TEST(WalkTelemetry, AppendedInRandomPiecesItAnswersAsTheFullWalk) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        test::TempDir dir;
        const fs::path path = dir / "session.jsonl";
        SessionGenerator generate(seed);
        Expected expected;
        std::string text;
        for (int n = 0; n < 60; ++n) text += generate.line(expected);
        append_in_pieces(path, dir / "store", text, generate, seed);
        // Nothing was appended since the last piece, so this walk has to answer from the
        // remembered state alone. Its totals are held against the generator's own count as well.
        const auto totals = walk_telemetry(path, MEMORY_KEYS, dir / "store")->totals;
        EXPECT_EQ(totals.token_map(), expected.totals().token_map()) << "seed " << seed;
        EXPECT_EQ(totals.api_calls, expected.totals().api_calls) << "seed " << seed;
    }
}

TEST(WalkTelemetry, CountsAtTheEndsOfTheirRangeAddUpAsInTheFullWalk) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        test::TempDir dir;
        SessionGenerator generate(seed, true);
        Expected ignored;
        std::string text;
        for (int n = 0; n < 60; ++n) text += generate.line(ignored);
        // Compared with the full walk alone, because Expected adds in key order and a saturated
        // sum may come out differently.
        append_in_pieces(dir / "session.jsonl", dir / "store", text, generate, seed);
    }
}

// A session of many lines, so that its start and its last walked bytes lie apart.
std::string long_session(unsigned seed, int lines) {
    SessionGenerator generate(seed);
    Expected ignored;
    std::string text;
    for (int n = 0; n < lines; ++n) text += generate.line(ignored);
    return text;
}

TEST(WalkTelemetry, WalksOnlyWhatWasAppended) {
    test::TempDir dir;
    const fs::path path = dir / "session.jsonl";
    std::string text = long_session(7, 200);
    append(path, text);
    // Sets the state that the second resumed walk starts from.
    const Map before = resumed_walk(path, dir / "store");
    // A change in the middle, far from both marks, is not seen again: that part is not re-read.
    const auto middle = text.find("\"output_tokens\":", text.size() / 2);
    ASSERT_NE(middle, std::string::npos);
    // Written in place with the same number of bytes, so the file keeps its inode, its size and
    // all later offsets.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "\"output_tokenz\":", 16, static_cast<off_t>(middle)), 16);
    ::close(fd);
    EXPECT_EQ(resumed_walk(path, dir / "store"), before);
    // Shows that the edit does change the answer of a walk that reads it. Without this check, the
    // equality above would prove nothing.
    EXPECT_NE(full_walk(path), before);
}

TEST(WalkTelemetry, FallsBackToTheFullWalkWhenTheFileIsNotTheOneWalked) {
    // The two seeds give different message ids, so text added from `other` never continues a
    // response of `first`.
    const std::string first = long_session(3, 200);
    const std::string other = long_session(4, 200);
    // `change` runs after a first walk has left its state in the store. `keys` are those of the
    // second walk, which differ from the first walk's in just one case.
    struct Case {
        std::string name;
        std::function<void(const fs::path& path, const fs::path& store)> change;
        std::optional<std::set<std::string>> keys = MEMORY_KEYS;
    };
    // Truncates and refills the existing file, so an existing path keeps its inode; a changed
    // inode cannot give these cases away.
    auto rewrite = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    const std::vector<Case> cases{
        {"shrank", [&](auto& path, auto&) { rewrite(path, other.substr(0, first.size() / 2)); }},
        {"replaced by a longer file",
         [&](auto& path, auto&) {
             // The rename puts another inode at the path, and the file is longer than the one
             // walked, so its size alone would look like an append.
             rewrite(path.string() + ".new", other + other);
             fs::rename(path.string() + ".new", path);
         }},
        {"its start changed",
         [&](auto& path, auto&) {
             std::string changed = first;
             // Both ids have seven characters, so everything after them stays at its offset, and
             // the added text makes the file look merely grown.
             changed.replace(changed.find("msg_3_0"), 7, "msg_3_9");
             rewrite(path, changed + other);
         }},
        {"its last walked line changed",
         [&](auto& path, auto&) {
             std::string changed = first;
             // The last usage in the walked text is renamed at equal length, which leaves the
             // start of the file as it was.
             changed.replace(changed.rfind("\"output_tokens\":"), 16, "\"output_tokenz\":");
             rewrite(path, changed + other);
         }},
        {"the remembered state is unreadable",
         [&](auto& path, auto& store) {
             // The saved state is cut off in the middle of its JSON, so it cannot be parsed.
             for (const auto& entry : fs::directory_iterator(store))
                 rewrite(entry.path(), "{\"format\": 1, \"offset\": ");
             append(path, other);
         }},
        {"the remembered state has another shape",
         [&](auto& path, auto& store) {
             for (const auto& entry : fs::directory_iterator(store)) {
                 std::ifstream in(entry.path());
                 std::string saved((std::istreambuf_iterator<char>(in)), {});
                 // Puts a bare number in front of the remembered responses. Should the saved text
                 // no longer hold this field, find() returns npos and replace() throws, so the
                 // case cannot pass without having changed anything.
                 saved.replace(saved.find("\"responses\":["), 13, "\"responses\":[7,");
                 rewrite(entry.path(), saved);
             }
             append(path, other);
         }},
        {"the memory keys changed", [&](auto& path, auto&) { append(path, other); },
         std::set<std::string>{"mem-1"}},
        {"deleted and written anew with the same start and last walked bytes",
         [&](auto& path, auto&) {
             std::string changed = first;
             const auto middle = changed.find("\"output_tokens\":", changed.size() / 2);
             // Start, end and length all equal those of the walked file, so none of them can tell
             // the two apart.
             changed.replace(middle, 16, "\"output_tokenz\":");
             test::write_anew_on_its_inode(path, changed);
         }},
        {"a line of a response counted long before came again",
         [&](auto& path, auto&) {
             // Repeats the key of the session's first response, some 200 lines back. Its usage
             // must replace the counts already added, not come on top of them.
             append(path, json::dump(Map{{"type", "assistant"},
                                         {"requestId", "req_msg_3_0"},
                                         {"message", Map{{"id", "msg_3_0"},
                                                         {"model", "claude-9"},
                                                         {"usage", Map{{"input_tokens", 3200}}}}}},
                                     {.layout = json::Layout::compact}) +
                              "\n");
         }},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path path = dir / "session.jsonl";
        append(path, first);
        // Run for its effect on the store; the answer itself is not needed.
        resumed_walk(path, dir / "store");
        c.change(path, dir / "store");
        // Calls walk_session directly because full_walk() would ignore the keys of the case.
        const auto walk = walk_session(path, c.keys);
        EXPECT_EQ(resumed_walk(path, dir / "store", c.keys),
                  telemetry_values(walk->totals, walk->histogram, walk->latest_model,
                                   walk->first_stable_tokens))
            << c.name;
    }
}

TEST(WalkTelemetry, WithoutAStoreItWalksTheWholeFile) {
    test::TempDir dir;
    const fs::path path = dir / "session.jsonl";
    append(path, long_session(5, 40));
    const auto walk = walk_telemetry(path, MEMORY_KEYS, std::nullopt);
    ASSERT_TRUE(walk);
    EXPECT_EQ(telemetry_values(walk->totals, walk->histogram, walk->latest_model,
                               walk->first_stable_tokens),
              full_walk(path));
    // A missing file yields no walk, even when a store is given.
    EXPECT_FALSE(walk_telemetry(dir / "missing.jsonl", MEMORY_KEYS, dir / "store"));
}

}  // namespace
}  // namespace tavrin::claude_code
