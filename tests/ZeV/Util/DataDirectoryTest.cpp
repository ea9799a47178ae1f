#include <filesystem>

#include <gtest/gtest.h>

#include "support/EnvVar.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

TEST(DataDirectory, KindsLieUnderTheRootWithASlashAdded) {
    TempDir dir;
    std::string root = dir.path();
    root.pop_back();  // no trailing slash: one is added
    ScopedEnv env("QUELVANE_DIRECTORY", root);
    EXPECT_EQ(getFilePath("state", "sessions.sqlite3"), root + "/state/sessions.sqlite3");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/state"));
    EXPECT_EQ(getDirectory("detailed log"), root + "/logs/detailed/");
    EXPECT_EQ(getDirectory("log"), root + "/logs/");
    EXPECT_EQ(getDirectory("sqlite3 log"), root + "/logs/raw/");
    EXPECT_THROW(getDirectory("cache"), std::runtime_error);
}

TEST(DataDirectory, RootDefaultsToAHiddenDirectoryInHome) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path() + "home");
    ScopedEnv unset("QUELVANE_DIRECTORY", std::nullopt);
    EXPECT_EQ(getDirectory("state"), dir.path() + "home/.quelvane/state/");
}

TEST(DataDirectory, RefusesFileNamesThatLeaveTheDirectory) {
    TempDir dir;
    ScopedEnv env("QUELVANE_DIRECTORY", dir.path());
    for (std::string name : {std::string("../escape"), std::string("a/b"), std::string("nul\0x", 5)}) {
        EXPECT_THROW(getFilePath("state", name), std::runtime_error);
        EXPECT_THROW(checkFileNameComponent(name), std::runtime_error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "state/a"));
    EXPECT_EQ(checkFileNameComponent("char-Some Body.state"), "char-Some Body.state");
}

}  // namespace
}  // namespace quelvane
