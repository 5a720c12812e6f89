// Time stamps: RFC 3339 in UTC with whole seconds, and the local form of default titles.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-17T00:14:31Z"
std::string format_rfc3339_utc(SystemTime when);
std::string utc_timestamp();  // now
// "2026-12-17 01:14:31" in the local time zone.
std::string format_local(SystemTime when);

}  // namespace kivo
