#include "icecast/classify.hpp"

namespace kestrun_broadcaster_core::icecast::classify {

std::string_view kind_name(ConnectError::Kind kind) {
  switch (kind) {
    case ConnectError::Kind::Io: return "Io";
    case ConnectError::Kind::Dns: return "Dns";
    case ConnectError::Kind::Refused: return "Refused";
    case ConnectError::Kind::Timeout: return "Timeout";
    case ConnectError::Kind::Tls: return "Tls";
    case ConnectError::Kind::TlsNotOffered: return "TlsNotOffered";
    case ConnectError::Kind::TlsRequired: return "TlsRequired";
    case ConnectError::Kind::Http: return "Http";
    case ConnectError::Kind::ShoutcastRefused: return "ShoutcastRefused";
    case ConnectError::Kind::ShoutcastHttp: return "ShoutcastHttp";
    case ConnectError::Kind::Protocol: return "Protocol";
    case ConnectError::Kind::Stopped: return "Stopped";
  }
  return "Unknown";
}

std::string ConnectError::describe() const {
  if (kind == Kind::Stopped) return "stopped";
  if (kind == Kind::Http) return "HTTP " + std::to_string(status) + " " + reason;
  return std::string(kind_name(kind)) + ": " + text;
}

}  // namespace kestrun_broadcaster_core::icecast::classify
