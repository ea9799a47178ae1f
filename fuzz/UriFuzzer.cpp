// URI references as the system reads them (request targets, redirect Locations, links in the
// log), resolved as a redirect is: the input is the reference, or a base URL, a line feed and
// the reference. A reference prints back as its text, and a resolved one as a reference that
// reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ZeV/Util/Uri.h"

using namespace quelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view baseText = "http://127.0.0.1:18000/game.php";
    if (size_t feed = text.find('\n'); feed != std::string_view::npos) {
        baseText = text.substr(0, feed);
        text.remove_prefix(feed + 1);
    }
    std::optional<Uri> reference = Uri::parseReference(text);
    if (!reference) return 0;
    if (reference->toString() != text) std::abort();
    reference->portOr(80);
    std::optional<Uri> base = Uri::parseAbsolute(baseText);
    if (!base) return 0;
    const Uri resolved = reference->relativeTo(*base);
    std::optional<Uri> printed = Uri::parseReference(resolved.toString());
    if (!printed || !(*printed == resolved)) std::abort();
    return 0;
}
