#pragma once

// Collects every message of Qt's message log while alive (from any thread) and restores the previous handler
// afterwards, so that a test sees the level and the whole text of what the code logged. The one capture of the test
// programs: OutputCapture and the end-to-end harness build on it.
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <vector>

struct Message
{
    QtMsgType type;
    QString text;
};

class LogCapture
{
public:
    // Where each message goes besides the capture, at once, from the thread that logged it.
    enum class Echo {
        none,
        // one "<level>: <text>" line on standard output, among the plain lines the code prints
        standard_output,
        // the handler that was in place before (Qt Test's, which prints and counts it)
        previous_handler,
    };

    explicit LogCapture(Echo echo_ = Echo::none)
    {
        QMutexLocker lock(&mutex());
        store().clear();
        echo() = echo_;
        previous = qInstallMessageHandler(&LogCapture::handler);
        previous_handler() = previous;
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        QMutexLocker lock(&mutex());
        echo() = Echo::none;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Message> messages() const
    {
        QMutexLocker lock(&mutex());
        return store();
    }
    QStringList texts() const
    {
        QStringList all;
        for (const auto& m : messages())
            all << m.text;
        return all;
    }
    QStringList texts_of(QtMsgType type) const
    {
        QStringList some;
        for (const auto& m : messages())
            if (m.type == type)
                some << m.text;
        return some;
    }
    // Each message as "<level>: <text>".
    QStringList tagged() const
    {
        QStringList all;
        for (const auto& m : messages())
            all << tagged(m.type, m.text);
        return all;
    }
    // Messages that contain the fragment.
    QStringList containing(const QString& fragment) const { return texts().filter(fragment); }
    bool contains(const QString& fragment) const { return !containing(fragment).isEmpty(); }
    void clear()
    {
        QMutexLocker lock(&mutex());
        store().clear();
    }

    static QString tagged(QtMsgType type, const QString& text)
    {
        static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
        const int index = static_cast<int>(type);
        return QString::fromLatin1(index >= 0 && index < 5 ? names[index] : "other") + QStringLiteral(": ") + text;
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
    static Echo& echo()
    {
        static Echo e = Echo::none;
        return e;
    }
    static QtMessageHandler& previous_handler()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtMessageHandler pass_on = nullptr;
        {
            QMutexLocker lock(&mutex());
            store().push_back({type, text});
            if (echo() == Echo::standard_output) {
                std::printf("%s\n", tagged(type, text).toUtf8().constData());
                std::fflush(stdout);
            } else if (echo() == Echo::previous_handler) {
                pass_on = previous_handler();
            }
        }
        // outside the lock: the previous handler may log, or abort on a fatal message
        if (pass_on)
            pass_on(type, context, text);
    }

    QtMessageHandler previous = nullptr;
};
