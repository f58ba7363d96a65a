#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::service {

// Text a user sent, made fit for the system log: control bytes (and DEL) are written as \xNN
// and a backslash as \\, so a request cannot forge or split log entries, and the result keeps
// at most maxBytes of the text, followed by a note of how much was left out.
std::string LogText(std::string_view text, std::size_t maxBytes = 256);

}  // namespace tarnwick::service
