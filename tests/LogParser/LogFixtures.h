// Detailed logs for the reader's tests, written by the page-load record's own line writer, and
// their bzip2 forms made with libbz2.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <bzlib.h>
#include <gtest/gtest.h>

#include "Json.h"
#include "Logging/PageLoad.h"
#include "ZeV/Util.h"

namespace quelvane {

// One page load: the status before it names the turn count and the last adventure.
struct Load {
    std::int64_t turns;
    std::string requested;
    std::optional<FormParams> params = std::nullopt;
    std::string zone = "Zone Fifteen";
    std::string link = "adventure.php?snarfblat=15";
    std::string page = "<html>a page</html>";
};

inline std::string statusText(const Load& load) {
    const JsonObject lastadv = {{"id", std::string("15")}, {"name", load.zone}, {"link", load.link}};
    const JsonObject status = {{"turnsthisrun", std::to_string(load.turns)}, {"lastadv", lastadv}};
    return printJson(JsonObject{{"status", status}, {"inventory", JsonObject{}}});
}

inline std::string logLine(const Load& load) {
    return detailedLogLine(LogItem{Clock::time_point(std::chrono::seconds(1300000000)), statusText(load), "{}",
                                   std::nullopt, std::nullopt, md5Hex("abc123"), mkuri(load.requested), load.params,
                                   mkuri("http://game.test" + load.requested), load.page});
}

inline std::string logOf(const std::vector<Load>& loads) {
    std::string text;
    for (const Load& load : loads) text += logLine(load) + "\n";
    return text;
}

// What the action gives, without the diagnostic lines it writes on standard output.
template <class Action>
auto withoutOutput(Action action) {
    struct Capture {
        Capture() { testing::internal::CaptureStdout(); }
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        ~Capture() { testing::internal::GetCapturedStdout(); }
    } capture;
    return action();
}

inline std::string bzip2(const std::string& text) {
    std::string out(text.size() + text.size() / 100 + 601, '\0');
    auto length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(text.data()),
                                 static_cast<unsigned int>(text.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 of a fixture failed");
    out.resize(length);
    return out;
}

}  // namespace quelvane
