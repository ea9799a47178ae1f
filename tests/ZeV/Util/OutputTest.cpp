#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZeV/Util.h"

namespace quelvane {
namespace {

// A line of any length reaches standard output whole up to 64 KiB, and cut beyond.
TEST(Output, LinesOver64KiBAreCut) {
    const std::string longest(64 * 1024, 'x');
    struct Case {
        std::string line;
        std::string printed;
    };
    for (const Case& c : std::vector<Case>{
             {"Starting...", "Starting...\n"},
             {longest, longest + "\n"},
             {"API status returned:\n" + std::string(50'000'000, 'a'),
              "API status returned:\n" + std::string(64 * 1024 - 21, 'a') + "... [50000021 bytes]\n"},
         }) {
        ::testing::internal::CaptureStdout();
        printLine(c.line);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.line.size() << " bytes";
    }
}

}  // namespace
}  // namespace quelvane
