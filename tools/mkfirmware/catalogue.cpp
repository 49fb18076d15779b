/*
 * Translates between product codes, type bytes and code names through one constant table, scanned
 * from the top on every lookup. Text from the command line goes through parse_type(), which tries
 * the table before hexadecimal; default_name() goes the other way, from byte to name. Returned row
 * pointers refer to static storage, so they stay valid and callers must not free them.
 */
#include "catalogue.h"

#include <iterator>

namespace mkfirmware {

namespace {

const CatalogueRow rows[] = {
    {"invalid", 0x00, "Invalid"}, {"undefined", 0xFF, "Undefined"}, {"MRBL", 0x03, "Marble"},
    {"QRTZ", 0x04, "Quartz"},     {"GRNT", 0x2B, "Granite"},        {"K7I", 0x0B, "K7i"},
    {"SLTE", 0x84, "Slate"},      {"OPAL", 0x1E, "Opal"},           {"JADE", 0x24, "Jade"},
    {"FLNT", 0x8C, "Flint"},      {"unknown", 0xFE, "Unknown"},
};

} // namespace

const CatalogueRow* find_by_code(const QString& code)
{
    for (const auto& row : rows) {
        if (code == QLatin1String(row.code))
            return &row;
    }
    return nullptr;
}

const CatalogueRow* find_by_type(unsigned char type)
{
    for (const auto& row : rows) {
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

std::optional<unsigned char> parse_type(const QString& text)
{
    if (const CatalogueRow* row = find_by_code(text))
        return row->type;
    // One or two digits may follow the prefix: "0x3" gives 3, while "0x" and "0x103" give no
    // value.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) && text.size() > 2 && text.size() <= 4) {
        bool ok = false;
        const uint value = text.mid(2).toUInt(&ok, 16);
        if (ok && value <= 0xFF)
            return static_cast<unsigned char>(value);
    }
    return std::nullopt;
}

QString default_name(unsigned char type)
{
    // The fallback row is used without a null check, so the "unknown" row must stay in the table.
    const CatalogueRow* row = find_by_type(type);
    if (!row)
        row = find_by_code(QStringLiteral("unknown"));
    return QString::fromLatin1(row->code_name);
}

} // namespace mkfirmware
