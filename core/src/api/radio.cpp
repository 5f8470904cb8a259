/*
 * Compares a format name with "mp3", ignoring ASCII case and trimming nothing.
 */
#include "api/radio.hpp"

#include "util/text.hpp"

namespace kestrun_broadcaster_core::api {

bool is_mp3_format(std::string_view format) { return util::ascii_iequals(format, "mp3"); }

}  // namespace kestrun_broadcaster_core::api
