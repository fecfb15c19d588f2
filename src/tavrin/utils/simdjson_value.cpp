/*
 * Copies a parsed simdjson tree into Value, List and Map by recursion: to_value handles one
 * element and hands objects to to_map, which calls back for each member.
 */
#include "tavrin/utils/simdjson_value.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace tavrin::simdjson_value {

namespace dom = simdjson::dom;

Map to_map(dom::object object) {
    Map map;
    for (dom::key_value_pair field : object) map.set(std::string(field.key), to_value(field.value));
    return map;
}

Value to_value(dom::element element) {
    // Each case reads only the type just reported, which is why value_unsafe needs no error check.
    switch (element.type()) {
        case dom::element_type::ARRAY: {
            // The array and object views are kept in locals: a range over the result object
            // itself would outlive it.
            const dom::array array = element.get_array().value_unsafe();
            List list;
            for (dom::element child : array) list.push_back(to_value(child));
            return list;
        }
        case dom::element_type::OBJECT:
            return to_map(element.get_object().value_unsafe());
        case dom::element_type::INT64:
            return Value(static_cast<long long>(element.get_int64().value_unsafe()));
        case dom::element_type::UINT64: {
            const std::uint64_t number = element.get_uint64().value_unsafe();
            // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a
            // double, and larger numbers may be rounded: 18446744073709551615 turns into
            // 18446744073709551616.0.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<long long>(number));
            return Value(static_cast<double>(number));
        }
        case dom::element_type::DOUBLE:
            return Value(element.get_double().value_unsafe());
        case dom::element_type::STRING:
            return Value(element.get_string().value_unsafe());
        case dom::element_type::BOOL:
            return Value(element.get_bool().value_unsafe());
        case dom::element_type::NULL_VALUE:
            return Value();
    }
    // Reached only if type() yields something outside the cases above; the result is then the same
    // as for JSON null.
    return Value();
}

}  // namespace tavrin::simdjson_value
