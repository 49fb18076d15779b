#pragma once

#include <QObject>

// Watches the main window's close: while a firmware write runs the window stays open (the write goes on to its end,
// then the window closes); once it closes, the event loop ends, whatever other window is still open.
class WindowCloseGuard : public QObject
{
    Q_OBJECT

public:
    explicit WindowCloseGuard(QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
