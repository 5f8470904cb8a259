// Feeds arbitrary bytes to the cloud link's readers: "cloud.json" as the link
// reads it back at start, the cloud API's replies and Retry-After field, and
// the heartbeat body, levels window and change signature over whatever JSON
// the core could hand over.
#include "json/json.hpp"
#include "payload/payload.hpp"
#include "records/wire.hpp"
#include "state/link_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace json = kestrun_broadcaster_core::json;
namespace payload = kestrun_broadcaster_cloud::payload;
namespace client = kestrun_broadcaster_cloud::client;
using kestrun_broadcaster_cloud::state::LinkFile;

namespace {

bool parses(const std::string& text) { return json::parse(text).has_value(); }

// A reply that reads is one JSON value: the same record reads from its own
// compact form, and nothing but a value that parses was accepted.
template <typename T>
void read_reply(std::string_view text) {
  auto record = client::read_reply<T>(text);
  if (!record) return;
  if (!json::parse(text)) std::abort();
  auto again = client::read_reply<T>(json::to_text(*record));
  if (!again || !(*again == *record)) std::abort();
}

void retry_after(std::string_view text) {
  const auto seconds = client::parse_retry_after(text);
  if (!seconds) return;
  // Only digits (after a "+" and blanks) give a value, and it prints back.
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    else if (c != ' ' && c != '\t' && c != '+') std::abort();
  }
  while (digits.size() > 1 && digits.front() == '0') digits.erase(digits.begin());
  if (digits != std::to_string(*seconds)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto file = json::from_text<LinkFile>(text)) {
    // What was read saves to a text that reads back to the same record.
    auto again = json::from_text<LinkFile>(json::to_pretty(*file));
    if (!again || !(*again == *file)) std::abort();
  }

  read_reply<client::LinkStart>(text);
  read_reply<client::Linked>(text);
  read_reply<client::HeartbeatReply>(text);
  (void)client::read_error_body(text);
  retry_after(text);

  auto doc = json::parse(text);
  if (!doc) return 0;
  json::TreeWriter tree;
  tree.value(doc->root());
  const payload::Json value = tree.take();

  payload::LevelsWindow window;
  window.add(value);
  const payload::Json levels = window.take(value);
  if (!parses(payload::compact_text(levels))) std::abort();
  if (!(window == payload::LevelsWindow{})) std::abort();

  const std::vector<std::string> executed = {"cmd-1"};
  const payload::Json body = payload::heartbeat_body(value, levels, "1.0.0", "linux", executed);
  const std::string body_text = payload::compact_text(body);
  if (!parses(body_text)) std::abort();
  if (body.size() != 9 || !body["sinks"].is_array()) std::abort();

  (void)payload::signature(value);
  (void)payload::mode_of(value);
  if (auto url = payload::sanitize_listen_url(text)) {
    if (url->size() > 1000 || !(url->starts_with("http://") || url->starts_with("https://"))) std::abort();
  }
  const payload::Json as_text = payload::text(&value, 16);
  if (as_text.is_string() && json::parse(payload::compact_text(as_text)).has_value() == false) std::abort();
  return 0;
}
