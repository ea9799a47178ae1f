/*
 * Runs the functions that write a file by way of a temporary one, the sweep that deletes leftover
 * temporary files, and the platform name. Each file test works in a TempDir of its own, so a
 * listing of that directory shows exactly what a call left behind. The target and the directory
 * for the temporary file are separate arguments, which lets a test break one and keep the other
 * usable.
 */
#include "Platform.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/Scoped.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

TEST(WriteFileViaTemp, WritesTextAndNewlineAndLeavesNoTemporaryFile) {
    TempDir dir;
    // The explicit length 4 keeps the NUL inside the third text, which a plain literal would end
    // at. Each pass writes to the same target, so the second and third also show that an existing
    // file is replaced; the empty text gives a file of one newline.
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
    // Only the directory for the temporary file is missing here; the target's own directory
    // exists, so a direct write to the target would have succeeded and lost the old text.
    EXPECT_THROW(writeFileViaTemp(dir.file("target"), dir.file("missing"), "new"), std::system_error);
    EXPECT_EQ(slurp(dir.file("target")), "old\n");
}

TEST(WriteFileViaTemp, ExactVariantAddsNoNewline) {
    TempDir dir;
    writeExactFileViaTemp(dir.file("marker"), dir.path(), "42");
    EXPECT_EQ(slurp(dir.file("marker")), "42");
}

// The process's umask while it lives.
class ScopedUmask {
public:
    // umask can only be read by setting it, so one call does both. The mask belongs to the whole
    // process: files that other threads make during this object's life get it too.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    // A copy would restore the saved mask a second time, perhaps after another one had been set.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// A file written through a temporary file gets the mode a plain write gives it.
TEST(WriteFileViaTemp, TheTargetHasTheModeOfAPlainWrite) {
    const std::vector<std::pair<std::string, std::function<void(const TempDir&)>>> writers = {
        {"writeFileViaTemp", [](const TempDir& dir) { writeFileViaTemp(dir.file("target"), dir.path(), "x"); }},
        {"writeExactFileViaTemp",
         [](const TempDir& dir) { writeExactFileViaTemp(dir.file("target"), dir.path(), "x"); }},
        {"writeNewFileViaTemp",
         [](const TempDir& dir) {
             writeNewFileViaTemp(dir.file("target"), dir.path(), "x", [](const std::string&) { return true; });
         }},
    };
    // The expected modes are 0644, 0600, 0664 and 0666 in turn. A temporary file that kept mode
    // 0600 would pass under 077 alone.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        for (const auto& [name, write] : writers) {
            // The mask appears in decimal in the trace, so 022 reads as 18.
            SCOPED_TRACE(name + " under umask " + std::to_string(mask));
            TempDir dir;
            {
                // The inner block puts the old mask back before the modes are read and before the
                // next TempDir is made.
                ScopedUmask umask(mask);
                write(dir);
                std::ofstream(dir.file("plain")) << "x";
            }
            struct stat target {};
            struct stat plain {};
            ASSERT_EQ(::stat(dir.file("target").c_str(), &target), 0);
            ASSERT_EQ(::stat(dir.file("plain").c_str(), &plain), 0);
            // st_mode also holds the file type; 07777 keeps the permission bits and the set-id and
            // sticky bits.
            EXPECT_EQ(target.st_mode & 07777, 0666 & ~mask);
            EXPECT_EQ(target.st_mode & 07777, plain.st_mode & 07777);
        }
    }
}

// The names in the directory, the target's and any temporary file's.
std::vector<std::string> entriesOf(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives names in no fixed order, so they are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteNewFileViaTemp, TheCheckSeesTheSyncedBytesBeforeTheTargetIsMade) {
    TempDir dir;
    const std::string bytes("new\0\xff", 5);
    std::string seen;
    // The check runs inside the call, while the target's name is still free, and reads the
    // temporary file through its path. Its result decides whether the target is made.
    EXPECT_TRUE(writeNewFileViaTemp(dir.file("copy"), dir.path(), bytes, [&](const std::string& temp) {
        EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
        EXPECT_TRUE(std::filesystem::path(temp).filename().string().starts_with("temp-file")) << temp;
        seen = slurp(temp);
        return true;
    }));
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(slurp(dir.file("copy")), bytes);
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"copy"});
}

TEST(WriteNewFileViaTemp, AFailedCheckOrAnExistingTargetMakesNoTarget) {
    TempDir dir;
    // A refusal by the check is reported as false, whereas a name already taken throws, as below.
    EXPECT_FALSE(writeNewFileViaTemp(dir.file("copy"), dir.path(), "bad", [](const std::string&) { return false; }));
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{});

    // Whatever holds the name, a file or a directory, stays as it was.
    std::ofstream(dir.file("file")) << "old";
    std::filesystem::create_directory(dir.file("dir"));
    // The check accepts, so the taken name alone causes the failure. A plain rename would silently
    // replace "file".
    for (const char* target : {"file", "dir"})
        EXPECT_THROW(writeNewFileViaTemp(dir.file(target), dir.path(), "new", [](const std::string&) { return true; }),
                     std::system_error)
            << target;
    EXPECT_EQ(slurp(dir.file("file")), "old");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("dir")));
}

// A write that fails leaves nothing behind but the old file.
TEST(WriteFileViaTemp, AFailedWriteRemovesItsTemporaryFile) {
    TempDir dir;
    // A regular file cannot be renamed onto a directory, so the failure comes after the temporary
    // file exists, which is the case that needs the removal.
    std::filesystem::create_directory(dir.file("target"));  // the rename fails
    EXPECT_THROW(writeFileViaTemp(dir.file("target"), dir.path(), "text"), std::system_error);
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"target"}));
}

TEST(RemoveTemporaryFiles, RemovesOnlyFilesOfThePattern) {
    TempDir dir;
    writeFileViaTemp(dir.file("kept"), dir.path(), "kept");
    const std::vector<std::string> orphans = {"temp-fileAbC123.tmp", "temp-file000000.tmp"};
    // The last three are near misses: one character where the orphans have six, a longer suffix,
    // and a hyphen among the six.
    const std::vector<std::string> others = {"kept",           "db.sqlite3-wal",       "db.sqlite3-shm",
                                             "temp-file1.tmp", "temp-file123456.tmpx", "temp-file12345-.tmp"};
    for (const std::string& name : orphans) std::ofstream(dir.file(name)) << "left by a crash";
    for (const std::string& name : others) std::ofstream(dir.file(name)) << "not ours";
    // The name fits the pattern, but it is a directory, so it must stay and not be counted: the
    // result is 2.
    std::filesystem::create_directory(dir.file("temp-fileDIRECT.tmp"));
    EXPECT_EQ(removeTemporaryFiles(dir.path()), orphans.size());
    for (const std::string& name : orphans) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(dir.file("temp-fileDIRECT.tmp")));
    // A directory that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(removeTemporaryFiles(dir.file("missing")), 0u);
}

TEST(Platform, NameIsLinux) { EXPECT_EQ(platformName(), "linux"); }

}  // namespace
}  // namespace quelvane
