#include "control/sm_a.h"

#include <QDebug>

void SM_A::enable_debug_output()
{
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";

    // Runs in the emitting (worker) thread.
    auto show = [this](const char* name, bool repeating) {
        const QString n = QString::fromLatin1(name);
        if (!previous_was_repeating.load() || (n != QLatin1String("NoDevConn") && n != QLatin1String("scanning")))
            qDebug() << (QStringLiteral("SM_A: /sig_") + n);
        previous_was_repeating.store(repeating);
    };

    auto on = [this, show](auto sig, const char* name, bool repeating) {
        connect(
            this, sig, this, [show, name, repeating] { show(name, repeating); }, Qt::DirectConnection);
    };
    on(&SM_A::sig_NoDevConn, "NoDevConn", true);
    on(&SM_A::sig_scanning, "scanning", true);
    on(&SM_A::sig_readingInfo, "readingInfo", false);
    on(&SM_A::sig_DevConn, "DevConn", false);
    on(&SM_A::sig_FwDownloading, "FwDownloading", false);
    on(&SM_A::sig_FwDownloaded, "FwDownloaded", false);
    on(&SM_A::sig_FwUploading, "FwUploading", false);
    on(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers", false);
    on(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches", false);
}
