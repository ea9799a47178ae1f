#include "Platform.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/Scoped.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

TEST(WriteFileViaTemp, WritesTextAndNewlineAndLeavesNoTemporaryFile) {
    TempDir dir;
    for (std::string text : {std::string("abc"), std::string(), std::string("x\0y\xe9", 4)}) {
        writeFileViaTemp(dir.file("target"), dir.path(), text);
        EXPECT_EQ(slurp(dir.file("target")), text + "\n");
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(WriteFileViaTemp, MissingDirectoryFailsAndLeavesTargetUnchanged) {
    TempDir dir;
    writeFileViaTemp(dir.file("target"), dir.path(), "old");
    EXPECT_THROW(writeFileViaTemp(dir.file("target"), dir.file("missing"), "new"), std::system_error);
    EXPECT_EQ(slurp(dir.file("target")), "old\n");
}

TEST(WriteFileViaTemp, ExactVariantAddsNoNewline) {
    TempDir dir;
    writeExactFileViaTemp(dir.file("marker"), dir.path(), "42");
    EXPECT_EQ(slurp(dir.file("marker")), "42");
}

TEST(Platform, NameIsLinux) { EXPECT_EQ(platformName(), "linux"); }

}  // namespace
}  // namespace quelvane
