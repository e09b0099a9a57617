// The timestamped logger on standard error: "YYYY/MM/DD HH:MM:SS message", one whole line at a
// time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace helper {

// The line as it is written: local time stamp, one space, the message, a line feed if it has none.
std::string FormatLogLine(const std::tm& localTime, std::string_view message);

void Log(std::string_view message);

// Writes the line, then ends the process at once with status 1; no destructor runs, so nothing
// races the threads that are still serving.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace helper
