#pragma once

#include <QString>

#include <optional>

// The generator keeps its own copy of the product table on purpose: it makes test
// images for the device library and must not share (or depend on) the code it feeds.
namespace mkfirmware {

struct CatalogueRow
{
    const char* code;
    unsigned char type;
    const char* code_name;
};

// Row for a catalogue code ("JADE"), or nullptr.
const CatalogueRow* find_by_code(const QString& code);
// Row for a type byte, or nullptr when the byte has no row.
const CatalogueRow* find_by_type(unsigned char type);

// Accepts a catalogue code or a hexadecimal byte written "0xNN".
std::optional<unsigned char> parse_type(const QString& text);

// The name a generated image carries by default: the code name of the type's row,
// or that of the "unknown" row for a byte the catalogue lacks.
QString default_name(unsigned char type);

} // namespace mkfirmware
