// On Linux the watch follows the device nodes in /dev/bus/usb with inotify: the top directory and one per bus.
#include "usb_watch/usb_watch.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <thread>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace DFU {

// The kernel makes a node per device in the directory of its bus (/dev/bus/usb/001/005) and a directory per bus;
// udev then sets the node's owner, mode and access list. Each of these wakes the worker.
struct UsbWatch::Impl
{
    static constexpr uint32_t node_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

    std::function<void()> changed;
    QString dir;
    int inotify_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;

    bool start()
    {
        inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd < 0 || ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (::inotify_add_watch(inotify_fd, QFile::encodeName(dir).constData(), node_events | IN_ONLYDIR) < 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        for (const QString& bus : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            watch_bus(dir + QLatin1Char('/') + bus);
        thread = std::thread([this] { loop(); });
        return true;
    }

    bool fail(const QString& why)
    {
        qInfo().noquote() << QStringLiteral("No watch on %1 (%2): units are found by the listing alone").arg(dir, why);
        close_all();
        return false;
    }

    void watch_bus(const QString& bus)
    {
        // A bus that has gone again meanwhile needs no watch.
        ::inotify_add_watch(inotify_fd, QFile::encodeName(bus).constData(), node_events | IN_ONLYDIR);
    }

    void loop()
    {
        for (;;) {
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if (take_events())
                changed();
        }
    }

    // Reads what has come; a new bus is watched as well. True when anything came.
    bool take_events()
    {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0)
                return any;
            any = true;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0)
                    watch_bus(dir + QLatin1Char('/') + QFile::decodeName(event->name));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void stop()
    {
        if (thread.joinable()) {
            const char byte = 0;
            while (::write(stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        close_all();
    }

    void close_all()
    {
        for (int* fd : {&inotify_fd, &stop_pipe[0], &stop_pipe[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

UsbWatch::UsbWatch(std::function<void()> changed)
    : impl(std::make_unique<Impl>())
{
    impl->changed = std::move(changed);
    impl->dir = directory();
    if (!impl->start())
        impl.reset();
}

UsbWatch::~UsbWatch()
{
    if (impl)
        impl->stop();
}

} // namespace DFU
