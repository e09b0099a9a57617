# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it writes the Windows zip: every entry is dated
# SOURCE_DATE_EPOCH, as the Debian package's files are, so that two builds of one commit give the
# same zip whenever and wherever they ran. Without SOURCE_DATE_EPOCH in the environment it is the
# release's date, the last line of the newest entry in debian/changelog (which is what
# dpkg-buildpackage takes for the package), e.g. " -- Name <mail>  Mon, 21 Dec 2026 04:00:00 +0000".
# A zip entry's DOS date is in local time, whose zone it does not record: in UTC, for every builder.
set(ENV{TZ} UTC0)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()

file(STRINGS "${CPACK_PROXY_CHANGELOG}" trailer REGEX "^ -- " LIMIT_COUNT 1)
set(date_re "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
if(NOT trailer MATCHES "  [A-Z][a-z][a-z], ${date_re}")
  message(FATAL_ERROR "no release date in the first trailer line of ${CPACK_PROXY_CHANGELOG}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
if(month LESS 0)
  message(FATAL_ERROR "no month ${CMAKE_MATCH_2} in ${CPACK_PROXY_CHANGELOG}")
endif()
math(EXPR month "${month} + 1")
math(EXPR offset "(${CMAKE_MATCH_8} * 60 + ${CMAKE_MATCH_9}) * 60")
if(CMAKE_MATCH_7 STREQUAL "-")
  math(EXPR offset "-${offset}")
endif()
set(clock "(${CMAKE_MATCH_4} * 60 + ${CMAKE_MATCH_5}) * 60 + ${CMAKE_MATCH_6}")

# Days since 1970-01-01 of a date in the proleptic Gregorian calendar, counted in years that begin
# on 1 March (so that the leap day comes last).
if(month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR shifted "${month} + 9")
else()
  math(EXPR shifted "${month} - 3")
endif()
math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + (153 * ${shifted} + 2) / 5 + ${day} - 1 - 719468")
math(EXPR epoch "${days} * 86400 + ${clock} - ${offset}")
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
