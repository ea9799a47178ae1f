// The page loads of a detailed log that the turn summary is made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZeV/UtilTypes.h"

namespace quelvane {

struct PageLoadEntry {
    std::int64_t turnCount;  // "turnsthisrun" of the status before the page
    Uri requested;
    std::optional<FormParams> parameters;
    std::string zoneName;  // the status's last adventure
    std::string zoneLink;
};

// The entries of the complete records of the log, in log order, after a diagnostic line per
// line on standard output. Records without a page, a status or another field the entry needs are
// dropped; a line that is not a record and a status that does not decode are internal errors.
std::vector<PageLoadEntry> readPageLoadEntries(std::string_view logText);

}  // namespace quelvane
