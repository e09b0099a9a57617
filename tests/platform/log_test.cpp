/*
 * Checks formatted log lines against exact strings, using hand-built calendar times instead of the
 * clock.
 */
#include "helper/platform/log.hpp"

#include <gtest/gtest.h>

namespace {

std::tm Time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0: March 2026 becomes 126 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, StampsZeroPaddedLocalTimeAndEndsInOneLineFeed) {
  const auto t = Time(2026, 3, 7, 9, 5, 1);
  EXPECT_EQ(helper::FormatLogLine(t, "连接失败:127.0.0.1:1080: x"),
            "2026/03/07 09:05:01 连接失败:127.0.0.1:1080: x\n");
  EXPECT_EQ(helper::FormatLogLine(t, "ends\n"), "2026/03/07 09:05:01 ends\n");
  EXPECT_EQ(helper::FormatLogLine(t, ""), "2026/03/07 09:05:01 \n");
  // A three-digit year is padded to four digits as well.
  EXPECT_EQ(helper::FormatLogLine(Time(999, 12, 31, 23, 59, 59), "m"), "0999/12/31 23:59:59 m\n");
}

}  // namespace
