#pragma once

// Collects every message of Qt's message log while alive (from any thread) and restores the previous handler
// afterwards, so that a test sees the level and the whole text of what the code logged.
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

struct Message {
    QtMsgType type;
    QString text;
};

class LogCapture
{
public:
    LogCapture()
    {
        QMutexLocker lock(&mutex());
        store().clear();
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<Message> messages() const
    {
        QMutexLocker lock(&mutex());
        return store();
    }
    QStringList texts() const
    {
        QStringList all;
        for (auto const& m : messages())
            all << m.text;
        return all;
    }
    QStringList texts_of(QtMsgType type) const
    {
        QStringList some;
        for (auto const& m : messages())
            if (m.type == type)
                some << m.text;
        return some;
    }
    // Each message as "<level>: <text>".
    QStringList tagged() const
    {
        static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
        QStringList all;
        for (auto const& m : messages()) {
            const int index = static_cast<int>(m.type);
            all << QString::fromLatin1(index >= 0 && index < 5 ? names[index] : "other") + QStringLiteral(": ")
                    + m.text;
        }
        return all;
    }
    // Messages that contain the fragment.
    QStringList containing(QString const& fragment) const { return texts().filter(fragment); }
    void clear()
    {
        QMutexLocker lock(&mutex());
        store().clear();
    }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static std::vector<Message>& store()
    {
        static std::vector<Message> s;
        return s;
    }
    static void handler(QtMsgType type, QMessageLogContext const&, QString const& text)
    {
        QMutexLocker lock(&mutex());
        store().push_back({type, text});
    }

    QtMessageHandler previous = nullptr;
};
