/*
 * Translates stored product bytes and code strings into a Type, and a Type back into text, through
 * one table. A lookup without a matching row yields a fallback value instead of an error, so
 * callers judge the result with is_valid and is_known. The string, stream and debug forms all go
 * through to_QString.
 */
#include "device/product_catalogue.h"

#include <QDebugStateSaver>

#include <algorithm>

namespace Device {

// Types and codes must stay unique: the scans stop at the first match, so a later duplicate row
// would never be found.
const Products products{
    {Type::invalid, "invalid", "Invalid", "N/A", "N/A"},
    {Type::undefined, "undefined", "Undefined", "?", "?"},
    {Type::MRBL, "MRBL", "Marble", "Stu-40", "Stu-40 Linkra"},
    {Type::QRTZ, "QRTZ", "Quartz", "Stu-41", "Quorvel Stu-41"},
    {Type::GRNT, "GRNT", "Granite", "K7", "K7 Linkra"},
    {Type::K7I, "K7I", "K7i", "K7 Industrial", "K7 Industrial"},
    {Type::SLTE, "SLTE", "Slate", "M3X", "Quorvel M3 & M3X"},
    {Type::OPAL, "OPAL", "Opal", "M30", "Quorvel M30"},
    {Type::JADE, "JADE", "Jade", "M4", "Quorvel M4"},
    {Type::FLNT, "FLNT", "Flint", "T20 or T20X", "Quorvel T20X & T20 series"},
    {Type::unknown, "unknown", "Unknown", "unknown", "unknown"},
};

Products::const_iterator Products::find(Type t) const
{
    return std::find_if(begin(), end(), [t](const ProductEntry& e) { return e.type == t; });
}

Products::const_iterator Products::find(unsigned char b) const
{
    return std::find_if(begin(), end(), [b](const ProductEntry& e) { return static_cast<unsigned char>(e.type) == b; });
}

Products::const_iterator Products::find(const QString& s) const
{
    return std::find_if(begin(), end(), [&s](const ProductEntry& e) { return e.code == s; });
}

bool is_valid(Type t)
{
    // Type::unknown passes here; is_known is the stricter test that rejects it.
    return t != Type::invalid && t != Type::undefined;
}

bool is_known(Type t)
{
    return is_valid(t) && t != Type::unknown;
}

Type to_Type(unsigned char b)
{
    const auto it = products.find(b);
    // The byte itself is lost here: 0x77 has no row and becomes unknown (0xFE).
    return it == products.end() ? Type::unknown : it->type;
}

Type to_Type(const QString& s)
{
    // An empty code would otherwise match no row and come back as unknown, which is_valid accepts.
    if (s.isEmpty())
        return Type::invalid;
    const auto it = products.find(s);
    return it == products.end() ? Type::unknown : it->type;
}

QString to_QString(Type t)
{
    const auto it = products.find(t);
    return it == products.end() ? QStringLiteral("impossible type") : it->code;
}

std::string to_string(Type t)
{
    return to_QString(t).toStdString();
}

std::ostream& operator<<(std::ostream& os, Type t)
{
    return os << to_string(t);
}

QDebug operator<<(QDebug dbg, Type t)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << to_QString(t);
    return dbg;
}

} // namespace Device
