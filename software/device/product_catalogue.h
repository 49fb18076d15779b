#pragma once
#include <QDebug>
#include <QString>

#include <ostream>
#include <string>
#include <vector>

namespace Device {

// One byte, exactly as stored in a unit's OTP record and in a firmware
// information block.
enum class Type : unsigned char {
    invalid = 0x00,
    undefined = 0xFF,
    MRBL = 0x03,
    QRTZ = 0x04,
    GRNT = 0x2B,
    K7I = 0x0B,
    SLTE = 0x84,
    OPAL = 0x1E,
    JADE = 0x24,
    FLNT = 0x8C,
    unknown = 0xFE,
};

struct ProductEntry
{
    Type type;
    QString code;
    QString code_name;
    QString name;
    QString name_full;
};

class Products : public std::vector<ProductEntry>
{
public:
    using std::vector<ProductEntry>::vector;

    // Linear scans in table order; end() when nothing matches.
    const_iterator find(Type t) const;
    const_iterator find(unsigned char b) const;
    const_iterator find(const QString& s) const;
};

// Complete before main() runs and never written afterwards, so every thread
// may read it without a lock.
extern const Products products;

bool is_valid(Type t);
bool is_known(Type t);

Type to_Type(unsigned char b);
Type to_Type(const QString& s);

QString to_QString(Type t);
std::string to_string(Type t);

std::ostream& operator<<(std::ostream& os, Type t);
QDebug operator<<(QDebug dbg, Type t);

} // namespace Device
