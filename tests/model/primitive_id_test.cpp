/*
 * Checks how a readable identifier is derived from the type and payload of a primitive. Slugify
 * turns free text into lower-case ASCII words joined by hyphens; normalize_primitive_id picks the
 * fields for each type and slugs them, or takes an explicit id nearly as it stands. Slugs are
 * tested on fixed examples and against a Python run of the same steps, identifiers on a table of
 * payloads.
 */
#include "tavrin/model/primitive_id.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/python_oracle.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::primitive_id {
namespace {

TEST(Slugify, FollowsTheSharedExamples) {
    // Dots, slashes and white space separate words, while other characters outside a-z, 0-9 and
    // the hyphen vanish: "user_profile" loses its underscore and "Q&A" becomes "qa". Hyphens are
    // stripped from the ends before the cut to 80, so 79 x's followed by " bcd" end in a hyphen.
    const std::pair<std::string, std::string> cases[] = {
        {"Payment Service", "payment-service"},
        {" API/Gateway 2.0 ", "api-gateway-2-0"},
        {"user_profile", "userprofile"},
        {"--Hello--World--", "hello-world"},
        {"Node.js", "node-js"},
        {"React (beta)", "react-beta"},
        {"Q&A", "qa"},
        {"Café Menu", "caf-menu"},
        {"Straße", "strae"},
        {"Order   Service\tDesk", "order-service-desk"},
        {"", "unnamed"},
        {"!!!", "unnamed"},
        {std::string(79, 'x') + " bcd", std::string(79, 'x') + "-"},
        {std::string(100, 'y'), std::string(80, 'y')},
        {"a.b/c", "a-b-c"},
        {"a\u00a0b\nc", "a-b-c"},
        {"\u212aelvin \u0130d", "kelvin-id"},  // lower-casing maps these into ASCII
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(detail::slugify(text), slug) << text;
}

// The hosted service's implementation runs the documented steps with Python's Unicode rules;
// generated texts full of the characters that differ between naive and full rules must agree.
TEST(Slugify, AgreesWithTheDocumentedStepsOnGeneratedTexts) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::vector<std::string> pieces{
        "A",      "z", "0", "_", "-",      ".", "/", " ", "\t", "\u00a0", "\u3000",
        "\u0085", "É", "ß", "İ", "\u212a", "&", "(", "ǅ", "Σ",  "٣",      "x"};
    std::mt19937 random(26);
    List texts;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, 12)(random);
        for (int k = 0; k < count; ++k)
            text +=
                pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        // Every hundredth text reaches the cut. The tail alone slugs to 78 q's, a hyphen and w,
        // exactly 80 characters; one more letter in front pushes the w out and leaves a trailing
        // hyphen.
        if (i % 100 == 0) text += std::string(78, 'q') + "-- w";
        texts.emplace_back(text);
    }
    // All texts go to one Python process as a JSON array. A slug is never empty and holds no line
    // break, so output line i belongs to text i.
    const auto expected =
        test::output_lines(test::run_python("import sys,json,re\n"
                                            "def slug(t):\n"
                                            "    t=(t or '').lower().strip()\n"
                                            "    t=re.sub(r'[./]',' ',t)\n"
                                            "    t=re.sub(r'[^a-z0-9\\s-]','',t)\n"
                                            "    t=re.sub(r'[\\s_]+','-',t)\n"
                                            "    t=re.sub(r'-+','-',t).strip('-')[:80]\n"
                                            "    return t or 'unnamed'\n"
                                            "for t in json.load(sys.stdin): print(slug(t))\n",
                                            json::dump(Value(texts))));
    // Stops here when lines are missing, as the loop below indexes expected by the position in
    // texts.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(detail::slugify(texts[i].as_string()), expected[i]) << texts[i].as_string();
}

TEST(NormalizePrimitiveId, FollowsTheSharedExamples) {
    struct Case {
        const char* type;
        Map payload;
        const char* identifier;
    };
    // An explicit id is trimmed but not slugged, so "Payments.Core" keeps its dot and capitals; a
    // blank one falls back to the name. A surface entry's identifier is slugged and beats method
    // and path, and a method without a path is ignored. In a connection each half has its own
    // fallback, hence "unnamed::unnamed". A capability's snake-case keys win over the camel-case
    // ones, and the type is matched with its case.
    const Case cases[] = {
        {"element", {{"name", "Payment Service"}}, "payment-service"},
        {"element", {{"descriptiveId", "  Payments.Core  "}, {"name", "x"}}, "Payments.Core"},
        {"element", {{"descriptiveId", "   "}, {"name", "API Server"}}, "api-server"},
        {"connection",
         {{"sourceElementName", "Web App"}, {"targetElementName", "Auth API"}},
         "web-app::auth-api"},
        {"connection", {{"sourceElementName", "Web App"}}, "web-app::unnamed"},
        {"connection", {}, "unnamed::unnamed"},
        {"surface_entry", {{"method", "GET"}, {"path", "/api/users/{id}"}}, "get-api-users-id"},
        {"surface_entry",
         {{"identifier", "GET /api/users"}, {"method", "POST"}, {"path", "/x"}},
         "get-api-users"},
        {"surface_entry", {{"path", "/health"}, {"name", "h"}}, "health"},
        {"surface_entry", {{"method", "GET"}, {"name", "Status"}}, "status"},
        {"surface_entry", {{"method", "GET"}}, "unnamed"},
        {"capability", {{"capability_id", "cap-7"}, {"capabilityId", "cap-12"}}, "cap-7"},
        {"capability", {{"capabilityId", " Cap.12 "}, {"capability_name", "n"}}, "Cap.12"},
        {"capability", {{"capabilityName", "Checkout Flow"}}, "checkout-flow"},
        {"capability", {{"capability_name", "A"}, {"capabilityName", "B"}}, "a"},
        {"tech_stack_entry", {{"slug", " postgres "}, {"name", "PostgreSQL 15"}}, "postgres"},
        {"tech_stack_entry", {{"name", "PostgreSQL 15"}}, "postgresql-15"},
        {"data_flow", {{"name", "Order -> Invoice"}}, "order-invoice"},
        {"data_entity", {{"name", "tech_stack"}}, "techstack"},
        {"external_service", {{"name", "Stripe API"}}, "stripe-api"},
        {"element", {{"name", 42}}, "unnamed"},
        {"element", {{"name", " \t "}}, "unnamed"},
        {"Element", {{"name", "x"}}, "unnamed"},
        {"rule", {{"name", "x"}}, "unnamed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_primitive_id(c.type, c.payload), c.identifier) << c.type;
}

TEST(NormalizePrimitiveId, ArgumentsOfAnotherKindGiveUnnamed) {
    EXPECT_EQ(normalize_primitive_id(Value(7), Map{{"name", "x"}}), "unnamed");
    EXPECT_EQ(normalize_primitive_id("element", Value(List{"x"})), "unnamed");
    EXPECT_EQ(normalize_primitive_id("element", Value()), "unnamed");
}

}  // namespace
}  // namespace tavrin::primitive_id
