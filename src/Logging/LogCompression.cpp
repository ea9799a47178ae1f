// Compression of the detailed logs of a character's earlier ascensions. A copy gets its ".bz2"
// name only after it has been synced and read back equal to its log, and the log goes only after
// that, so no crash or failed write loses a log.
#include <bzlib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "Limits.h"
#include "Logging.h"
#include "Platform.h"
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

constexpr size_t pieceSize = 32 * 1024;
// libbz2 counts its input in unsigned int.
constexpr size_t maxFeed = size_t{1} << 30;

void pauseBeforePiece() { std::this_thread::sleep_for(timeLimits.compressionPause.load()); }

std::runtime_error bzipError(const std::string& doing, int code) {
    return std::runtime_error(doing + " failed with bzip2 error " + std::to_string(code));
}

// A libbz2 stream in one direction, ended when it goes.
class BzipStream {
public:
    enum Direction { compressing, decompressing };

    explicit BzipStream(Direction direction) : direction_(direction) {
        // Block size 900 k and the default work factor, as the bzip2 program uses them.
        const int code =
            direction == compressing ? BZ2_bzCompressInit(&stream_, 9, 0, 0) : BZ2_bzDecompressInit(&stream_, 0, 0);
        if (code != BZ_OK) throw bzipError("starting bzip2", code);
    }
    BzipStream(const BzipStream&) = delete;
    BzipStream& operator=(const BzipStream&) = delete;
    ~BzipStream() {
        if (direction_ == compressing)
            BZ2_bzCompressEnd(&stream_);
        else
            BZ2_bzDecompressEnd(&stream_);
    }
    bz_stream& get() { return stream_; }

private:
    Direction direction_;
    bz_stream stream_{};
};

void feed(bz_stream& stream, const std::string& bytes, size_t& fed, size_t most) {
    const size_t count = std::min(bytes.size() - fed, most);
    stream.next_in = const_cast<char*>(bytes.data() + fed);
    stream.avail_in = static_cast<unsigned>(count);
    fed += count;
}

// The text as one bzip2 stream, made piece by piece.
std::string compressText(const std::string& text) {
    BzipStream bzip(BzipStream::compressing);
    bz_stream& stream = bzip.get();
    std::string compressed;
    char piece[pieceSize];
    size_t fed = 0;
    for (;;) {
        if (stream.avail_in == 0 && fed < text.size()) feed(stream, text, fed, maxFeed);
        pauseBeforePiece();
        stream.next_out = piece;
        stream.avail_out = sizeof piece;
        const int code = BZ2_bzCompress(&stream, fed < text.size() ? BZ_RUN : BZ_FINISH);
        if (code != BZ_RUN_OK && code != BZ_FINISH_OK && code != BZ_STREAM_END) throw bzipError("compressing", code);
        compressed.append(piece, sizeof piece - stream.avail_out);
        if (code == BZ_STREAM_END) return compressed;
    }
}

// Whether the file is one bzip2 stream of exactly `original` and nothing after it, read piece by
// piece. Data that is no bzip2 stream is a failure.
bool holdsCompressed(const std::string& path, const std::string& original) {
    const std::string compressed = readWholeFile(path);
    BzipStream bzip(BzipStream::decompressing);
    bz_stream& stream = bzip.get();
    char piece[pieceSize];
    size_t fed = 0;
    size_t matched = 0;  // of the original
    for (;;) {
        if (stream.avail_in == 0) {
            if (fed == compressed.size()) throw std::runtime_error(path + " ends inside its bzip2 stream");
            pauseBeforePiece();
            feed(stream, compressed, fed, pieceSize);
        }
        stream.next_out = piece;
        stream.avail_out = sizeof piece;
        const int code = BZ2_bzDecompress(&stream);
        if (code != BZ_OK && code != BZ_STREAM_END) throw bzipError("decompressing " + path, code);
        const size_t produced = sizeof piece - stream.avail_out;
        if (produced > original.size() - matched || original.compare(matched, produced, piece, produced) != 0)
            return false;
        matched += produced;
        if (code == BZ_STREAM_END) return matched == original.size() && fed == compressed.size() && !stream.avail_in;
    }
}

// Claims a character's pass for its life; a second claim for the same character fails.
class PassClaim {
public:
    explicit PassClaim(std::string character) : character_(std::move(character)) {
        std::lock_guard lock(mutex());
        claimed_ = running().insert(character_).second;
    }
    PassClaim(const PassClaim&) = delete;
    PassClaim& operator=(const PassClaim&) = delete;
    ~PassClaim() {
        if (!claimed_) return;
        std::lock_guard lock(mutex());
        running().erase(character_);
    }
    bool claimed() const { return claimed_; }

private:
    // Never destroyed: a pass may still run on its thread while the process exits.
    static std::mutex& mutex() {
        static NoDestructor<std::mutex> passes;
        return *passes;
    }
    static std::set<std::string>& running() {
        static NoDestructor<std::set<std::string>> characters;
        return *characters;
    }

    std::string character_;
    bool claimed_ = false;
};

void compressLog(const std::string& directory, const std::string& name) {
    const std::string log = directory + name;
    if (!std::filesystem::exists(log)) return;
    const std::string copy = log + ".bz2";
    if (std::filesystem::exists(std::filesystem::symlink_status(copy))) {
        printLine("Error: " + printValue(copy) + " already exists.");
        return;
    }
    printLine("compressing " + log);
    const std::string compressed = compressText(readWholeFile(log));
    const bool equal = writeNewFileViaTemp(copy, directory, compressed, [&](const std::string& written) {
        printLine("compressed " + log);
        return holdsCompressed(written, readWholeFile(log));
    });
    if (!equal) {
        printLine("Error: compressed file is different from the original.");
        return;
    }
    printLine("compression ok, removing file " + log);
    std::filesystem::remove(log);
}

std::string logName(const std::string& character, int64_t ascension) {
    return character + "-" + std::to_string(ascension) + "-detailed.txt";
}

// The ascension number of a name that logName gives for the character, byte for byte; nothing
// for any other name (another character's, one whose name begins with this one's, a copy).
std::optional<int64_t> ascensionOfLog(const std::string& name, const std::string& character) {
    const std::string prefix = character + "-";
    const std::string suffix = "-detailed.txt";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
    int64_t ascension = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ascension);
    if (error != std::errc() || end != digits.data() + digits.size() || ascension < 1 ||
        std::to_string(ascension) != digits)
        return std::nullopt;
    return ascension;
}

// The character's logs of ascensions before `ascension` that the directory holds, in ascending
// order: what counting up from 1 would find, without looking at every number.
std::vector<int64_t> earlierLogs(const std::string& directory, const std::string& character, int64_t ascension) {
    std::vector<int64_t> found;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
        const std::optional<int64_t> number = ascensionOfLog(entry.path().filename().string(), character);
        if (number && *number < ascension) found.push_back(*number);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

void compressOldLogs(const std::string& character, int64_t ascension) {
    if (ascension <= 1) return;
    PassClaim pass(character);
    if (!pass.claimed()) return;
    checkFileNameComponent(character);
    const std::string directory = getDirectory("detailed log");
    // One log that cannot be compressed keeps only itself as it is.
    for (int64_t earlier : earlierLogs(directory, character, ascension)) {
        try {
            compressLog(directory, logName(character, earlier));
        } catch (const std::exception& e) {
            printLine("compressOldLogs error: " + std::string(e.what()));
        }
    }
}

}  // namespace quelvane
