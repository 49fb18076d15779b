#pragma once

// Runs the whole program in the test process: the tool's options come from QUORVEL_E2E_TOOL_ARGS, the units from a
// virtual USB bus, and the test functions look at the real widgets while the real dfu-util works.
#include "app/log_window.h"
#include "app/process_objects.h"
#include "app/startup.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "file_io.h"
#include "gui/install_button.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "log_capture.h"
#include "process_table.h"
#include "virtual_bus.h"
#include "waits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace e2e {

using file_io::read_file;
using file_io::write_file;

// What the window showed when the flow entered a state.
struct Seen
{
    QString state;
    bool install = false;
    QString status;
    bool bar_visible = false;
    QString bar_format;
    int bar_value = 0;
};

inline std::vector<Seen>& history()
{
    static std::vector<Seen> seen;
    return seen;
}

inline void record_states()
{
    for (QState* state : {sm_B->B1, sm_B->B2, sm_B->B3, sm_B->B4, sm_B->B6, sm_B->B7, sm_B->B8, sm_B->B9}) {
        QObject::connect(state, &QState::entered, state, [state] {
            Seen seen;
            seen.state = state->objectName().left(2);
            seen.install = mainWindow->installButton->isEnabled();
            seen.status = mainWindow->statusLabel->text();
            seen.bar_visible = mainWindow->progressBar->isVisible();
            seen.bar_format = mainWindow->progressBar->format();
            seen.bar_value = mainWindow->progressBar->value();
            history().push_back(seen);
        });
    }
}

inline bool in_state(QState* state)
{
    return sm_B->configuration().contains(state);
}

inline QStringList states_since(size_t mark)
{
    QStringList names;
    for (size_t i = mark; i < history().size(); ++i)
        names << history()[i].state;
    return names;
}

// How long a test waits for a unit to be seen, read and judged.
constexpr int unit_timeout_ms = 20000;

// Waits for a flow state, saying where the flow is instead when it does not get there.
inline bool reach(QState* state, int timeout_ms = unit_timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!in_state(state) && clock.elapsed() < timeout_ms)
        QTest::qWait(20);
    if (!in_state(state))
        qWarning() << "expected" << state->objectName() << "but the flow went" << states_since(0).join(" ");
    return in_state(state);
}

// Listings of the units the worker has started, counted as it starts them: the measure of a wait in which nothing
// may happen.
inline std::atomic<int>& listings()
{
    static std::atomic<int> count{0};
    return count;
}

inline void count_listings()
{
    QObject::connect(
        sm_A, &SM_A::sig_scanning, sm_A, [] { ++listings(); }, Qt::DirectConnection);
}

// Lets the program run until the worker has started count more listings: long enough for anything that would
// follow from what the units show to have followed.
inline bool let_listings_pass(int count = 4, int timeout_ms = unit_timeout_ms)
{
    const int until = listings() + count;
    QElapsedTimer clock;
    clock.start();
    while (listings() < until && clock.elapsed() < timeout_ms)
        QTest::qWait(10);
    if (listings() < until)
        qWarning() << "the worker started" << listings() - (until - count) << "listings, not" << count;
    return listings() >= until;
}

inline void click_install()
{
    QVERIFY(mainWindow->installButton->isEnabled());
    QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
}

// Units with serials of their own: a counter that runs up from first, each serial ending in suffix.
class UnitSerials
{
public:
    UnitSerials(int first, QString suffix_)
        : last(first)
        , suffix(std::move(suffix_))
    { }

    QString next() { return QString::number(++last, 16).toUpper() + suffix; }

    VirtualBus::Unit unit(const QString& name)
    {
        VirtualBus::Unit u;
        u.name = name;
        u.serial = next();
        return u;
    }

private:
    int last;
    QString suffix;
};

inline const Seen* last_seen(const QString& state)
{
    for (auto it = history().rbegin(); it != history().rend(); ++it)
        if (it->state == state)
            return &*it;
    return nullptr;
}

inline QString text(const char* id)
{
    return settings.gui.text(QString::fromLatin1(id));
}

// The status line's text for a unit of that product with that firmware revision.
inline QString rev_text(const QString& product, const QString& revision)
{
    return text("status_devRev").arg(product).arg(revision);
}

// What the file holds; empty when it cannot be read.

// Counts a signal of the worker as the main thread receives it. The calls still queued when the count goes go with
// its receiver.
class Count
{
public:
    template<typename Signal> explicit Count(Signal signal)
    {
        QObject::connect(sm_A, signal, &receiver, [this] { ++count; });
    }
    int operator()() const { return count; }

private:
    int count = 0;
    QObject receiver;
};

// Takes every unit off the bus and waits until the window shows none and a scan of the empty bus has taken the
// worker through A0, which forgets the unit before: the next unit is new to it.
inline bool start_from_an_empty_bus(VirtualBus& bus)
{
    const Count restarts(&SM_A::sig_A0_entered);
    bus.unplugAll();
    return reach(sm_B->B1) &&
           QTest::qWaitFor([] { return mainWindow->statusLabel->text() == text("status_noDev"); }, unit_timeout_ms) &&
           QTest::qWaitFor([&restarts] { return restarts() >= 1; }, unit_timeout_ms);
}

// Messages of the program, kept for the test and passed on to Qt Test's output.
inline std::unique_ptr<LogCapture>& messages()
{
    static std::unique_ptr<LogCapture> capture;
    return capture;
}
// Qt Test puts its own handler in place when it starts; this one goes in front of it.
inline void keep_messages()
{
    messages() = std::make_unique<LogCapture>(LogCapture::Echo::previous_handler);
}
inline bool logged(const QString& part)
{
    return messages() && messages()->contains(part);
}
// Where the log stands now, and whether a message logged since then holds the text.
inline size_t log_mark()
{
    return messages() ? messages()->messages().size() : 0;
}
inline bool logged_since(size_t mark, const QString& part)
{
    if (!messages())
        return false;
    const std::vector<Message> all = messages()->messages();
    for (size_t i = mark; i < all.size(); ++i)
        if (all[i].text.contains(part))
            return true;
    return false;
}

// dfu-util processes that are children of this process.
inline int running_dfu_util_children()
{
    int count = 0;
    for (const process_table::Process& child : process_table::children_of(::getpid()))
        if (child.name == "dfu-util" || child.name.startsWith("dfu-util_simul"))
            ++count;
    return count;
}

// What run() makes of a test of the whole program: an object over the virtual bus whose units the program's dfu-util
// sees.
class ProgramTest : public QObject
{
public:
    explicit ProgramTest(VirtualBus& bus_)
        : bus(bus_)
    { }

protected:
    VirtualBus& bus;
};

// Sets up the environment the program's dfu-util runs in, builds the application and runs start-up with the given
// waits.
template<typename TestObject> int run(int argc, char** argv, const Timing::Durations& waits = short_waits())
{
    // standard error goes to a file that the tests read, when they ask for it
    const QByteArray stderr_file = qgetenv("QUORVEL_E2E_STDERR_FILE");
    if (!stderr_file.isEmpty()) {
        const int fd = ::open(stderr_file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    static VirtualBus bus;
    qputenv("VUNIT_STATE_DIR", bus.path().toLocal8Bit());
    qputenv("VUNIT_TIMING", qgetenv("QUORVEL_E2E_TIMING").isEmpty() ? "fast" : qgetenv("QUORVEL_E2E_TIMING"));
    // the virtual unit stands in for libusb beside the extracted dfu-util, as the tool gives it to its children
    qputenv("QUORVEL_CHILD_LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath().toLocal8Bit());

    static std::vector<QByteArray> tool_arguments{QByteArray(argv[0])};
    for (const QByteArray& argument : qgetenv("QUORVEL_E2E_TOOL_ARGS").split(' '))
        if (!argument.isEmpty())
            tool_arguments.push_back(argument);
    static std::vector<char*> tool_argv;
    for (QByteArray& argument : tool_arguments)
        tool_argv.push_back(argument.data());
    static int tool_argc = static_cast<int>(tool_argv.size());

    QApplication application(tool_argc, tool_argv.data());
    // No test here is about the program's waits, unless it names them
    Timing::set_durations(waits);
    GUI_init();
    record_states();
    count_listings();

    TestObject tests(bus);
    const int result = QTest::qExec(&tests, argc, argv);
    messages().reset();
    qInstallMessageHandler(nullptr);
    GUI_cleanup(result);
    return result;
}

} // namespace e2e
