#pragma once
// A dfu-util of the test's own: a /bin/sh program named dfu-util in a directory of its own, which every command starts
// while the object lives.
#include "dfu/command.h"
#include "test_support.h"

#include <QTemporaryDir>

class DfuUtilStandIn
{
public:
    explicit DfuUtilStandIn(const QByteArray& body)
        : program(test_support::write_script(dir.path(), QStringLiteral("dfu-util"), body))
    {
        DFU::Command::path = dir.path();
    }
    ~DfuUtilStandIn() { DFU::Command::path.clear(); }
    DfuUtilStandIn(const DfuUtilStandIn&) = delete;
    DfuUtilStandIn& operator=(const DfuUtilStandIn&) = delete;

    // A file beside the program, for what it reads or leaves
    QString file(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }

    const QTemporaryDir dir;
    const QString program;
};
