#pragma once
// The error texts the application hands the page. Every failure of its own
// is a compact JSON object with a snake_case "code" and a "detail"; a failed
// core operation is the `CoreError`'s own JSON object. The page parses a
// rejection as such an object and shows anything else as code "other".

#include "api/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrun_broadcaster_app {

// {"code":...,"detail":...}, both always present, in that order.
std::string shell_error_json(std::string_view code, std::string_view detail);
// The `CoreError`'s JSON object ("detail" only for the variants with a text).
std::string core_error_json(const kestrun_broadcaster_core::api::CoreError& error);
// An optional text from the page, cleaned: Unicode white space trimmed at
// both ends, and nothing left counts as absent.
std::optional<std::string> non_empty(std::optional<std::string> value);

}  // namespace kestrun_broadcaster_app
