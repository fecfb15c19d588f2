/*
 * Holds the starting texts of a change spec as compile-time constants: a proposal, two forms of
 * the design, a task list, a general delta, seven technical deltas and a capability delta. Each is
 * a view of a raw string literal, which lives for the whole program, so copies of the view stay
 * valid. The table at the end pairs a file stem with each technical delta and takes its views from
 * the constants above it, so those must be declared first. Texts with a placeholder need a
 * substitution before they are written; the others can be written as they stand.
 */
#pragma once
// OpenSpec template stubs for change spec scaffolding. The texts become files that people and
// agents edit afterwards, so every heading, comment prompt and checkbox line is part of the
// contract. The only braces are the placeholders `{affected_elements}` and `{domain}`, which the
// scaffold fills; angle-bracket words such as "<name>" are literal text.

#include <array>
#include <string_view>
#include <utility>

namespace tavrin::spec_templates {

// The text starts right after the opening parenthesis, so the file has no blank first line, and it
// ends with a newline. The sequence of a closing parenthesis and a double quote would end the
// literal early, here and in the texts below.
inline constexpr std::string_view PROPOSAL_TEMPLATE = R"(## Problem & Motivation

<!-- What problem does this feature solve? Who is affected? Why do we want to solve it? -->

## Proposed Solution

<!-- High-level approach. What changes? What stays the same? Why do it this way? -->

## Acceptance Criteria

<!-- Bullet list of must-haves for this feature to be considered complete. -->
- [ ]
)";

// The placeholder stands alone between blank lines, so a text of several lines can replace it
// without running into the headings around it.
inline constexpr std::string_view DESIGN_TEMPLATE = R"(## Design

<!-- Technical design for this feature. -->

### Affected Elements

{affected_elements}

### Approach

<!-- How will this be implemented? Key decisions and trade-offs. -->

### Architecture Changes

<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or services/dependencies. -->

### Architecture Decisions

<!-- Any new or modified architecture decisions. -->
)";

// Same wording as DESIGN_TEMPLATE without the Affected Elements section, so an empty element text
// leaves no bare heading behind. An edit to a shared section has to be made in both.
inline constexpr std::string_view DESIGN_TEMPLATE_NO_CONTEXT = R"(## Design

<!-- Technical design for this feature. -->

### Approach

<!-- How will this be implemented? Key decisions and trade-offs. -->

### Architecture Changes

<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or services/dependencies. -->

### Architecture Decisions

<!-- Any new or modified architecture decisions. -->
)";

inline constexpr std::string_view TASKS_TEMPLATE = R"(## Tasks

<!-- Implementation checklist. -->
- [ ]
)";

// The three section headings recur in the typed deltas below; keep them spelled alike when
// changing one.
inline constexpr std::string_view DELTA_SPEC_TEMPLATE = R"(## ADDED

<!-- New requirements for this feature. Use ### Requirement: <name> format. -->

## MODIFIED

<!-- Changes to existing requirements. Use ### Requirement: <name> format. -->

## REMOVED

<!-- Requirements being removed. Use ### Requirement: <name> format. -->
)";

// The sample entries sit inside an HTML comment, so rendered Markdown hides them until an author
// writes real ones. The arrow is not ASCII: in UTF-8 it takes three bytes, which the view's size
// counts.
inline constexpr std::string_view ARCHITECTURE_DELTA_TEMPLATE = R"(# Architecture deltas

Declare new, modified, or removed architecture elements (services,
modules, components). For connections between elements, use the form
`### Requirement: Source → Target` (the arrow signals a connection).

## ADDED

<!--
### Requirement: Rate Limit Store
In-memory cache for per-user rate limits.

### Requirement: Auth Service → Rate Limit Store
Auth service consults rate limit store on every login.
-->

## MODIFIED

## REMOVED
)";

inline constexpr std::string_view DATA_MODEL_DELTA_TEMPLATE = R"(# Data Model deltas

Declare data entities introduced, modified, or removed by this change.

## ADDED

<!--
### Requirement: Rate Limit Bucket
Per-user request budget with sliding window.
-->

## MODIFIED

## REMOVED
)";

// An entry's name here is the method, a space and the path, as in the sample.
inline constexpr std::string_view SURFACE_AREA_DELTA_TEMPLATE = R"(# Surface Area deltas

Declare external contracts: REST endpoints, CLI commands, queues, etc.
HTTP entries: use `### Requirement: METHOD /path` (e.g. `POST /api/auth/login`).

## ADDED

<!--
### Requirement: POST /api/auth/login
Returns session token for valid credentials.
-->

## MODIFIED

## REMOVED
)";

inline constexpr std::string_view DATA_FLOWS_DELTA_TEMPLATE = R"(# Data Flow deltas

Declare end-to-end data movement paths.

## ADDED

<!--
### Requirement: Login Throttling
Login attempts pass through rate limit store before authentication.
-->

## MODIFIED

## REMOVED
)";

// Covers what the project depends on as a running service, such as the sample cluster; the library
// of the same name is the sample of the tech stack text.
inline constexpr std::string_view EXTERNAL_SERVICES_DELTA_TEMPLATE = R"(# External Services deltas

Declare third-party / infrastructure dependencies.

## ADDED

<!--
### Requirement: Redis Cluster
In-region rate-limit storage backend.
-->

## MODIFIED

## REMOVED
)";

inline constexpr std::string_view TECH_STACK_DELTA_TEMPLATE = R"(# Tech Stack deltas

Declare languages, frameworks, libraries, and tools.

## ADDED

<!--
### Requirement: redis
Added as the rate-limit cache backend.
-->

## MODIFIED

## REMOVED
)";

inline constexpr std::string_view RULES_DELTA_TEMPLATE = R"(# Rules deltas

Declare ADRs, principles, checks, or constraints.

## ADDED

<!--
### Requirement: rate-limits-applied-before-auth
All login endpoints must consult the rate limit store before checking credentials.
-->

## MODIFIED

## REMOVED
)";

// The placeholder occurs twice, so filling must replace both: "auth" gives the heading "Capability
// deltas — auth" and the file name "auth.md". It is left out of the table below, whose stems are
// fixed, because this file's name follows the domain.
inline constexpr std::string_view CAPABILITY_DELTA_TEMPLATE = R"(# Capability deltas — {domain}

Declare user-observable, testable capabilities introduced, modified, or
removed by this change. The filename ({domain}.md) names the capability
domain. Rename this file to match your domain (e.g. auth.md, billing.md);
add additional <domain>.md files as needed.

## ADDED

<!--
### Requirement: User can rotate API keys
Admins rotate without losing scoped access. Acceptance: rotation UI; old
key invalidated within 5 seconds; new key inherits scopes.
-->

## MODIFIED

## REMOVED
)";

// One delta file per technical primitive type, keyed by the file's stem, in the order the
// scaffold writes them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7>
    TECHNICAL_DELTA_TEMPLATES{{
        {"architecture", ARCHITECTURE_DELTA_TEMPLATE},
        {"data_model", DATA_MODEL_DELTA_TEMPLATE},
        {"surface_area", SURFACE_AREA_DELTA_TEMPLATE},
        {"data_flows", DATA_FLOWS_DELTA_TEMPLATE},
        {"external_services", EXTERNAL_SERVICES_DELTA_TEMPLATE},
        {"tech_stack", TECH_STACK_DELTA_TEMPLATE},
        {"rules", RULES_DELTA_TEMPLATE},
    }};

}  // namespace tavrin::spec_templates
