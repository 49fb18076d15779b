#pragma once

#include <QString>

namespace support {

// Family name of the embedded font, empty until it has been loaded.
extern QString quorvel_font_name;

// Adds one font file to the application's font database; returns its first family name, or empty.
QString load_font(const QString& path);
// Loads the two embedded faces on the first call only; every call returns the family name.
QString load_quorvel_fonts();
// Loads the embedded font and makes it the application font; called once before any widget exists.
void setup_fonts();
// Makes an 11-point font of the family the application font; an empty name does nothing.
void set_default_font(const QString& family);

} // namespace support
