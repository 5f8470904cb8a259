// Feeds arbitrary bytes to the JSON kit: parsing, record mapping with every
// kind of field, and writing back. Anything parsed must write out to a text
// that parses to the same tree.
#include "json/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = kestrun_broadcaster_core::json;

namespace {

enum class Kind { Icecast, Shoutcast1, Shoutcast2 };
inline constexpr auto json_enum(const Kind*) {
  return json::enumeration<Kind>({{Kind::Icecast, "icecast", "Icecast"},
                                  {Kind::Shoutcast1, "shoutcast1", "Shoutcast1"},
                                  {Kind::Shoutcast2, "shoutcast2", "Shoutcast2"}});
}

struct Inner {
  std::uint16_t port = 0;
  std::optional<Kind> kind;
};
inline constexpr auto json_record(const Inner*) {
  return json::record<Inner>("Inner", json::field("port", &Inner::port),
                             json::field("kind", &Inner::kind));
}

struct Outer {
  bool enabled = false;
  float level = -16.0f;
  std::int64_t id = 0;
  std::string name;
  std::vector<Inner> items;
  std::map<std::string, std::string> extra;
  std::array<float, 2> pair{};
};
inline constexpr auto json_record(const Outer*) {
  using R = Outer;
  return json::record<R>("Outer", json::field("enabled", &R::enabled, json::kDefault),
                         json::field("level", &R::level, json::kDefault), json::field("id", &R::id),
                         json::field("name", &R::name, json::kDefault),
                         json::field("items", &R::items, json::kDefault),
                         json::field("extra", &R::extra, json::kDefault),
                         json::field("pair", &R::pair, json::kDefault));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  if (doc) {
    json::TextWriter compact;
    compact.value(doc->root());
    auto again = json::parse(compact.text());
    if (!again || !(again->root() == doc->root())) {
      // Floats may lose nothing either: the writer prints round-trip digits.
      std::abort();
    }
    json::TextWriter pretty(json::TextWriter::Style::Pretty);
    pretty.value(doc->root());
    if (!json::parse(pretty.text())) std::abort();
    (void)json::from_value<Outer>(doc->root());
  }
  auto rec = json::from_text<Outer>(text);
  if (rec) {
    // A float too large for 32 bits reads as infinity and is written as null,
    // which the reader refuses; anything else must read back.
    const std::string written = json::to_text(*rec);
    auto back = json::from_text<Outer>(written);
    if (!back && written.find("null") == std::string::npos) std::abort();
  } else if (rec.error().to_string().empty()) {
    std::abort();
  }
  (void)json::from_text<Kind>(text);
  return 0;
}
