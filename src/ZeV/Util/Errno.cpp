// The texts and exceptions of failed system calls.
#include <cerrno>
#include <system_error>

#include "ZeV/Util.h"

namespace quelvane {

std::string errnoText(int error) { return std::generic_category().message(error); }

void raiseErrno(std::string_view what) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), std::string(what));
}

}  // namespace quelvane
