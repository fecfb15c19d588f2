// The architecture index: which cached facts are relevant to a question, by the words they share.

#include <array>

#include "tavrin/model/state_sections.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::architecture_index {

namespace {

// Turns text into sets of lower-case word stems and uses them to choose facts from a state
// document. tokenize makes a set, and filter_facts_by_tokens follows each dot path into the state,
// tokenizes the facts found there and keeps those that share enough stems with the source set. The
// source set must therefore come from tokenize too, or its words would not line up with the stems
// of the facts. collect_state_elements flattens the state into one map whose keys are dotted
// names. None of these functions changes the state it is given.
constexpr std::size_t MIN_STEM_LEN = 4;
// Counts distinct stems, so a fact with fewer than three of them is never kept, whatever the
// source holds.
constexpr std::size_t MIN_FACT_OVERLAP = 3;
constexpr std::size_t MIN_WORD_LEN = 3;

// Tried in this order; only the first that leaves MIN_STEM_LEN characters is cut.
constexpr std::array<std::string_view, 30> STEM_SUFFIXES{
    "ation", "ment", "ness", "ible", "able", "tion", "sion", "ence", "ance", "ious",
    "eous",  "ling", "ful",  "ing",  "ity",  "ous",  "ive",  "ism",  "ist",  "ise",
    "ize",   "ant",  "ent",  "ory",  "ary",  "ly",   "ed",   "er",   "es",   "al"};

// Technology names (tech_stack) would match almost any text, and external services say little
// about code, so neither is walked; "services" counts only where a document carries it.
constexpr std::array<std::string_view, 5> SIMILARITY_CATEGORIES{
    "architecture", "services", "capabilities", "surface_area", "data_flows"};

// Words are looked up here before stemming, so entries must be whole lower-case words. An
// inflected form needs its own entry: "test" is dropped, but "testing" passes and is stored as
// "test".
const TextSet& stop_words() {
    static const TextSet words{
        "the",    "and",    "for",   "this",   "that",   "with",   "from",   "into",   "have",
        "has",    "are",    "was",   "were",   "been",   "will",   "can",    "should", "would",
        "not",    "but",    "also",  "use",    "used",   "using",  "all",    "each",   "when",
        "which",  "where",  "what",  "how",    "who",    "other",  "than",   "then",   "only",
        "just",   "more",   "most",  "some",   "any",    "every",  "such",   "both",   "same",
        "does",   "did",    "may",   "might",  "must",   "need",   "take",   "make",   "like",
        "over",   "well",   "still", "back",   "add",    "get",    "set",    "new",    "val",
        "key",    "type",   "list",  "dict",   "str",    "int",    "def",    "cls",    "self",
        "null",   "true",   "false", "none",   "return", "import", "class",  "file",   "path",
        "data",   "item",   "value", "name",   "test",   "base",   "util",   "main",   "func",
        "init",   "run",    "log",   "err",    "res",    "req",    "ctx",    "obj",    "var",
        "config", "output", "input", "result", "update", "create", "delete", "handle", "build",
        "load",   "save",   "read",  "write",  "send",   "fetch"};
    return words;
}

// The length of the token's stem: the first suffix that leaves MIN_STEM_LEN characters is cut.
std::size_t stem_length(std::string_view token) {
    for (std::string_view suffix : STEM_SUFFIXES) {
        // "creation" has 8 characters: "ation" would need 9, so the later "tion" is cut and "crea"
        // remains. "cached" and "caching" both give "cach"; a stem need not be a real word, only
        // the same for related forms.
        if (token.ends_with(suffix) && token.size() >= suffix.size() + MIN_STEM_LEN)
            return token.size() - suffix.size();
    }
    return token.size();
}

bool is_token_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Adds the word in `word` (then clears it) when it is long enough and no stop word.
void take_word(std::string& word, TokenSet& tokens) {
    if (word.size() >= MIN_WORD_LEN && !stop_words().contains(word)) {
        // This view points into `word`, so it must be used before the clear below. A new string is
        // built only for a stem not yet in the set.
        const std::string_view stemmed(word.data(), stem_length(word));
        if (!tokens.contains(stemmed)) tokens.emplace(stemmed);
    }
    // Clears rejected words as well, or their letters would run into the next word.
    word.clear();
}

// Feeds the lower-case form of the non-ASCII character at `pos`: a few (the Kelvin sign, the
// dotted capital I) lower-case into ASCII letters, every other character separates words.
void feed_non_ascii(std::string_view text, std::size_t& pos, std::string& word, TokenSet& tokens) {
    const std::size_t start = pos;
    codepoint::next(text, pos);
    for (char c : text::lower(text.substr(start, pos - start))) {
        // The bytes of a character that stays non-ASCII all fail this test, so the first ends the
        // word and the rest find it empty. "naïve" splits into "na" and "ve", both too short to
        // keep.
        if (is_token_character(c))
            word += c;
        else
            take_word(word, tokens);
    }
}

// Returns copies in list order, so callers may move the strings out without touching the state. A
// missing or non-list value gives an empty vector, and items that are not strings are dropped.
std::vector<std::string> string_items(const Value* facts) {
    std::vector<std::string> items;
    if (facts == nullptr || !facts->is_list()) return items;
    for (const Value& fact : facts->as_list())
        if (fact.is_string()) items.push_back(fact.as_string());
    return items;
}

// Both members are always present: a missing or non-text description becomes "", and missing facts
// become an empty list.
Map element_record(const Map& entry) {
    const Value* description = entry.find("description");
    List facts;
    for (std::string& fact : string_items(entry.find("facts"))) facts.emplace_back(std::move(fact));
    return Map{{"description", description != nullptr && description->is_string()
                                   ? description->as_string()
                                   : std::string()},
               {"facts", std::move(facts)}};
}

void collect_section(const Value* section, std::string_view prefix, Map& elements) {
    if (section == nullptr || !section->is_map()) return;
    for (const auto& [key, entry] : section->as_map())
        if (entry.is_map()) elements.set(std::string(prefix) + key, element_record(entry.as_map()));
}

// Both sides are sets, so a word repeated in a fact counts once.
std::size_t shared_tokens(const TokenSet& fact_tokens, const TokenSet& source_tokens) {
    std::size_t shared = 0;
    for (const std::string& token : fact_tokens) shared += source_tokens.contains(token) ? 1 : 0;
    return shared;
}

}  // namespace

namespace detail {

std::string stem(std::string_view token) {
    return std::string(token.substr(0, stem_length(token)));
}

}  // namespace detail

TokenSet tokenize(std::string_view text) {
    TokenSet tokens;
    std::string word;
    // No increment here: feed_non_ascii moves `pos` past a whole character, and the ASCII branch
    // steps by one byte.
    for (std::size_t pos = 0; pos < text.size();) {
        // Plain char may be signed, in which case bytes from 0x80 up would be negative and miss
        // the test below.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x80) {
            feed_non_ascii(text, pos, word, tokens);
            continue;
        }
        const char c = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        if (is_token_character(c))
            word += c;
        else if (!word.empty())
            take_word(word, tokens);
        ++pos;
    }
    // A word that ends the text has no separator after it to store it.
    take_word(word, tokens);
    return tokens;
}

Map collect_state_elements(const Map& state_data) {
    Map elements;
    for (std::string_view category : SIMILARITY_CATEGORIES)
        collect_section(state_data.find(category), std::string(category) + ".", elements);
    // Entities sit one level deeper than the other sections, so the parent must be checked as a
    // map first.
    const Value* data_model = state_data.find(state_sections::DATA_MODEL);
    if (data_model != nullptr && data_model->is_map())
        collect_section(data_model->as_map().find("entities"), "data_model.entities.", elements);
    return elements;
}

// The result maps each dot path to its kept facts, in their stored order. "Validates signed
// tokens" yields "validat", "sign" and "tokens", so it is kept only when the source has all three.
Map filter_facts_by_tokens(const TokenSet& source_tokens, const std::vector<std::string>& dot_paths,
                           const Value* state_data) {
    Map relevant_facts;
    if (source_tokens.empty() || dot_paths.empty() || state_data == nullptr ||
        !state_data->truthy())
        return relevant_facts;
    for (const std::string& dot_path : dot_paths) {
        const Value* entry = resolve_dot_path(state_data, dot_path);
        if (entry == nullptr || !entry->is_map()) continue;
        List relevant;
        for (std::string& fact : string_items(entry->as_map().find("facts")))
            if (shared_tokens(tokenize(fact), source_tokens) >= MIN_FACT_OVERLAP)
                relevant.emplace_back(std::move(fact));
        // A path without relevant facts gets no key, so callers never meet an empty list.
        if (!relevant.empty()) relevant_facts.set(dot_path, std::move(relevant));
    }
    return relevant_facts;
}

}  // namespace tavrin::architecture_index
