#pragma once
// The `at` keyword of vesk.schedule: an aware datetime or a strict RFC 3339 text, to a UTC
// instant.

#include <Python.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utc_time.h"

namespace vesk::py {

// Strict RFC 3339: "YYYY-MM-DD", one of "T", "t" or " ", "HH:MM:SS" (a second of 60 is a leap
// second), optionally "." and one or more digits (digits after the ninth are read and ignored),
// then "Z", "z" or a sign ("+", "-" or U+2212), "HH", ":" and "MM". On failure, one of
// "input is out of range", "input contains invalid characters", "premature end of input",
// "trailing input".
std::expected<UtcTime, std::string> parse_rfc3339_strict(std::string_view text);

// The instant of an `at` value: a datetime.datetime (or subclass) with a time zone, or a str as
// above. Raises ValueError "invalid at datetime: {}" for an unreadable text and
// "at must be timezone-aware datetime or RFC3339 string, got {type}" for anything else, naive
// datetimes and None included.
std::optional<UtcTime> at_to_instant(PyObject* value);

}  // namespace vesk::py
