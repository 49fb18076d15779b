#pragma once

#include <QString>

// Why the log may not be saved at name, a symbolic link: another user owns it, or it lies in a sticky directory that
// every user may write into (as /tmp), where anyone may have put it to have the user create or replace the file it
// points to. Empty when name is no link, or one the user may follow; otherwise the refusal names the link's real
// target. On Windows, where a link takes a privilege to make, every name passes.
QString log_file_link_refusal(const QString& name);
