#include "tavrin/commands/common/scoped_write.hpp"

#include <stdexcept>
#include <utility>

#include "tavrin/config/personal_tree.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::scoped_write {
namespace {

Written save_personal(const context_scope::ScopeOptions& scope, const Item& item,
                      const context_target::ContextTarget& target) {
    try {
        return item.save_personal(target);
    } catch (const personal_tree::PersonalContextError& error) {
        throw context_scope::failure(scope.as_json, error.what());
    }
}

Written save_hosted(const context_scope::ScopeOptions& scope, const Item& item,
                    const context_target::ContextTarget& target) {
    if (!scope.as_json && !item.hosted_announcement.empty()) output::info(item.hosted_announcement);
    try {
        return item.save_hosted(target);
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw context_scope::failure(scope.as_json,
                                     std::string(item.hosted_failure) + error.what());
    } catch (const std::invalid_argument& error) {
        if (!item.hosted_refusals) throw;
        throw context_scope::failure(scope.as_json, error.what());
    }
}

void report(const Written& written) {
    output::success(written.saved_line);
    output::Console& console = output::console();
    if (written.personal_file)
        console.print("  [dim]saved to your personal (local) context \u2014 " +
                      output::escape(written.personal_file->string()) + "[/dim]");
    if (!written.hint.empty()) console.print(written.hint);
}

}  // namespace

std::string answered_operation(const Value& answer, std::string_view fallback) {
    const Value& operation = answer["operation"];
    return operation.truthy() ? str(operation) : std::string(fallback);
}

Written hosted_creation(const Value& answer, std::string_view primitive, std::string created_line,
                        const std::function<json_contract::Model(const Map&)>& public_item) {
    if (!answer.is_map())
        throw std::runtime_error("the service did not answer with a " + std::string(primitive));
    return {.operation = answered_operation(answer, "created"),
            .item = public_item(answer.as_map()),
            .saved_line = std::move(created_line),
            .personal_file = std::nullopt,
            .hint = std::string(SYNC_HINT)};
}

void write(const context_scope::ScopeOptions& scope, const Item& item) {
    const context_target::ContextTarget target = context_target::resolve_context_target(
        scope.scope,
        {.local = scope.local, .team_id = scope.team_id, .system_id = scope.system_id});
    if (!item.first_notice.empty())
        context_scope::notice(scope.as_json, item.first_notice, output::warning);
    const Written written =
        target.hosted() ? save_hosted(scope, item, target) : save_personal(scope, item, target);
    if (target.fell_back_to_local())
        context_scope::notice(scope.as_json, context_scope::FELL_BACK_NOTICE, output::warning);
    if (scope.as_json)
        return context_scope::emit_mutation(item.primitive, written.operation, written.item);
    report(written);
}

}  // namespace tavrin::scoped_write
