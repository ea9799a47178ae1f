// The JSON tree of api.php answers and the action bar: what parses prints as a text that parses
// to a tree printing the same again, and its numbers give their whole numbers without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Json.h"

using namespace quelvane;

namespace {

void visitNumbers(const JsonValue& value) {
    value.wholeNumber();
    if (const JsonArray* array = value.as<JsonArray>())
        for (const JsonValue& element : *array) visitNumbers(element);
    if (const JsonObject* object = value.as<JsonObject>())
        for (const JsonMember& member : *object) visitNumbers(member.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JsonParse parsed = parseJson(text);
    if (parseJsonObjectOrArray(text).value.has_value() && !parsed.value) std::abort();
    if (!parsed.value) return 0;
    visitNumbers(*parsed.value);
    const std::string printed = printJson(*parsed.value);
    JsonParse again = parseJson(printed);
    if (!again.value || printJson(*again.value) != printed) std::abort();
    return 0;
}
