// The printed-value notation: the text form in which the system writes the values it reads back
// later (state files, game data files, detailed-log lines). Texts are in double quotes with
// backslash escapes, numbers in decimal, lists in brackets, tuples in parentheses, optionals as
// Nothing or Just, text maps as fromList and their pairs. Reading accepts what the printer writes,
// and also blanks and line breaks between tokens and redundant parentheses around any value.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// A cursor over printed text for the readers of each type. Every token reader skips the white
// space before its token and, when the token is not there, leaves the cursor where it was; so
// white space after the last token is never consumed.
class PrintedReader {
public:
    explicit PrintedReader(std::string_view text) : text_(text) {}

    std::string_view rest() const { return text_.substr(pos_); }
    // The punctuation character c.
    bool token(char c);
    // The identifier `name`, not followed by another identifier character.
    bool word(std::string_view name);
    // Consumes every "(" in a row and says how many.
    std::size_t openParens();
    // Consumes up to n ")" in a row and says how many of the n stay open.
    std::size_t closeParens(std::size_t n);
    // A text in double quotes with its escapes decoded.
    std::optional<std::string> text();
    // Decimal digits, with a "-" in front when `minusAllowed`: whether it had the minus, and the
    // magnitude; nothing when there are no digits or the magnitude needs more than 64 bits.
    std::optional<std::pair<bool, std::uint64_t>> wholeNumber(bool minusAllowed);
    // A token whose syntax its own reader knows: `read` takes it from the front of the text after
    // the white space, shortening the view it is given, and gives an optional value.
    template <class Read>
    auto lexeme(const Read& read) {
        std::string_view rest = text_.substr(afterSpace());
        auto value = read(rest);
        if (value) pos_ = text_.size() - rest.size();
        return value;
    }

private:
    std::size_t afterSpace() const;

    std::string_view text_;
    std::size_t pos_ = 0;
};

// How values of a type are printed and read. Each specialisation gives
//   static std::string name();  the run-time type name that read_e reports
//   static void print(std::string& out, const T& value, bool asArgument);
//   static std::optional<T> read(PrintedReader& in, bool asArgument);
// `asArgument` is true when the value is the argument of a constructor (Just x): a negative
// number or a constructor with arguments is then put in parentheses, and read only inside them.
// `read` reads the value's own syntax; redundant parentheses around it are handled outside.
// Tuples begin with a parenthesis of their own, which cannot be told from a redundant one before
// the first comma; they give instead
//   static std::optional<T> readOpened(PrintedReader& in, std::size_t& opens);
// which is called with `opens` parentheses already consumed in front of the value and leaves in
// `opens` those still open after the tuple's own closing parenthesis.
template <class T>
struct Printed;

void printText(std::string& out, std::string_view text);
// A type name as the argument of another ("Maybe (Maybe Integer)").
std::string typeArgumentName(const std::string& name);

namespace printed_detail {

template <class T>
concept OpensItself = requires(PrintedReader& in, std::size_t& opens) {
    Printed<T>::readOpened(in, opens);
};

// A value with any redundant parentheses around it. `opens` holds the parentheses already
// consumed in front of it; on return, those of them still open.
template <class T>
std::optional<T> readValue(PrintedReader& in, std::size_t& opens, bool asArgument) {
    std::size_t own = in.openParens();
    opens += own;
    std::optional<T> value;
    if constexpr (OpensItself<T>) {
        value = Printed<T>::readOpened(in, opens);
    } else {
        value = Printed<T>::read(in, asArgument && opens == 0);
    }
    if (value) opens = in.closeParens(opens);
    return value;
}

// A value whose parentheses all close.
template <class T>
std::optional<T> readClosed(PrintedReader& in, bool asArgument) {
    std::size_t opens = 0;
    std::optional<T> value = readValue<T>(in, opens, asArgument);
    if (opens != 0) return std::nullopt;
    return value;
}

template <class Range>
void printList(std::string& out, const Range& elements) {
    out += '[';
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        Printed<std::remove_cvref_t<decltype(element)>>::print(out, element, false);
    }
    out += ']';
}

// A tuple-like type T (std::pair or std::tuple) made of Parts; a map's entries have a const key.
template <class T, class... Parts>
struct PrintedTuple {
    static std::string name() {
        std::string result;
        ((result += (result.empty() ? "(" : ",") + Printed<Parts>::name()), ...);
        return result + ")";
    }

    template <class Value>
    static void print(std::string& out, const Value& value, bool) {
        out += '(';
        std::apply(
            [&out](const auto&... parts) {
                bool first = true;
                ((out += first ? "" : ",", first = false,
                  Printed<std::remove_const_t<Parts>>::print(out, parts, false)),
                 ...);
            },
            value);
        out += ')';
    }

    static std::optional<T> readOpened(PrintedReader& in, std::size_t& opens) {
        return readParts(in, opens, std::index_sequence_for<Parts...>{});
    }

private:
    template <std::size_t... I>
    static std::optional<T> readParts(PrintedReader& in, std::size_t& opens, std::index_sequence<I...>) {
        if (opens == 0) return std::nullopt;
        std::tuple<std::optional<Parts>...> parts;
        // The first part gets every open parenthesis but the outermost; what it leaves open
        // lies outside it, and the innermost of those is the tuple's own.
        auto readPart = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
            using Part = std::tuple_element_t<N, std::tuple<Parts...>>;
            if constexpr (N == 0) {
                std::size_t inner = opens - 1;
                std::get<0>(parts) = readValue<Part>(in, inner, false);
                opens = inner + 1;
            } else {
                if (!in.token(',')) return false;
                std::get<N>(parts) = readClosed<Part>(in, false);
            }
            return std::get<N>(parts).has_value();
        };
        if (!(readPart(std::integral_constant<std::size_t, I>{}) && ...)) return std::nullopt;
        if (!in.token(')')) return std::nullopt;
        --opens;
        return T(std::move(*std::get<I>(parts))...);
    }
};

template <class T>
concept WholeNumber =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

}  // namespace printed_detail

template <>
struct Printed<std::string> {
    static std::string name() { return "[Char]"; }
    static void print(std::string& out, const std::string& value, bool) { printText(out, value); }
    static std::optional<std::string> read(PrintedReader& in, bool) { return in.text(); }
};

template <>
struct Printed<bool> {
    static std::string name() { return "Bool"; }
    static void print(std::string& out, bool value, bool) { out += value ? "True" : "False"; }
    static std::optional<bool> read(PrintedReader& in, bool) {
        if (in.word("True")) return true;
        if (in.word("False")) return false;
        return std::nullopt;
    }
};

template <printed_detail::WholeNumber T>
struct Printed<T> {
    static std::string name() { return "Integer"; }

    static void print(std::string& out, T value, bool asArgument) {
        char digits[std::numeric_limits<T>::digits10 + 3];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        bool parenthesised = asArgument && value < 0;
        if (parenthesised) out += '(';
        out.append(digits, end);
        if (parenthesised) out += ')';
    }

    static std::optional<T> read(PrintedReader& in, bool asArgument) {
        auto number = in.wholeNumber(!asArgument);
        if (!number) return std::nullopt;
        auto [negative, magnitude] = *number;
        using Limits = std::numeric_limits<T>;
        if (!negative) {
            if (magnitude > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
            return static_cast<T>(magnitude);
        }
        if (magnitude == 0) return T{0};
        if constexpr (std::is_signed_v<T>) {
            // -min is max + 1, which T itself cannot hold.
            std::uint64_t limit = static_cast<std::uint64_t>(Limits::max()) + 1;
            if (magnitude > limit) return std::nullopt;
            if (magnitude == limit) return Limits::min();
            return static_cast<T>(-static_cast<T>(magnitude));
        } else {
            return std::nullopt;
        }
    }
};

template <class T>
struct Printed<std::vector<T>> {
    static std::string name() { return "[" + Printed<T>::name() + "]"; }
    static void print(std::string& out, const std::vector<T>& value, bool) { printed_detail::printList(out, value); }

    static std::optional<std::vector<T>> read(PrintedReader& in, bool) {
        if (!in.token('[')) return std::nullopt;
        std::vector<T> elements;
        if (in.token(']')) return elements;
        do {
            std::optional<T> element = printed_detail::readClosed<T>(in, false);
            if (!element) return std::nullopt;
            elements.push_back(std::move(*element));
        } while (in.token(','));
        if (!in.token(']')) return std::nullopt;
        return elements;
    }
};

template <class A, class B>
struct Printed<std::pair<A, B>> : printed_detail::PrintedTuple<std::pair<A, B>, A, B> {};

template <class... Ts>
struct Printed<std::tuple<Ts...>> : printed_detail::PrintedTuple<std::tuple<Ts...>, Ts...> {};

template <class T>
struct Printed<std::optional<T>> {
    static std::string name() { return "Maybe " + typeArgumentName(Printed<T>::name()); }

    static void print(std::string& out, const std::optional<T>& value, bool asArgument) {
        if (!value) {
            out += "Nothing";
            return;
        }
        if (asArgument) out += '(';
        out += "Just ";
        Printed<T>::print(out, *value, true);
        if (asArgument) out += ')';
    }

    static std::optional<std::optional<T>> read(PrintedReader& in, bool asArgument) {
        if (in.word("Nothing")) return std::optional<std::optional<T>>(std::in_place);
        if (asArgument || !in.word("Just")) return std::nullopt;
        std::optional<T> value = printed_detail::readClosed<T>(in, true);
        if (!value) return std::nullopt;
        return std::optional<std::optional<T>>(std::in_place, std::move(*value));
    }
};

template <class K, class V>
struct Printed<std::map<K, V>> {
    static std::string name() {
        return "Map " + typeArgumentName(Printed<K>::name()) + " " + typeArgumentName(Printed<V>::name());
    }

    static void print(std::string& out, const std::map<K, V>& value, bool asArgument) {
        if (asArgument) out += '(';
        out += "fromList ";
        printed_detail::printList(out, value);
        if (asArgument) out += ')';
    }

    // Pairs in any order are taken; of two with one key the later wins.
    static std::optional<std::map<K, V>> read(PrintedReader& in, bool asArgument) {
        if (asArgument || !in.word("fromList")) return std::nullopt;
        auto pairs = printed_detail::readClosed<std::vector<std::pair<K, V>>>(in, true);
        if (!pairs) return std::nullopt;
        std::map<K, V> result;
        for (auto& [key, entry] : *pairs) result.insert_or_assign(std::move(key), std::move(entry));
        return result;
    }
};

// A stateset prints as its map.
template <>
struct Printed<Stateset> {
    static std::string name() { return Printed<StringMap>::name(); }
    static void print(std::string& out, const Stateset& value, bool asArgument) {
        Printed<StringMap>::print(out, value.map(), asArgument);
    }
    static std::optional<Stateset> read(PrintedReader& in, bool asArgument) {
        std::optional<StringMap> map = Printed<StringMap>::read(in, asArgument);
        if (!map) return std::nullopt;
        return Stateset(std::move(*map));
    }
};

// The statesets print as the tuple of their five maps.
template <>
struct Printed<StateSets> {
    using Maps = std::tuple<Stateset, Stateset, Stateset, Stateset, Stateset>;

    static std::string name() { return Printed<Maps>::name(); }

    static void print(std::string& out, const StateSets& value, bool asArgument) {
        Printed<Maps>::print(out, std::tie(value.request, value.session, value.character, value.ascension, value.day),
                             asArgument);
    }

    static std::optional<StateSets> readOpened(PrintedReader& in, std::size_t& opens) {
        std::optional<Maps> maps = Printed<Maps>::readOpened(in, opens);
        if (!maps) return std::nullopt;
        return std::apply([](auto&... m) { return StateSets{std::move(m)...}; }, *maps);
    }
};

template <class T>
std::string printValue(const T& value) {
    std::string out;
    Printed<T>::print(out, value, false);
    return out;
}

template <class T>
std::string typeName() {
    return Printed<T>::name();
}

// One value at the start of the text (white space before it allowed), and the text after it.
template <class T>
std::optional<std::pair<T, std::string_view>> readPrefix(std::string_view text) {
    PrintedReader in(text);
    std::optional<T> value = printed_detail::readClosed<T>(in, false);
    if (!value) return std::nullopt;
    return std::pair<T, std::string_view>(std::move(*value), in.rest());
}

// The value when the whole text is exactly one value; nothing may follow, not even a blank.
template <class T>
std::optional<T> maybeRead(std::string_view text) {
    auto read = readPrefix<T>(text);
    if (!read || !read->second.empty()) return std::nullopt;
    return std::move(read->first);
}

// As maybeRead, but a text that does not read raises UserError.
template <class T>
T read_e(std::string_view text) {
    std::optional<T> value = maybeRead<T>(text);
    if (!value) {
        std::pair<std::string, std::optional<std::string>> input(std::string(text), std::nullopt);
        throw UserError("read_e error: for type " + typeName<T>() + ": " + printValue(input));
    }
    return std::move(*value);
}

}  // namespace quelvane
