// What the browser tests drive: Debian's Chromium, Node.js and the browser driver (playwright-core
// in tests/EndToEnd/browser/), all of which ./setup.sh installs. On a developer's machine a test
// whose tools are missing is skipped; where CI is set ("CI=true") a missing tool is a set-up that
// went wrong, and the test fails.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace quelvane {

struct BrowserTools {
    std::optional<std::string> chromium = findProgram("chromium");
    std::optional<std::string> node = findProgram("node");
    std::string driver = std::string(QUELVANE_SOURCE_DIR) + "/tests/EndToEnd/browser/";

    // Which of Chromium and, when the test drives it, Node.js and the driver are missing; empty
    // when none is.
    std::string missing(bool driven) const {
        std::string what;
        auto lacks = [&](bool absent, const char* name) {
            if (absent) what += (what.empty() ? "not installed: " : ", ") + std::string(name);
        };
        lacks(!chromium, "chromium");
        lacks(driven && !node, "node");
        lacks(driven && !std::filesystem::exists(driver + "node_modules/playwright-core"), "playwright-core");
        return what.empty() ? what : what + " (./setup.sh installs the browser tests' tools)";
    }
};

inline bool ciIsSet() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace quelvane

// Leaves the test (skipped, or failed where CI is set) unless the tools it needs are there.
#define QUELVANE_NEEDS_BROWSER_TOOLS(tools, driven)                                          \
    do {                                                                                     \
        if (const std::string quelvaneWhy = (tools).missing(driven); !quelvaneWhy.empty()) { \
            if (::quelvane::ciIsSet()) FAIL() << quelvaneWhy;                                \
            GTEST_SKIP() << quelvaneWhy;                                                     \
        }                                                                                    \
    } while (false)
