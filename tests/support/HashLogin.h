// The game's hash-based login form as the stand-in's login page fills it in with its script.
#pragma once

#include <string>

#include "ZeV/Util.h"

namespace quelvane {

// The form body for the character (the stand-in takes any challenge), form-encoded.
inline std::string hashLoginBody(const std::string& name, const std::string& password = "secret",
                                 const std::string& challenge = "0f0f") {
    return formEncode({{"loggingin", "Yup."},
                       {"loginname", name},
                       {"password", ""},
                       {"challenge", challenge},
                       {"response", md5Hex(md5Hex(password) + ":" + challenge)},
                       {"secure", "1"}});
}

}  // namespace quelvane
