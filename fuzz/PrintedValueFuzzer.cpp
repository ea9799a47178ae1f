// The printed-value notation as the system reads it back (state files, game data files,
// detailed-log records, update markers): the input read as each of those types. Whatever reads
// must print as a text that reads back as the same value and prints the same again; and any
// bytes printed as a text read back as themselves.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

using namespace quelvane;

namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

template <class T>
void readsBackAsItself(std::string_view text) {
    std::optional<T> value = maybeRead<T>(text);
    if (!value) return;
    const std::string printed = printValue(*value);
    std::optional<T> again = maybeRead<T>(printed);
    if (!again || !(*again == *value) || printValue(*again) != printed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readsBackAsItself<std::int64_t>(text);
    readsBackAsItself<std::string>(text);
    readsBackAsItself<StringMap>(text);
    readsBackAsItself<std::vector<std::string>>(text);
    readsBackAsItself<Record>(text);
    readsBackAsItself<std::vector<Record>>(text);
    readsBackAsItself<std::optional<FormParams>>(text);
    readsBackAsItself<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>(text);

    // A state file: one map, at most a newline after it.
    if (auto prefix = readPrefix<StringMap>(text); prefix && !text.ends_with(prefix->second)) std::abort();
    try {
        read_e<std::int64_t>(text);
    } catch (const UserError&) {
    }

    const std::string bytes(text);
    if (maybeRead<std::string>(printValue(bytes)) != bytes) std::abort();
    return 0;
}
