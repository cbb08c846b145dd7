// How argument errors describe a JSON value that has the wrong type ("integer `1`", "string \"a\"", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brevlo {

std::string describe_null();
std::string describe_bool(bool value);
std::string describe_integer(std::int64_t value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view utf8);
std::string describe_sequence();
std::string describe_map();

// Any parsed value; numbers keep their parsed kind (integer, unsigned, floating point).
std::string describe_value(const nlohmann::json& value);
template <class BasicJson>
std::string describe_value_of(const BasicJson& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return describe_null();
        case nlohmann::json::value_t::boolean: return describe_bool(value.template get<bool>());
        case nlohmann::json::value_t::number_integer: return describe_integer(value.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return describe_unsigned(value.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return describe_float(value.template get<double>());
        case nlohmann::json::value_t::string: return describe_string(value.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return describe_sequence();
        default: return describe_map();
    }
}

// Shortest round-trip digits of a double, written out in plain decimal with at least one fraction digit
// (1.0 -> "1.0", 1e2 -> "100.0", 1e-7 -> "0.0000001").
std::string plain_decimal(double value);

// "invalid type: {description}, expected {expected}"
std::string invalid_type(std::string_view description, std::string_view expected);

}  // namespace brevlo
