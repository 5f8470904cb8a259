// The page sends the window texts by key or in the keys' order; a value that
// is not text refuses the whole set, so a bad message leaves the texts as they
// were instead of changing some of them.

#include "shell/labels.hpp"

#include "json/reader.hpp"

namespace kestrun_broadcaster_app::shell {

namespace kb = kestrun_broadcaster_core;

// Builds a set of window texts from a JSON value, using two parallel tables joined by index: the
// key names here and the member pointers in kFields. An object is matched by key and an array by
// position, both writing through field(i). The tables must keep the same order: index 2 is "stop"
// in both, and moving it in one alone would put texts into the wrong fields.
const std::array<std::string_view, ShellLabels::kCount>& ShellLabels::keys() {
  static constexpr std::array<std::string_view, kCount> kKeys = {
      "show",          "goOnAir",          "stop",          "quit",          "tooltipOnAir",    "tooltipStandby",
      "tooltipStopped", "tooltipLoggedOut", "tooltipConnecting", "tooltipBlocked", "quitConfirmTitle",
      "quitConfirmBody", "quitConfirmOk",    "cancel",        "pickFileTitle", "textFiles",       "allFiles"};
  return kKeys;
}

namespace {

using Field = std::string ShellLabels::*;
// The fixed length does not catch a forgotten entry: it would compile as a null member pointer at
// the end.
constexpr Field kFields[ShellLabels::kCount] = {
    &ShellLabels::show,           &ShellLabels::goOnAir,          &ShellLabels::stop,
    &ShellLabels::quit,           &ShellLabels::tooltipOnAir,     &ShellLabels::tooltipStandby,
    &ShellLabels::tooltipStopped, &ShellLabels::tooltipLoggedOut, &ShellLabels::tooltipConnecting,
    &ShellLabels::tooltipBlocked, &ShellLabels::quitConfirmTitle, &ShellLabels::quitConfirmBody,
    &ShellLabels::quitConfirmOk,  &ShellLabels::cancel,           &ShellLabels::pickFileTitle,
    &ShellLabels::textFiles,      &ShellLabels::allFiles};

}  // namespace

// The index is not checked and must be below kCount.
std::string& ShellLabels::field(std::size_t i) { return this->*kFields[i]; }
const std::string& ShellLabels::field(std::size_t i) const { return this->*kFields[i]; }

kb::util::Result<ShellLabels, std::string> ShellLabels::from_command(const kb::json::Value& labels) {
  const kb::json::Reader reader;
  ShellLabels out;
  if (labels.is_object()) {
    for (const auto& member : labels.members()) {
      for (std::size_t i = 0; i < kCount; ++i) {
        // Unknown keys are skipped before their value is looked at, so they may hold any type. If
        // a key is repeated, the last text wins.
        if (member.key != keys()[i]) continue;
        if (!member.value.is_string()) return kb::util::err(reader.invalid_type(member.value, "a string").to_string());
        out.field(i) = member.value.as_string();
        break;
      }
    }
    return out;
  }
  if (labels.is_array()) {
    const auto& items = labels.items();
    // A short array fills only the leading fields: two items set show and goOnAir, and the rest
    // stay as constructed.
    for (std::size_t i = 0; i < kCount && i < items.size(); ++i) {
      if (!items[i].is_string()) return kb::util::err(reader.invalid_type(items[i], "a string").to_string());
      out.field(i) = items[i].as_string();
    }
    // Tested after the loop, so a wrong type among the first kCount items is reported ahead of the
    // excess length.
    if (items.size() > kCount) return kb::util::err(reader.too_long(labels, kCount).to_string());
    return out;
  }
  return kb::util::err(reader.invalid_type(labels, "struct ShellLabels").to_string());
}

}  // namespace kestrun_broadcaster_app::shell
