#ifndef TESTS_DEVICE_MESSAGE_CAPTURE_H
#define TESTS_DEVICE_MESSAGE_CAPTURE_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every message written through Qt's message log while it lives,
// each as "<level>: <text>" so a test sees both the level and the whole text.
class MessageCapture {
public:
    MessageCapture() : previous_(qInstallMessageHandler(&MessageCapture::handler)) { messages().clear(); }
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList taken() const { return messages(); }

private:
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
        const int index = static_cast<int>(type);
        messages().append(QString::fromLatin1(index >= 0 && index < 5 ? names[index] : "other") + QStringLiteral(": ") + text);
    }

    QtMessageHandler previous_;
};

#endif // TESTS_DEVICE_MESSAGE_CAPTURE_H
