// The JSON values read with nlohmann-json into the system's own tree, and printed back compactly.
#include "Json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace quelvane {

namespace {

// Builds the tree from nlohmann-json's SAX events. `open_` holds the containers still being
// filled, innermost last; only the innermost one grows, so pointers to the outer ones stay valid.
class TreeBuilder {
public:
    // As in the other events, the returned bool tells the library whether to go on; false ends the
    // parse.
    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(std::int64_t value) { return add(value); }
    bool number_unsigned(std::uint64_t value) {
        // Up to 2^63 - 1 the number stays an exact integer. From 9223372036854775808 on it becomes
        // a double, which may round it.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return add(static_cast<std::int64_t>(value));
        return add(static_cast<double>(value));
    }
    bool number_float(double value, const std::string&) { return add(value); }
    bool string(std::string& value) { return add(std::move(value)); }
    // JSON texts hold no binary values; only the other formats of the library do.
    bool binary(nlohmann::json::binary_t&) {
        error_ = "JSON binary value";
        return false;
    }
    bool start_object(std::size_t) { return open(JsonObject()); }
    // The key waits here for its value. When the value is a container, place uses the key as the
    // container opens, before the first inner key overwrites it.
    bool key(std::string& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonArray()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        error_ = ex.what();
        return false;
    }

    // Moves the tree or the error out, so it can be called once per builder.
    JsonParse result(bool parsed) {
        if (!parsed) return {std::nullopt, std::move(error_)};
        return {std::move(root_), {}};
    }

private:
    // Places a value where the text has it and gives its place.
    JsonValue* place(JsonValue value) {
        // With no container open, the value is the whole text's outermost one.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        JsonValue& container = *open_.back();
        // The returned pointer lasts until the same container grows again, which cannot happen
        // before the new value, if it is a container, has been closed and taken off `open_`.
        if (JsonArray* array = container.as<JsonArray>()) return &array->emplace_back(std::move(value));
        // A container that is not an array must be an object, as `open` is called with these two
        // alone. Members are appended without a search, so duplicate names are all kept in text
        // order.
        return &container.as<JsonObject>()->emplace_back(JsonMember{std::move(key_), std::move(value)}).value;
    }
    bool add(JsonValue value) {
        place(std::move(value));
        return true;
    }
    bool open(JsonValue container) {
        // Tested before anything is placed: maxJsonDepth containers may be open at once and the
        // next one fails. The limit also bounds the recursion of `print` for a parsed tree.
        if (open_.size() == maxJsonDepth) {
            error_ = "JSON nested deeper than " + std::to_string(maxJsonDepth) + " levels";
            return false;
        }
        // The container is put into the tree while still empty and then filled through this
        // pointer, so closing it needs no copy.
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    JsonValue root_;
    // These point into `root_` and own nothing, so the builder must stay where it is while a parse
    // runs.
    std::vector<JsonValue*> open_;
    std::string key_;
    std::string error_;
};

void printString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // Where char is signed, the bytes of UTF-8 text beyond ASCII are negative and would pass
        // the test for control characters without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

void printDouble(std::string& out, double value) {
    // JSON has no form for infinity or NaN, so these print as null and do not read back as
    // numbers.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters.
    char buffer[32];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string_view printed(buffer, static_cast<std::size_t>(end - buffer));
    out += printed;
    // Keeps a double recognisable as one: 3.0 comes out of to_chars as "3" and is printed "3.0",
    // which parses as a double again instead of an integer. "1e+30" needs no addition.
    if (printed.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Declared ahead because Printer calls it for nested values and it in turn uses Printer.
void print(std::string& out, const JsonValue& value);

// One overload for each type that the value's variant can hold; std::visit picks it, and a type
// without a matching overload would not compile.
struct Printer {
    std::string& out;

    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    void operator()(double d) const { printDouble(out, d); }
    void operator()(const std::string& s) const { printString(out, s); }
    void operator()(const JsonArray& array) const {
        out += '[';
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i > 0) out += ',';
            print(out, array[i]);
        }
        out += ']';
    }
    void operator()(const JsonObject& object) const {
        out += '{';
        for (std::size_t i = 0; i < object.size(); ++i) {
            if (i > 0) out += ',';
            printString(out, object[i].name);
            out += ':';
            print(out, object[i].value);
        }
        out += '}';
    }
};

void print(std::string& out, const JsonValue& value) { std::visit(Printer{out}, value.variant()); }

}  // namespace

// Searches from the front, so of members with the same name the first is found. The pointer leads
// into this value and is valid only while the object stays unchanged.
const JsonValue* JsonValue::find(std::string_view name) const {
    const JsonObject* object = as<JsonObject>();
    if (!object) return nullptr;
    for (const JsonMember& member : *object)
        if (member.name == name) return &member.value;
    return nullptr;
}

std::optional<double> JsonValue::number() const {
    // Integers beyond 2^53 in size may be rounded here; wholeNumber returns them exactly.
    if (const std::int64_t* n = as<std::int64_t>()) return static_cast<double>(*n);
    if (const double* d = as<double>()) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> JsonValue::wholeNumber() const {
    if (const std::int64_t* n = as<std::int64_t>()) return *n;
    const double* d = as<double>();
    if (!d) return std::nullopt;
    // The process keeps the default rounding mode, to nearest with ties to even.
    double rounded = std::nearbyint(*d);
    // 2^63 is exact as a double; every double below it and from -2^63 on fits in an int64.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. Ties go to even before this: 2.5 gives 2 and 3.5 gives 4.
    if (!(rounded >= -limit && rounded < limit)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

JsonParse parseJson(std::string_view text) {
    TreeBuilder builder;
    // By default the library also requires that nothing but white space follows the value, so "1
    // 2" fails as a whole.
    bool parsed = nlohmann::json::sax_parse(text, &builder);
    return builder.result(parsed);
}

JsonParse parseJsonObjectOrArray(std::string_view text) {
    JsonParse parse = parseJson(text);
    // A parse error passes through with its own message; only text that parsed as a bare value,
    // such as "3" or "null", gets the message below.
    if (parse.value && !parse.value->as<JsonObject>() && !parse.value->as<JsonArray>())
        return {std::nullopt, "JSON text is not an object or an array"};
    return parse;
}

std::string printJson(const JsonValue& value) {
    std::string out;
    print(out, value);
    return out;
}

}  // namespace quelvane
