// The reason a system call just failed, as the C library words it, for an error text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace kelmo {

inline std::string errno_text() { return std::strerror(errno); }

}  // namespace kelmo
