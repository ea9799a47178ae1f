// The version of the system and the name it gives itself to servers.
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

// These two are never destroyed: detached threads may still use them while the process exits.
const std::string& versionString() {
    static const NoDestructor<const std::string> version("2.21b-testing");
    return *version;
}

const std::string& clientNameVersion() {
    static const NoDestructor<const std::string> name("quelvane/" + versionString());
    return *name;
}

}  // namespace quelvane
