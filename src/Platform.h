// The few places where the system depends on the operating system it was built for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

// The platform's name as the game server sees it in the User-Agent.
const std::string& platformName();

// Runs the program's main action with the broken-pipe signal ignored, so a write to a closed
// connection fails in the writing thread instead of ending the process.
void platformMain(const std::function<void()>& mainAction);

// What counts as a large request or page: one of more than 1 MiB, after which trimHeapSoon is
// called.
inline constexpr size_t largeTransfer = 1 << 20;

// Gives the free memory that the heap keeps back to the system over the next seconds, as soon as
// no call has come for a second: after a large request or page, whose memory the heap would
// otherwise keep for the next one.
void trimHeapSoon();

// Data-loading hook run after the game data update; nothing to do on Linux.
void platformLoadData();

// What tells one version of a file from another without reading it: a write in place or a
// rename over it changes it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now; nothing when there is none (or it cannot be looked at).
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Replaces `target` with `text` and a newline, written to a temporary file in `directory`,
// synced to disk and renamed over the target, so a reader (or a crash) sees the old file or the
// new one whole. Gives the identity of the file written. Failures raise std::system_error, the
// temporary file removed again.
FileIdentity writeFileViaTemp(const std::string& target, const std::string& directory, const std::string& text);

// As writeFileViaTemp, but writes exactly `bytes` with no newline added (for files read back
// whole, which must not end in a newline).
FileIdentity writeExactFileViaTemp(const std::string& target, const std::string& directory, const std::string& bytes);

// Makes `target`, which must not exist, holding exactly `bytes`: they are written to a temporary
// file in `directory` (the target's) and synced, `check` reads that file back by its path, and
// only a file that passes gets the target's name, through a link that never replaces anything,
// synced too. So a crash leaves no target or the whole checked one. Gives whether the check
// passed; a file that fails it is removed. Failures raise std::system_error (a target that
// exists by then among them), and the temporary file goes with them.
bool writeNewFileViaTemp(const std::string& target, const std::string& directory, const std::string& bytes,
                         const std::function<bool(const std::string& tempPath)>& check);

// Removes what a crash left of the temporary files of these writes (they all share one name
// pattern, which nothing else of the system uses) in `directory`; gives how many. A missing
// directory has none.
size_t removeTemporaryFiles(const std::string& directory);

// Whole files as bytes. Failures raise std::system_error whose text names the file.
std::string readWholeFile(const std::string& path);
// As readWholeFile, but nothing when the file does not exist.
std::optional<std::string> readFileIfExists(const std::string& path);
// Whether the file at `path` is a regular file holding exactly `bytes` now, as read from it; false
// when there is none or it cannot be read. Anything but a regular file (a device, a FIFO) is never
// read.
bool fileHolds(const std::string& path, std::string_view bytes);
// Appends the bytes, creating the file when missing; the close is checked too.
void appendToFile(const std::string& path, const std::string& bytes);
// Appends the bytes in one write to the file at `path`, which stays open for the next append:
// nothing waits in a buffer, so a kill loses nothing appended. Each append first checks that the
// open file is still the one at `path`: after a move, a removal or a replacement the bytes go to
// a file opened anew at the path (created when missing). A relative path is taken from the
// working directory of the call. Failures raise std::system_error.
void appendKeepingOpen(const std::string& path, const std::string& bytes);

}  // namespace quelvane
