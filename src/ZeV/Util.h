// Small helpers every module leans on: URIs, printed values, regular expressions, MD5, session
// keys, environment, errno, the data directory, form parameters, SQLite and standard output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ZeV/Util/PrintedValue.h"
#include "ZeV/Util/Uri.h"
#include "ZeV/UtilTypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quelvane {

const std::string& versionString();      // "2.21b-testing"
const std::string& clientNameVersion();  // "quelvane/" + versionString()

// Prints one whole line on standard output with a single write, so lines of threads never mix;
// a line over 64 KiB is cut as cutForOutput cuts it.
void printLine(const std::string& line);
// A text as standard output, the text logs and the message box show it: one over 64 KiB cut
// there and followed by "... [N bytes]" with its whole length.
std::string cutForOutput(std::string text);

// A URI reference from a fixed path or a URL the system built; anything else is an internal error.
Uri mkuri(const std::string& text);

// Form encoding: letters, digits and -._~:/?@!$'()*,; stand, a blank is "+", every other byte is
// "%XX" with upper-case hexadecimal digits.
std::string formEscape(std::string_view text);
// name=value pairs in order, joined by "&".
std::string formEncode(const FormParams& params);
// The form parameters of a request for `uri` as they may appear in the text logs and labels:
// every parameter whose name holds "password" in any letter case left out, and "response" too
// when the path is "/login.php"; every value cut as cutForOutput cuts it. Every text-log writer
// of parameters goes through this.
std::optional<FormParams> paramsForLog(const Uri& uri, const std::optional<FormParams>& params);
// The form parameters as the page-load record keeps them, which is read back: the same left
// out, the other values whole.
std::optional<FormParams> paramsForRecord(const Uri& uri, const std::optional<FormParams>& params);
// A URI as logs and records show it: the value of every query parameter that paramsForLog leaves
// out empty.
Uri uriForLog(const Uri& uri);

// The value of a hexadecimal digit of either case; -1 for any other byte.
int hexDigitValue(char c);
// The letters A to Z put into lower case, every other byte as it stands, whatever the locale.
std::string asciiLower(std::string_view text);

// The value of the first pair named `name`, of form parameters or header pairs.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);

// The decoded query of a URI: absent unless the query begins with "?".
std::optional<FormParams> getRequestParams(const Uri& uri);
// Decodes an application/x-www-form-urlencoded text into ordered pairs.
FormParams decodeForm(std::string_view text);
// One name or value of a form decoded: "+" is a blank, "%" and two hexadecimal digits that byte.
std::string decodeFormComponent(std::string_view text);
// Text made safe to stand between HTML tags: "&", "<" and ">" as character references.
std::string escapeHtml(std::string_view text);

std::string md5Hex(std::string_view bytes);
// Readies OpenSSL for this process, once; every use of it calls this first. OpenSSL would free its
// state at exit, while detached threads may still hash or open TLS connections.
void initOpenSsl();

// POSIX extended regular expressions, leftmost-longest, on the whole text as bytes (newline and
// NUL ordinary; ^ and $ only at its ends; a backslash makes the next character literal). For each
// match, left to right and without overlap, its groups 1, 2, ... ("" for a group that took no
// part). A malformed pattern is an internal error.
std::vector<std::vector<std::string>> matchAll(const std::string& pattern, std::string_view subject);
// Group 1 (groups 1 and 2) of the single match; anything else raises UserError with
// "getMatchStr error: " ("getTwoMatchStr error: ") and the pattern.
std::string getMatchStr(const std::string& pattern, std::string_view subject);
std::pair<std::string, std::string> getTwoMatchStr(const std::string& pattern, std::string_view subject);

std::optional<std::string> sessionKeyFromCookie(const std::optional<std::string>& cookieHeader);
std::pair<std::optional<std::string>, std::optional<StateSets>> sessionKeyOf(const RefType& ref);
bool canReadState(const RefType& ref);

// A whole number with thousands separators ("1,234"); anything else is an internal error.
int64_t readCommaNumber(std::string_view text);

// The largest ascension, day or turn count taken from the game. Names and sums made of such
// counts then stay far from any integer's limit.
inline constexpr int64_t maxGameCount = 2147483647;
// The number when it is a whole number from 0 to `largest`, such a count by default; else (none
// among them) an internal error saying that `what` is none.
int64_t gameCount(std::optional<int64_t> number, const std::string& what, int64_t largest = maxGameCount);

std::optional<std::string> lookupEnvVar(const std::string& name);

// The system's text for an errno value, as strerror gives it but safe beside other threads.
std::string errnoText(int error);
// Raises std::system_error for the current errno, read before anything can change it, with
// `what` in front of its text.
[[noreturn]] void raiseErrno(std::string_view what);

// Whether a value can become one file-name component: it holds no "/" and no NUL.
bool isFileNameComponent(std::string_view value);
// Gives such a value back; any other is refused (internal error, nothing opened).
const std::string& checkFileNameComponent(const std::string& value);

// The data directory of a kind ("detailed log", "log", "sqlite3 log", "state"), created with its
// parents; ends in "/".
std::string getDirectory(const std::string& kind);
// Its place within the data directory ("logs/detailed/"), by which pages name its files.
std::string dataSubdirectory(const std::string& kind);
std::string getFilePath(const std::string& kind, const std::string& fileName);
// As getFilePath, without making the directory: for a file that is opened at once, whose
// directory needs making only when the file is not there.
std::string filePathOf(const std::string& kind, const std::string& fileName);

// An open SQLite database in WAL mode with synchronous=NORMAL and a 5 second busy timeout.
class Database {
public:
    // `serialized` opens the connection for use by several threads at once.
    explicit Database(const std::string& path, bool serialized = false);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    ~Database() = default;
    sqlite3* handle() const { return db_.get(); }
    // The statement of `sql`, prepared at its first run on this connection and kept for the
    // later ones, which skip parsing it again; the caller resets it after each run.
    sqlite3_stmt* prepared(const std::string& sql);

    // What a user of this connection remembers of it while it is open (such as what it last
    // wrote), one value of each type, made by T's default constructor at the first ask. For the
    // connection's own thread only.
    template <class T>
    T& kept() {
        std::shared_ptr<void>& value = kept_[std::type_index(typeid(T))];
        if (!value) value = std::make_shared<T>();
        return *static_cast<T*>(value.get());
    }

private:
    struct Statements;
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    struct StatementsDeleter {
        void operator()(Statements* statements) const;
    };
    std::map<std::type_index, std::shared_ptr<void>> kept_;
    std::unique_ptr<sqlite3, Closer> db_;
    // Finalised before the connection closes: members go in reverse order.
    std::unique_ptr<Statements, StatementsDeleter> statements_;
};

// The database `fileName` in the data directory of `kind`, created when missing.
Database openDatabaseIn(const std::string& kind, const std::string& fileName, bool serialized = false);

using DbRow = std::vector<std::optional<std::string>>;
using DbParams = std::vector<std::optional<std::string>>;
// Runs one statement with its parameters bound by position (absent as NULL, present as text).
// Integer columns come back as decimal text, text as it is, NULL absent; a float or blob column
// is an internal error. A failure prints "db exception: " and the query, then is raised again.
std::vector<DbRow> dbQuery(Database& db, const std::string& sql, const DbParams& params = {});
void dbExec(Database& db, const std::string& sql, const DbParams& params = {});

}  // namespace quelvane
