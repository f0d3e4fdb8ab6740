#pragma once
// Unix times as UTC dates and times of the proleptic Gregorian calendar, without a time-zone
// database; any signed 64-bit time converts without overflow.
#include <cstdint>

namespace kyv_base::civil {

struct Date {
  std::int64_t year;
  unsigned month, day;
};

struct DateTime {
  Date date;
  unsigned hour, minute, second;
};

// Days since 1970-01-01 as a date: eras of 146097 days counted from 0000-03-01, which lies
// 719468 days before the epoch, with years starting in March.
constexpr Date from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Whole seconds since the epoch; floor division puts a time before 1970 on the earlier day.
constexpr DateTime from_unix(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = seconds / kDay;
  std::int64_t rest = seconds % kDay;
  if (rest < 0) {
    rest += kDay;
    days -= 1;
  }
  const auto s = static_cast<unsigned>(rest);
  return {from_days(days), s / 3600, s / 60 % 60, s % 60};
}

static_assert(from_unix(-1).date.year == 1969 && from_unix(-1).date.day == 31 && from_unix(-1).second == 59);
static_assert(from_unix(951782400).date.month == 2 && from_unix(951782400).date.day == 29);

}  // namespace kyv_base::civil
