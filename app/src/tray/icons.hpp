#pragma once
// The tray's two pictures as PNG files (64 × 64, RGBA, 16 bits per channel),
// drawn when the program is built (app/embed/make_tray_icons.cpp).

#include <span>

namespace kestrun_broadcaster_app::tray {

// A slate-grey disc with the white level bars: standby, and at creation.
std::span<const unsigned char> standby_icon_png();
// The same glyph on a red disc: on air.
std::span<const unsigned char> on_air_icon_png();

}  // namespace kestrun_broadcaster_app::tray
