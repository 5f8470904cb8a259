#include "backend/api_error.hpp"

#include <utility>

namespace kestrun_broadcaster_core::http {

namespace {

api::CoreError from_status(ApiError::Status s, std::string own_display) {
  // Body codes are compared byte for byte; a code under a status its row does
  // not name falls through to the generic backend error.
  const std::string_view code = s.code ? std::string_view(*s.code) : std::string_view();
  const bool has_code = s.code.has_value();
  auto is = [&](std::string_view c) { return has_code && code == c; };

  switch (s.status) {
    case 400:
      if (is("radio_required")) return api::CoreError::radio_required();
      break;
    case 401:
      return is("invalid_credentials") ? api::CoreError::invalid_credentials() : api::CoreError::device_revoked();
    case 403:
      if (is("not_radio_admin")) return api::CoreError::not_radio_admin();
      if (is("broadcaster_not_enabled")) return api::CoreError::broadcaster_not_enabled();
      break;
    case 409:
      if (is("transition_in_progress")) return api::CoreError::transition_in_progress();
      if (is("source_password_missing") || is("source_password_shared"))
        return api::CoreError::source_password_unavailable();
      if (is("channel_change_on_air")) return api::CoreError::channel_change_on_air();
      if (is("channel_not_found")) return api::CoreError::channel_not_found();
      break;
    case 404:
      if (is("channel_not_found")) return api::CoreError::channel_not_found();
      break;
    case 429:
      return api::CoreError::backend("too many attempts, try again in a minute");
    default:
      break;
  }
  // An empty detail is still the backend's own word and wins over our text.
  if (s.detail) return api::CoreError::backend(std::move(*s.detail));
  return api::CoreError::backend(std::move(own_display));
}

}  // namespace

api::CoreError to_core_error(ApiError error) {
  if (auto* n = std::get_if<ApiError::Net>(&error.kind)) return api::CoreError::backend_unreachable(std::move(n->text));
  if (auto* b = std::get_if<ApiError::BadReply>(&error.kind))
    return api::CoreError::backend("unexpected reply: " + b->text);
  std::string own = error.display();
  return from_status(std::move(std::get<ApiError::Status>(error.kind)), std::move(own));
}

}  // namespace kestrun_broadcaster_core::http
