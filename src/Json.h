// JSON values: the game's api.php answers, its action bar, and the settings kept in it.
//
// Objects keep their members in text order with duplicate names kept, since the action bar is
// sent back member for member and a lookup must find the first member of a name.
//
// Texts are UTF-8 and strings hold bytes: a \u escape becomes the UTF-8 bytes of its code point
// (a surrogate pair one code point). A UTF-8 byte-order mark in front of the text is skipped.
// Parsing refuses bytes that are not well-formed UTF-8 (nlohmann-json's lexer checks them in
// strings; outside strings no byte above 127 is valid anyway), a lone surrogate escape, numbers
// too large for a double, trailing text, comments, and containers nested deeper than
// `maxJsonDepth`. Printing writes a string's bytes above 127 as they are and does not check them.
//
// Numbers: an integer text that fits in 64 signed bits is kept exactly as `std::int64_t`; every
// other number (a fraction, an exponent, or an integer past the int64 range) is a `double`.
// An int64 prints in decimal. A double prints in the shortest form that reads back as the same
// double, with ".0" added when that form has neither a fraction nor an exponent, so that it reads
// back as a double; a double that is not finite (only a built value can hold one) prints as null.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quelvane {

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

class JsonValue {
public:
    using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonArray, JsonObject>;

    // null
    JsonValue() = default;
    // clang-format off
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, JsonValue> && std::constructible_from<Variant, T&&>)
    JsonValue(T&& value) : value_(std::forward<T>(value)) {}
    // clang-format on

    // The value as kind T, or null when it is of another kind.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&value_);
    }
    const Variant& variant() const { return value_; }

    // The value of the first member named `name`; null when there is none or this is no object.
    const JsonValue* find(std::string_view name) const;
    // A number as the nearest double; nothing for other kinds.
    std::optional<double> number() const;
    // A number rounded to the nearest whole number, ties to the even one; nothing for other kinds
    // and for a rounded value outside the int64 range.
    std::optional<std::int64_t> wholeNumber() const;

private:
    Variant value_;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

inline constexpr std::size_t maxJsonDepth = 1000;

// A parse gives the value, or leaves it empty and says why the text is not one.
struct JsonParse {
    std::optional<JsonValue> value;
    std::string error;
};

// Any JSON text, white space around it allowed.
JsonParse parseJson(std::string_view text);
// A JSON text whose top level is an object or an array.
JsonParse parseJsonObjectOrArray(std::string_view text);

// Compact JSON text: no blanks. In strings, quote and backslash are escaped with a backslash and
// every other byte below 0x20 as \u00XX.
std::string printJson(const JsonValue& value);

}  // namespace quelvane
