// The error texts are written with the kit's JSON writer rather than pasted
// together: a detail may carry any text, and the page must always get an
// object it can parse.

#include "app/errors.hpp"

#include "json/write.hpp"
#include "util/text.hpp"


namespace kestrun_broadcaster_app {

namespace kb = kestrun_broadcaster_core;

std::string shell_error_json(std::string_view code, std::string_view detail) {
  kb::json::TextWriter w(kb::json::TextWriter::Style::Compact);
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("detail");
  w.string(detail);
  w.end_object();
  return w.take();
}

std::string core_error_json(const kb::api::CoreError& error) {
  std::string text = error.to_json();
  // The record's writer gives nothing only when it could not write; the
  // display text still reaches the page then.
  if (text.empty()) return shell_error_json("other", error.display());
  return text;
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string trimmed = kb::util::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace kestrun_broadcaster_app
