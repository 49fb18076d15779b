#include "process/child_environment.h"

#include <QDebug>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <utility>

namespace DFU {

namespace {

// What each loader reads from the environment to load a library that the program did not name itself, or to look
// for one elsewhere than its runpath says
const QStringList loader_variables = {
    QStringLiteral("LD_LIBRARY_PATH"),
    QStringLiteral("LD_PRELOAD"),
    QStringLiteral("LD_AUDIT"),
    QStringLiteral("DYLD_LIBRARY_PATH"),
    QStringLiteral("DYLD_INSERT_LIBRARIES"),
    QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH"),
    QStringLiteral("DYLD_FRAMEWORK_PATH"),
    QStringLiteral("DYLD_FALLBACK_FRAMEWORK_PATH"),
};

// Named for the child on purpose: what the child's loader is given, and only that
const std::pair<QString, QString> given_for_child[] = {
    {QStringLiteral("QUORVEL_CHILD_LD_LIBRARY_PATH"), QStringLiteral("LD_LIBRARY_PATH")},
    {QStringLiteral("QUORVEL_CHILD_LD_PRELOAD"), QStringLiteral("LD_PRELOAD")},
};

bool only_absolute_elements(const QString& value)
{
    // LD_PRELOAD separates its elements by blanks as well as colons
    for (const QString& element : value.split(QRegularExpression(QStringLiteral("[: ]"))))
        if (!QDir::isAbsolutePath(element))
            return false;
    return true;
}

bool is_new_refusal(const QString& refusal)
{
    static QMutex mutex;
    static QStringList told;
    QMutexLocker lock(&mutex);
    if (told.contains(refusal))
        return false;
    told << refusal;
    return true;
}

} // namespace

QProcessEnvironment child_environment(const QProcessEnvironment& inherited)
{
    // Said once: the worker starts a child every second
    static std::atomic<bool> told_dropped{false};
    QProcessEnvironment environment = inherited;
    QStringList dropped;
    for (const QString& name : loader_variables) {
        if (environment.contains(name))
            dropped << name;
        environment.remove(name);
    }
    if (!dropped.isEmpty() && !told_dropped.exchange(true))
        qDebug().noquote() << QStringLiteral("The tool's children run without %1 of its environment")
                                  .arg(dropped.join(QStringLiteral(", ")));
    for (const auto& [given, name] : given_for_child) {
        if (!environment.contains(given))
            continue;
        const QString value = environment.value(given);
        environment.remove(given);
        if (only_absolute_elements(value))
            environment.insert(name, value);
        else if (is_new_refusal(given + value))
            qWarning().noquote() << QStringLiteral("%1 \"%2\" is not a list of absolute paths: the child gets no %3")
                                        .arg(given, value, name);
    }
    return environment;
}

} // namespace DFU
