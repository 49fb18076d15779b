#include "gui/log_file_link.h"

QString log_file_link_refusal(const QString&)
{
    // A symbolic link takes a privilege to make here: every name passes.
    return QString();
}
