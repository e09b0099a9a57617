/*
 * Builds a time-stamped line and writes it to standard error; Fatal logs the same way before it
 * ends the process.
 */
#include "helper/platform/log.hpp"

#include <cstdio>
#include <cstdlib>

#include "helper/platform/platform.hpp"

namespace helper {

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  char stamp[32];
  // std::tm counts years from 1900 and months from 0, so 124 and 0 print as 2024/01.
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  const std::string line = FormatLogLine(LocalTime(std::time(nullptr)), message);
  // One call under the stream's lock keeps lines from concurrent threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view message) {
  Log(message);
  // _Exit need not flush stdio buffers, so pending standard output is written here; Log has
  // already flushed standard error.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace helper
