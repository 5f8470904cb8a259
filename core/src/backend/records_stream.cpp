#include "backend/records_stream.hpp"

namespace kestrun_broadcaster_core::backend {

std::string default_format() { return "mp3"; }

}  // namespace kestrun_broadcaster_core::backend
