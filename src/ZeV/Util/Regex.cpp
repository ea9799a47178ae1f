// Regular expressions on glibc's POSIX engine (extended syntax, leftmost-longest), with the
// pattern rewritten first so that a backslash only ever makes the next character literal and a
// brace that cannot start a bound is an ordinary character.
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <regex.h>

#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

bool isSpecialInExtended(char c) { return c != '\0' && std::strchr(".[]\\()*+?{}|^$", c) != nullptr; }

// glibc gives meanings to backslashes before letters, digits and a few marks (\w, \1, \<);
// before one of the syntax characters a backslash is a plain literal, elsewhere none is needed.
void appendLiteral(std::string& out, char c) {
    if (isSpecialInExtended(c)) out += '\\';
    out += c;
}

// The index just past the bracket expression opening at `open`, or the pattern's end when it
// never closes (regcomp then reports it). Inside, every character is already literal.
size_t bracketEnd(const std::string& pattern, size_t open) {
    size_t k = open + 1;
    if (k < pattern.size() && pattern[k] == '^') ++k;
    if (k < pattern.size() && pattern[k] == ']') ++k;  // a leading "]" is a member
    while (k < pattern.size()) {
        if (pattern[k] == ']') return k + 1;
        if (pattern[k] == '[' && k + 1 < pattern.size() && std::strchr(":.=", pattern[k + 1]) != nullptr) {
            size_t close = pattern.find(std::string{pattern[k + 1], ']'}, k + 2);  // [:alpha:] and kin
            if (close == std::string::npos) return pattern.size();
            k = close + 2;
        } else {
            ++k;
        }
    }
    return pattern.size();
}

// The length of the bound "{n}", "{n,}" or "{n,m}" starting at `open`, or 0 when none does.
size_t boundLength(const std::string& pattern, size_t open) {
    size_t k = open + 1;
    auto skipDigits = [&] {
        size_t start = k;
        while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') ++k;
        return k > start;
    };
    if (!skipDigits()) return 0;
    if (k < pattern.size() && pattern[k] == ',') {
        ++k;
        skipDigits();
    }
    return k < pattern.size() && pattern[k] == '}' ? k + 1 - open : 0;
}

std::string toGlibcPattern(const std::string& pattern) {
    std::string out;
    bool afterAtom = false;  // whether a bound here would have something to repeat
    for (size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            appendLiteral(out, pattern[i + 1]);
            i += 2;
            afterAtom = true;
        } else if (c == '[') {
            size_t end = bracketEnd(pattern, i);
            out.append(pattern, i, end - i);
            i = end;
            afterAtom = true;
        } else if (c == '{') {
            size_t length = afterAtom ? boundLength(pattern, i) : 0;
            if (length > 0) {
                out.append(pattern, i, length);
                i += length;
            } else {
                appendLiteral(out, c);
                ++i;
            }
            afterAtom = true;
        } else {
            out += c;  // a trailing backslash stays, and regcomp refuses it
            ++i;
            afterAtom = c != '(' && c != '|' && c != '^';
        }
    }
    return out;
}

class CompiledPattern {
public:
    explicit CompiledPattern(const std::string& pattern) {
        if (pattern.find('\0') != std::string::npos)
            throw std::runtime_error("regular expression holds a NUL character: " + pattern);
        // No REG_NEWLINE: a newline is an ordinary character and ^ $ stand at the ends of the text.
        int rc = ::regcomp(&regex_, toGlibcPattern(pattern).c_str(), REG_EXTENDED);
        if (rc != 0) throw std::runtime_error("regcomp failed (" + errorText(rc) + ") for pattern: " + pattern);
    }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
    ~CompiledPattern() { ::regfree(&regex_); }

    const regex_t* get() const { return &regex_; }
    size_t groupCount() const { return regex_.re_nsub; }
    std::string errorText(int rc) const {
        char text[256];
        ::regerror(rc, &regex_, text, sizeof text);
        return text;
    }

private:
    regex_t regex_;
};

// Every page runs the same few patterns, so each is compiled once; past the most that are kept
// (far more than the system has), a pattern is compiled for its one use, so that memory does not
// grow with every new pattern. glibc's regexec may run on one compiled pattern in several threads
// at once. The cache is never destroyed: detached threads may still match while the process exits.
constexpr size_t maxCachedPatterns = 256;

std::shared_ptr<const CompiledPattern> compiled(const std::string& pattern) {
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<std::map<std::string, std::shared_ptr<const CompiledPattern>>> cache;
    std::lock_guard lock(*mutex);
    if (auto found = cache->find(pattern); found != cache->end()) return found->second;
    auto made = std::make_shared<const CompiledPattern>(pattern);
    if (cache->size() < maxCachedPatterns) cache->emplace(pattern, made);
    return made;
}

std::vector<std::string> singleMatchGroups(const std::string& pattern, std::string_view subject, size_t groups,
                                           const std::string& failure) {
    std::vector<std::vector<std::string>> matches = matchAll(pattern, subject);
    if (matches.size() != 1 || matches[0].size() != groups) throw UserError(failure + pattern);
    return std::move(matches[0]);
}

}  // namespace

std::vector<std::vector<std::string>> matchAll(const std::string& pattern, std::string_view subject) {
    const std::shared_ptr<const CompiledPattern> held = compiled(pattern);
    const CompiledPattern& regex = *held;
    if (subject.size() > static_cast<size_t>(INT_MAX))
        throw std::runtime_error("matchAll: text too long for the regular expression engine");
    const char* text = subject.data() != nullptr ? subject.data() : "";
    const auto end = static_cast<regoff_t>(subject.size());
    std::vector<regmatch_t> found(regex.groupCount() + 1);
    std::vector<std::vector<std::string>> matches;
    regoff_t start = 0;
    while (start <= end) {
        // REG_STARTEND: the text is the range, NULs included; past its start ^ never matches.
        found[0].rm_so = start;
        found[0].rm_eo = end;
        int rc = ::regexec(regex.get(), text, found.size(), found.data(), REG_STARTEND | (start > 0 ? REG_NOTBOL : 0));
        if (rc == REG_NOMATCH) break;
        if (rc != 0) throw std::runtime_error("regexec failed (" + regex.errorText(rc) + ") for pattern: " + pattern);
        std::vector<std::string>& groups = matches.emplace_back();
        for (size_t g = 1; g < found.size(); ++g)
            groups.push_back(found[g].rm_so < 0
                                 ? std::string()
                                 : std::string(subject.substr(static_cast<size_t>(found[g].rm_so),
                                                              static_cast<size_t>(found[g].rm_eo - found[g].rm_so))));
        // An empty match would be found again at the same place: go on one byte further.
        start = found[0].rm_eo == found[0].rm_so ? found[0].rm_eo + 1 : found[0].rm_eo;
    }
    return matches;
}

std::string getMatchStr(const std::string& pattern, std::string_view subject) {
    return singleMatchGroups(pattern, subject, 1, "getMatchStr error: ")[0];
}

std::pair<std::string, std::string> getTwoMatchStr(const std::string& pattern, std::string_view subject) {
    std::vector<std::string> groups = singleMatchGroups(pattern, subject, 2, "getTwoMatchStr error: ");
    return {std::move(groups[0]), std::move(groups[1])};
}

}  // namespace quelvane
