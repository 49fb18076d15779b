#pragma once

#include <QString>

// What the window's background picture must be; the tool checks it at start, tools/mkbackground when the tool is
// built, with this one rule.
namespace Settings {

// The window's layout size, in layout pixels.
constexpr int layout_width = 665;
constexpr int layout_height = 517;
// The largest the window is drawn: four times its layout size (a screen of 384 dpi).
constexpr int most_window_scale = 4;

// Why the picture at path cannot be the window's background: empty when it is a JPEG picture no larger than the
// window at most_window_scale, whole (with its end marker), that decodes. Its size comes from its header, before
// anything is decoded: a header that claims 65000 x 65000 pixels is refused without a byte of them.
QString background_fault(const QString& path);

} // namespace Settings
