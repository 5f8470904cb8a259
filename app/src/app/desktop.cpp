// The one facility every desktop shares: opening a URI with the desktop's
// default handler. It goes through GIO, never a shell or a named program, so an
// address from outside cannot become a command line.

#include "app/desktop.hpp"

#include <gio/gio.h>

namespace kestrun_broadcaster_app {

namespace kb = kestrun_broadcaster_core;

kb::util::Result<void, std::string> Desktop::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "the URI could not be opened";
  if (error != nullptr) g_error_free(error);
  return kb::util::err(std::move(text));
}

}  // namespace kestrun_broadcaster_app
