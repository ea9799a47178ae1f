/*
 * Unwraps an optional number, or throws an error naming `what` when it is absent, negative or
 * above `largest`.
 */
#include <stdexcept>

#include "ZeV/Util.h"

namespace quelvane {

int64_t gameCount(std::optional<int64_t> number, const std::string& what, int64_t largest) {
    if (!number || *number < 0 || *number > largest)
        throw std::runtime_error(what + " is no whole number from 0 to " + std::to_string(largest));
    return *number;
}

}  // namespace quelvane
