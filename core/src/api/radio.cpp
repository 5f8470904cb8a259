#include "api/radio.hpp"

namespace kestrun_broadcaster_core::api {

bool is_mp3_format(std::string_view format) {
  if (format.size() != 3) return false;
  constexpr std::string_view mp3 = "mp3";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = format[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != mp3[i]) return false;
  }
  return true;
}

}  // namespace kestrun_broadcaster_core::api
