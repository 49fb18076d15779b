// Requests of our own over the virtual unit's libusb API: the DFU state machine, the standard
// requests, the address checks, read protection and the asynchronous transfers.
#include "file_io.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <libusb-1.0/libusb.h>

using file_io::write_file;

namespace {

// Plain ints, so a state can share one return value with libusb's negative error codes. The
// numbers from 2 up are the bState values of DFU 1.1. Since -1 is also LIBUSB_ERROR_IO, gone
// serves as a table marker and is tested before any comparison with an answer.
enum State : int {
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
    gone = -1, // the unit has left the bus
};

// The bStatus byte of a GETSTATUS answer, limited to the codes these tests expect.
enum Status : int { errOK = 0, errTARGET = 1, errADDRESS = 8, errFIRMWARE = 10, errVENDOR = 11, errSTALLEDPKT = 15 };

// How a control transfer ends, seen from the host: a result of zero or more, LIBUSB_ERROR_PIPE, or
// LIBUSB_ERROR_TIMEOUT.
enum class Outcome { answered, stalled, timedOut };

// The requests a host can send, each in its own direction
enum class Request {
    detach,
    dnload,
    dnloadZero,
    upload,
    getStatus,
    clrStatus,
    getState,
    abort,
    // The last two carry a valid request number in the wrong direction, to show that the unit
    // checks bmRequestType along with the number.
    getStatusOut,
    dnloadIn
};

// Comes to 0x21, and the IN form below to 0xA1: class requests addressed to an interface.
constexpr uint8_t out = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
constexpr uint8_t in = LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
constexpr unsigned timeoutMs = 5000;

// One unit in a state directory of its own, opened and claimed as dfu-util does
class Unit
{
public:
    // The files have to be in place and VUNIT_STATE_DIR set before libusb is started and the
    // device opened. A failed step keeps the later ones from running and leaves ok() false, so a
    // test must check ok() before its first request: the handle may be null.
    explicit Unit(const QMap<QString, QByteArray>& files = {})
    {
        m_ok = m_tmp.isValid() && QDir().mkpath(dir());
        for (auto it = files.begin(); it != files.end(); ++it)
            m_ok = m_ok && write_file(dir() + '/' + it.key(), it.value());
        // The variable names the parent directory; the unit's own files lie in its "unit"
        // subdirectory, see dir().
        qputenv("VUNIT_STATE_DIR", m_tmp.path().toLocal8Bit());
        m_ok = m_ok && libusb_init(&m_ctx) == 0;
        m_handle = m_ok ? libusb_open_device_with_vid_pid(m_ctx, 0x0483, 0xdf11) : nullptr;
        m_ok = m_handle && libusb_claim_interface(m_handle, 0) == 0;
    }
    // The handle is closed before the context it belongs to. The temporary directory outlives this
    // body, as members are destroyed afterwards. The environment variable is shared by the whole
    // process, so two Units must not exist at the same time: the second would redirect the first,
    // and either one's end would unset it.
    ~Unit()
    {
        if (m_handle)
            libusb_close(m_handle);
        if (m_ctx)
            libusb_exit(m_ctx);
        qunsetenv("VUNIT_STATE_DIR");
    }
    // A copy would close the same handle and context a second time.
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    bool ok() const { return m_ok; }
    QString dir() const { return m_tmp.path() + QStringLiteral("/unit"); }
    libusb_device_handle* handle() const { return m_handle; }

    // Returns the number of data bytes moved or a negative libusb error. wIndex is fixed at 0, the
    // interface claimed in the constructor; requests to another index have to call libusb
    // directly.
    int send(uint8_t type, uint8_t request, uint16_t value, unsigned char* data, uint16_t length,
             unsigned timeout = timeoutMs) const
    {
        return libusb_control_transfer(m_handle, type, request, value, 0, data, length, timeout);
    }
    // GETSTATUS: the state in the answer, and its status and poll timeout
    int getStatus(int* status = nullptr, int* pollMs = nullptr, unsigned timeout = timeoutMs) const
    {
        // An answer of the wrong length gives -100, which lies outside libusb's own codes (they
        // end at -99). On any failure status and pollMs keep what the caller put there. Asking is
        // not neutral: in dfuDNLOAD-SYNC it starts the pending operation, and in dfuMANIFEST-SYNC
        // it sends the unit off the bus.
        unsigned char s[6] = {};
        const int r = send(in, 3, 0, s, 6, timeout);
        if (r != 6)
            return r < 0 ? r : -100;
        if (status)
            *status = s[0];
        // A 24-bit little-endian number of milliseconds: E8 03 00 gives 0x0003E8, that is 1000 ms.
        if (pollMs)
            *pollMs = s[1] | s[2] << 8 | s[3] << 16;
        return s[4];
    }
    // Unlike GETSTATUS this does not move the state machine on, so it suits a check between steps.
    // The exception is dfuDNBUSY, where it stalls and puts the unit in dfuERROR.
    int getState() const
    {
        unsigned char s = 0;
        const int r = send(in, 5, 0, &s, 1);
        return r == 1 ? s : r;
    }
    // Taken by value because libusb wants a writable buffer. The length travels in 16 bits, so
    // data must stay below 65536 bytes. Success means that the unit has accepted the block; the
    // work starts with the next GETSTATUS. An empty array is the zero-length DNLOAD that begins
    // manifestation.
    int dnload(uint16_t block, QByteArray data) const
    {
        return send(out, 1, block, reinterpret_cast<unsigned char*>(data.data()), uint16_t(data.size()));
    }
    // A DfuSe command (block 0) run to its end: the state and status it ends in
    int command(const QByteArray& bytes, int* status)
    {
        // The first GETSTATUS starts the command and must answer dfuDNBUSY, the second fetches the
        // outcome. Setting a valid address runs: 5 bytes sent, state 4, then state 5 with status
        // 0. If either of the first two steps goes differently the result is -100 and status stays
        // as it was.
        if (dnload(0, bytes) != bytes.size() || getStatus() != dfuDNBUSY)
            return -100;
        return getStatus(status);
    }

private:
    // Declared first and so destroyed last among the members.
    QTemporaryDir m_tmp;
    libusb_context* m_ctx = nullptr;
    libusb_device_handle* m_handle = nullptr;
    bool m_ok = false;
};

// The DfuSe command 0x21 with the address in little-endian order: 0x08000000 becomes 21 00 00 00
// 08. The array starts out filled with 0x21, and the loop overwrites all but the first byte.
QByteArray setAddress(quint32 address)
{
    QByteArray b(5, 0x21);
    for (int i = 0; i < 4; ++i)
        b[1 + i] = char(address >> (8 * i));
    return b;
}

} // namespace

// Lets the test tables carry these enums in a QVariant. The macro has to stand at global scope,
// outside the namespace above, and before the first addColumn or QFETCH of the type.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Outcome)

class TestVunitRequests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table, then its partner runs
    // once for each row.
    void stateMachine_data();
    void stateMachine();
    void standardRequests();
    void addresses_data();
    void addresses();
    void readProtection();
    void asynchronousTransfers();
};

// Every state of DFU mode the unit can be in, times every request: the DFU 1.1 state machine
// says which are taken and where they lead; the rest stall and leave the unit in dfuERROR.
void TestVunitRequests::stateMachine_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<Request>("request");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("answer"); // the state a GETSTATUS or GETSTATE answers; -1: none
    QTest::addColumn<int>("after");  // the state the unit is then in
    QTest::addColumn<int>("status"); // its status there; -1: not asked

    // The values are streamed in the order of the addColumn calls above; a new column has to be
    // added in both places.
    const auto row = [](const char* name, int start, Request request, Outcome outcome, int answer, int after,
                        int status) {
        QTest::newRow(name) << start << request << outcome << answer << after << status;
    };
    const Outcome A = Outcome::answered, S = Outcome::stalled;
    using R = Request;

    row("dfuIDLE DETACH", dfuIDLE, R::detach, S, -1, dfuERROR, errSTALLEDPKT);
    // No status is asked for where the unit ends in a SYNC state: the GETSTATUS needed to read it
    // would itself move the unit on, and the state compared with it would no longer match.
    row("dfuIDLE DNLOAD", dfuIDLE, R::dnload, A, -1, dfuDNLOAD_SYNC, -1);
    // DfuSe leaves DFU mode on a zero-length DNLOAD in dfuIDLE too (plain DFU stalls it)
    row("dfuIDLE DNLOAD 0", dfuIDLE, R::dnloadZero, A, -1, dfuMANIFEST_SYNC, -1);
    row("dfuIDLE UPLOAD", dfuIDLE, R::upload, A, -1, dfuUPLOAD_IDLE, errOK);
    row("dfuIDLE GETSTATUS", dfuIDLE, R::getStatus, A, dfuIDLE, dfuIDLE, errOK);
    row("dfuIDLE CLRSTATUS", dfuIDLE, R::clrStatus, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuIDLE GETSTATE", dfuIDLE, R::getState, A, dfuIDLE, dfuIDLE, errOK);
    row("dfuIDLE ABORT", dfuIDLE, R::abort, A, -1, dfuIDLE, errOK);
    row("dfuIDLE GETSTATUS sent OUT", dfuIDLE, R::getStatusOut, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuIDLE DNLOAD sent IN", dfuIDLE, R::dnloadIn, S, -1, dfuERROR, errSTALLEDPKT);

    row("dfuDNLOAD-SYNC DETACH", dfuDNLOAD_SYNC, R::detach, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-SYNC DNLOAD", dfuDNLOAD_SYNC, R::dnload, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-SYNC DNLOAD 0", dfuDNLOAD_SYNC, R::dnloadZero, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-SYNC UPLOAD", dfuDNLOAD_SYNC, R::upload, S, -1, dfuERROR, errSTALLEDPKT);
    // the command runs (dfuDNBUSY) with a poll timeout of 0 ms: once that is over the unit is
    // in dfuDNLOAD-SYNC again, with the outcome for the next GETSTATUS
    row("dfuDNLOAD-SYNC GETSTATUS", dfuDNLOAD_SYNC, R::getStatus, A, dfuDNBUSY, dfuDNLOAD_SYNC, -1);
    row("dfuDNLOAD-SYNC CLRSTATUS", dfuDNLOAD_SYNC, R::clrStatus, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-SYNC GETSTATE", dfuDNLOAD_SYNC, R::getState, A, dfuDNLOAD_SYNC, dfuDNLOAD_SYNC, -1);
    row("dfuDNLOAD-SYNC ABORT", dfuDNLOAD_SYNC, R::abort, S, -1, dfuERROR, errSTALLEDPKT);

    // a mass erase of realistic length keeps the unit in dfuDNBUSY for the whole table row
    row("dfuDNBUSY DETACH", dfuDNBUSY, R::detach, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNBUSY DNLOAD", dfuDNBUSY, R::dnload, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNBUSY DNLOAD 0", dfuDNBUSY, R::dnloadZero, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNBUSY UPLOAD", dfuDNBUSY, R::upload, S, -1, dfuERROR, errSTALLEDPKT);
    // not answered before the operation ends: a host that gives up first times out
    row("dfuDNBUSY GETSTATUS", dfuDNBUSY, R::getStatus, Outcome::timedOut, -1, dfuDNBUSY, -1);
    row("dfuDNBUSY CLRSTATUS", dfuDNBUSY, R::clrStatus, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNBUSY GETSTATE", dfuDNBUSY, R::getState, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNBUSY ABORT", dfuDNBUSY, R::abort, S, -1, dfuERROR, errSTALLEDPKT);

    row("dfuDNLOAD-IDLE DETACH", dfuDNLOAD_IDLE, R::detach, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-IDLE DNLOAD", dfuDNLOAD_IDLE, R::dnload, A, -1, dfuDNLOAD_SYNC, -1);
    row("dfuDNLOAD-IDLE DNLOAD 0", dfuDNLOAD_IDLE, R::dnloadZero, A, -1, dfuMANIFEST_SYNC, -1);
    row("dfuDNLOAD-IDLE UPLOAD", dfuDNLOAD_IDLE, R::upload, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-IDLE GETSTATUS", dfuDNLOAD_IDLE, R::getStatus, A, dfuDNLOAD_IDLE, dfuDNLOAD_IDLE, errOK);
    row("dfuDNLOAD-IDLE CLRSTATUS", dfuDNLOAD_IDLE, R::clrStatus, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuDNLOAD-IDLE GETSTATE", dfuDNLOAD_IDLE, R::getState, A, dfuDNLOAD_IDLE, dfuDNLOAD_IDLE, errOK);
    row("dfuDNLOAD-IDLE ABORT", dfuDNLOAD_IDLE, R::abort, A, -1, dfuIDLE, errOK);

    row("dfuMANIFEST-SYNC DETACH", dfuMANIFEST_SYNC, R::detach, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuMANIFEST-SYNC DNLOAD", dfuMANIFEST_SYNC, R::dnload, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuMANIFEST-SYNC DNLOAD 0", dfuMANIFEST_SYNC, R::dnloadZero, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuMANIFEST-SYNC UPLOAD", dfuMANIFEST_SYNC, R::upload, S, -1, dfuERROR, errSTALLEDPKT);
    // not manifestation tolerant: the unit leaves the bus
    row("dfuMANIFEST-SYNC GETSTATUS", dfuMANIFEST_SYNC, R::getStatus, A, dfuMANIFEST, gone, -1);
    row("dfuMANIFEST-SYNC CLRSTATUS", dfuMANIFEST_SYNC, R::clrStatus, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuMANIFEST-SYNC GETSTATE", dfuMANIFEST_SYNC, R::getState, A, dfuMANIFEST_SYNC, dfuMANIFEST_SYNC, -1);
    row("dfuMANIFEST-SYNC ABORT", dfuMANIFEST_SYNC, R::abort, S, -1, dfuERROR, errSTALLEDPKT);

    row("dfuUPLOAD-IDLE DETACH", dfuUPLOAD_IDLE, R::detach, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuUPLOAD-IDLE DNLOAD", dfuUPLOAD_IDLE, R::dnload, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuUPLOAD-IDLE DNLOAD 0", dfuUPLOAD_IDLE, R::dnloadZero, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuUPLOAD-IDLE UPLOAD", dfuUPLOAD_IDLE, R::upload, A, -1, dfuUPLOAD_IDLE, errOK);
    row("dfuUPLOAD-IDLE GETSTATUS", dfuUPLOAD_IDLE, R::getStatus, A, dfuUPLOAD_IDLE, dfuUPLOAD_IDLE, errOK);
    row("dfuUPLOAD-IDLE CLRSTATUS", dfuUPLOAD_IDLE, R::clrStatus, S, -1, dfuERROR, errSTALLEDPKT);
    row("dfuUPLOAD-IDLE GETSTATE", dfuUPLOAD_IDLE, R::getState, A, dfuUPLOAD_IDLE, dfuUPLOAD_IDLE, errOK);
    row("dfuUPLOAD-IDLE ABORT", dfuUPLOAD_IDLE, R::abort, A, -1, dfuIDLE, errOK);

    // in dfuERROR only CLRSTATUS leads out; a stalled request keeps the status that led there
    row("dfuERROR DETACH", dfuERROR, R::detach, S, -1, dfuERROR, errFIRMWARE);
    row("dfuERROR DNLOAD", dfuERROR, R::dnload, S, -1, dfuERROR, errFIRMWARE);
    row("dfuERROR DNLOAD 0", dfuERROR, R::dnloadZero, S, -1, dfuERROR, errFIRMWARE);
    row("dfuERROR UPLOAD", dfuERROR, R::upload, S, -1, dfuERROR, errFIRMWARE);
    row("dfuERROR GETSTATUS", dfuERROR, R::getStatus, A, dfuERROR, dfuERROR, errFIRMWARE);
    row("dfuERROR CLRSTATUS", dfuERROR, R::clrStatus, A, -1, dfuIDLE, errOK);
    row("dfuERROR GETSTATE", dfuERROR, R::getState, A, dfuERROR, dfuERROR, errFIRMWARE);
    row("dfuERROR ABORT", dfuERROR, R::abort, S, -1, dfuERROR, errFIRMWARE);
}

// Brings a fresh unit into the start state, sends one request, then checks the transfer's result,
// the state it answered and the state the unit is left in. Each row has its own Unit, so no row
// depends on another.
void TestVunitRequests::stateMachine()
{
    QFETCH(int, start);
    QFETCH(Request, request);
    QFETCH(Outcome, outcome);
    QFETCH(int, answer);
    QFETCH(int, after);
    QFETCH(int, status);

    // states a run can leave behind are kept in dfu-state; the others are reached by requests
    QMap<QString, QByteArray> files;
    // State and status are both 10 here, dfuERROR and errFIRMWARE. That status differs from
    // errSTALLEDPKT, so a stalled request that replaced the kept status would be noticed.
    if (start == dfuERROR)
        files["dfu-state"] = "10 10";
    else if (start == dfuDNLOAD_IDLE || start == dfuUPLOAD_IDLE)
        files["dfu-state"] = QByteArray::number(start);
    // Without this the operation would have a poll timeout of 0 ms, and dfuDNBUSY would be over
    // before the request under test arrived.
    if (start == dfuDNBUSY)
        files["timing"] = "realistic";
    Unit unit(files);
    QVERIFY(unit.ok());
    int pollMs = 0;
    switch (start) {
    case dfuDNLOAD_SYNC:
        // No GETSTATUS follows, which is what holds the unit in dfuDNLOAD-SYNC with the command
        // still waiting.
        QCOMPARE(unit.dnload(0, setAddress(0x08000000)), 5);
        break;
    case dfuDNBUSY:
        // A lone 0x41 without an address is the mass erase; the GETSTATUS after it sets it going.
        QCOMPARE(unit.dnload(0, QByteArray(1, 0x41)), 1);
        QCOMPARE(unit.getStatus(nullptr, &pollMs), int(dfuDNBUSY));
        // Leaves ample room for the 50 ms time-outs this row may have to sit through while the
        // erase is still running.
        QVERIFY2(pollMs > 10000, "a mass erase takes seconds");
        break;
    case dfuMANIFEST_SYNC:
        QCOMPARE(unit.dnload(0, {}), 0);
        break;
    default:
        break;
    }
    // Confirms that the preparation worked. It is left out in dfuDNBUSY because GETSTATE would
    // stall there and spoil the start state; the GETSTATUS above has already shown it.
    if (start != dfuDNBUSY)
        QCOMPARE(unit.getState(), start);

    unsigned char buf[2048] = {};
    int r = 0;
    switch (request) {
    case Request::detach:
        r = unit.send(out, 0, 1000, nullptr, 0);
        break;
    case Request::dnload:
        // Block 2 is the first that carries data in DfuSe; block 0 would be read as a command.
        r = unit.send(out, 1, 2, buf, 16);
        break;
    case Request::dnloadZero:
        r = unit.send(out, 1, 0, nullptr, 0);
        break;
    case Request::upload:
        r = unit.send(in, 2, 2, buf, sizeof buf);
        break;
    case Request::getStatus:
        // The default time-out would also expire during the erase, but would cost the row five
        // seconds.
        r = unit.send(in, 3, 0, buf, 6, start == dfuDNBUSY ? 50 : timeoutMs);
        break;
    case Request::clrStatus:
        r = unit.send(out, 4, 0, nullptr, 0);
        break;
    case Request::getState:
        r = unit.send(in, 5, 0, buf, 1);
        break;
    case Request::abort:
        r = unit.send(out, 6, 0, nullptr, 0);
        break;
    case Request::getStatusOut:
        // Sends six bytes to the unit where a real GETSTATUS would fetch them.
        r = unit.send(out, 3, 0, buf, 6);
        break;
    case Request::dnloadIn:
        r = unit.send(in, 1, 2, buf, 16);
        break;
    }
    switch (outcome) {
    case Outcome::answered:
        // Any length will do here; the content is checked below for the requests that answer a
        // state.
        QVERIFY2(r >= 0, libusb_error_name(r));
        break;
    case Outcome::stalled:
        QCOMPARE(r, int(LIBUSB_ERROR_PIPE));
        break;
    case Outcome::timedOut:
        QCOMPARE(r, int(LIBUSB_ERROR_TIMEOUT));
        break;
    }
    // GETSTATUS has the state in its fifth byte, GETSTATE answers nothing else. In dfuDNLOAD-SYNC
    // the two columns differ: GETSTATUS answers 4 while the unit is found in 3 afterwards.
    if (answer >= 0)
        QCOMPARE(int(request == Request::getStatus ? buf[4] : buf[0]), answer);

    if (after == gone) {
        QCOMPARE(unit.getState(), int(LIBUSB_ERROR_NO_DEVICE));
        return;
    }
    // GETSTATE cannot be used for this check, since it would stall and end the busy state.
    if (after == dfuDNBUSY) {
        // still busy: the next short poll times out as well
        QCOMPARE(unit.getStatus(nullptr, nullptr, 50), int(LIBUSB_ERROR_TIMEOUT));
        return;
    }
    // GETSTATE comes first because it leaves the state alone. The GETSTATUS below runs just for
    // rows with a status, whose states it does not change.
    QCOMPARE(unit.getState(), after);
    if (status >= 0) {
        int got = -1;
        QCOMPARE(unit.getStatus(&got), after);
        QCOMPARE(got, status);
    }
}

// The device as the part's ROM bootloader describes itself
void TestVunitRequests::standardRequests()
{
    // The file ends in a newline, which must not show up in the serial number string read below.
    Unit unit({{"serial", "315A28A0B956\n"}});
    QVERIFY(unit.ok());
    libusb_device_descriptor d;
    QCOMPARE(libusb_get_device_descriptor(libusb_get_device(unit.handle()), &d), 0);
    QCOMPARE(d.bcdUSB, uint16_t(0x0100));
    QCOMPARE(d.idVendor, uint16_t(0x0483));
    QCOMPARE(d.idProduct, uint16_t(0xdf11));
    QCOMPARE(d.bcdDevice, uint16_t(0x2200));
    QCOMPARE(d.bMaxPacketSize0, uint8_t(64));

    // the same on the wire
    unsigned char raw[18] = {};
    // The descriptor type goes in the high byte of wValue and the index in the low one, giving
    // 0x0100. On the wire the 16-bit fields are little-endian, so the vendor 0x0483 appears as
    // 8304 in the hex text.
    QCOMPARE(unit.send(LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, raw, sizeof raw), 18);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(raw), 18).toHex(), QByteArray("1201000100000040830411df0022010203"
                                                                              "01"));

    unsigned char text[128] = {};
    // The buffer is used for all three strings; libusb ends each with a zero byte, so the rest of
    // a longer earlier one does not matter.
    QVERIFY(libusb_get_string_descriptor_ascii(unit.handle(), d.iManufacturer, text, sizeof text) > 0);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(text)), QByteArray("STMicroelectronics"));
    QVERIFY(libusb_get_string_descriptor_ascii(unit.handle(), d.iProduct, text, sizeof text) > 0);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(text)), QByteArray("STM32  BOOTLOADER"));
    QVERIFY(libusb_get_string_descriptor_ascii(unit.handle(), d.iSerialNumber, text, sizeof text) > 0);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(text)), QByteArray("315A28A0B956"));

    libusb_config_descriptor* config = nullptr;
    QCOMPARE(libusb_get_active_config_descriptor(libusb_get_device(unit.handle()), &config), 0);
    // Bit 7 is set by convention and bit 6 means self-powered. Bit 5, remote wake-up, is clear, in
    // agreement with the GET_STATUS answer 0x0001 below.
    QCOMPARE(config->bmAttributes, uint8_t(0xC0)); // self-powered
    QCOMPARE(config->MaxPower, uint8_t(50));       // 100 mA
    libusb_free_config_descriptor(config);

    // GET_STATUS: self-powered, no remote wake-up; the interface and the default pipe have
    // nothing to report; an endpoint the unit does not have stalls
    struct
    {
        uint8_t recipient;
        // An interface number or an endpoint address, depending on the recipient. 0x00 and 0x80
        // are the two directions of the default pipe, 0x81 is IN endpoint 1.
        uint16_t index;
        int answer; // -1: stalls
    } statuses[] = {{LIBUSB_RECIPIENT_DEVICE, 0, 0x0001},      {LIBUSB_RECIPIENT_INTERFACE, 0, 0x0000},
                    {LIBUSB_RECIPIENT_ENDPOINT, 0x00, 0x0000}, {LIBUSB_RECIPIENT_ENDPOINT, 0x80, 0x0000},
                    {LIBUSB_RECIPIENT_ENDPOINT, 0x81, -1},     {LIBUSB_RECIPIENT_INTERFACE, 1, -1}};
    for (const auto& s : statuses) {
        // Filled with a pattern so that an expected zero has to come from the unit.
        unsigned char two[2] = {0xAA, 0xAA};
        // Called directly because Unit::send always passes 0 as wIndex.
        const int r = libusb_control_transfer(unit.handle(), uint8_t(LIBUSB_ENDPOINT_IN | s.recipient),
                                              LIBUSB_REQUEST_GET_STATUS, 0, s.index, two, 2, timeoutMs);
        if (s.answer < 0) {
            QCOMPARE(r, int(LIBUSB_ERROR_PIPE));
        } else {
            QCOMPARE(r, 2);
            QCOMPARE(two[0] | two[1] << 8, s.answer);
        }
    }
}

void TestVunitRequests::addresses_data()
{
    QTest::addColumn<int>("flashKiB"); // size of flash.bin
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("pointer"); // the status SET_ADDRESS ends in
    QTest::addColumn<int>("write");   // the status of a 2048-byte block written there; -1: not tried

    QTest::newRow("flash start") << 1024 << 0x08000000u << int(errOK) << int(errOK);
    // 1024 KiB from 0x08000000 end at 0x08100000; less 0x800 for one block of 2048 bytes that is
    // 0x080FF800.
    QTest::newRow("last flash block") << 1024 << 0x080FF800u << int(errOK) << int(errOK);
    // The pointer itself lies inside the flash and is accepted. The block would reach 0x08100400,
    // 0x400 bytes too far, so the write is what fails, and with errADDRESS instead of errTARGET.
    QTest::newRow("block running past the flash") << 1024 << 0x080FFC00u << int(errOK) << int(errADDRESS);
    QTest::newRow("first byte past the flash") << 1024 << 0x08100000u << int(errTARGET) << -1;
    // 256 KiB are 0x40000 bytes. With the row above it shows that the limit follows the size of
    // flash.bin.
    QTest::newRow("first byte past a smaller flash") << 256 << 0x08040000u << int(errTARGET) << -1;
    QTest::newRow("last OTP byte") << 1024 << 0x1FFF7A0Fu << int(errOK) << -1;
    QTest::newRow("first byte past the OTP") << 1024 << 0x1FFF7A10u << int(errTARGET) << -1;
    QTest::newRow("first byte past the option bytes") << 1024 << 0x1FFFC010u << int(errTARGET) << -1;
    QTest::newRow("first byte past the device feature") << 1024 << 0xFFFF0004u << int(errTARGET) << -1;
    QTest::newRow("no memory") << 1024 << 0x00000000u << int(errTARGET) << -1;
}

// The address pointer is set only to an address the part has
void TestVunitRequests::addresses()
{
    QFETCH(int, flashKiB);
    QFETCH(quint32, address);
    QFETCH(int, pointer);
    QFETCH(int, write);
    // The length of the file sets the flash size, and 0xFF is how erased flash reads.
    Unit unit({{"flash.bin", QByteArray(flashKiB * 1024, char(0xFF))}});
    QVERIFY(unit.ok());
    int status = -1;
    QCOMPARE(unit.command(setAddress(address), &status), pointer == errOK ? int(dfuDNLOAD_IDLE) : int(dfuERROR));
    QCOMPARE(status, pointer);
    if (write < 0)
        return;
    // DfuSe writes block n at the pointer plus (n - 2) times the block size, so block 2 lands
    // exactly on the address just set. The block is accepted even if it runs past the end; the
    // refusal comes with the second GETSTATUS below.
    QCOMPARE(unit.dnload(2, QByteArray(2048, 0x5A)), 2048);
    QCOMPARE(unit.getStatus(), int(dfuDNBUSY));
    QCOMPARE(unit.getStatus(&status), write == errOK ? int(dfuDNLOAD_IDLE) : int(dfuERROR));
    QCOMPARE(status, write);
}

// A protected part refuses to point at its memories at all, so nothing of them can be read
void TestVunitRequests::readProtection()
{
    Unit unit({{"read-protected", ""}});
    QVERIFY(unit.ok());
    // One address in each of the flash, the OTP area, the option bytes and the device feature.
    const quint32 memories[] = {0x08000000u, 0x1FFF7800u, 0x1FFFC000u, 0xFFFF0000u};
    int status = -1;
    for (quint32 address : memories) {
        QCOMPARE(unit.command(setAddress(address), &status), int(dfuERROR));
        QCOMPARE(status, int(errVENDOR));
        // Needed before the next round: in dfuERROR the DNLOAD would stall and command() would
        // return -100.
        QCOMPARE(unit.send(out, 4, 0, nullptr, 0), 0); // CLRSTATUS
    }
    unsigned char buf[16];
    // The unit is back in dfuIDLE, where UPLOAD is normally taken, so this stall comes from the
    // protection. The status below confirms it: errVENDOR, not errSTALLEDPKT.
    QCOMPARE(unit.send(in, 2, 2, buf, sizeof buf), int(LIBUSB_ERROR_PIPE));
    QCOMPARE(unit.getStatus(&status), int(dfuERROR));
    QCOMPARE(status, int(errVENDOR));
    QCOMPARE(unit.send(out, 4, 0, nullptr, 0), 0);
    // "get commands" still answers
    unsigned char commands[4] = {};
    // Block 0 of an UPLOAD is the list of supported commands, among them 0x21 and 0x41 as used in
    // this file. It reads no memory.
    QCOMPARE(unit.send(in, 2, 0, commands, sizeof commands), 4);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(commands), 4).toHex(), QByteArray("00214192"));
}

namespace {
// What a callback saw, one per transfer. The starting values differ from those of a successful
// transfer, so a callback that never ran cannot pass for one.
struct Completion
{
    int calls = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int length = -1;
};

// user_data must point to a Completion that lives until the callback has run. Calls are counted,
// not flagged, so that a second delivery of the same transfer would show.
void LIBUSB_CALL completed(libusb_transfer* t)
{
    auto* c = static_cast<Completion*>(t->user_data);
    ++c->calls;
    c->status = t->status;
    c->length = t->actual_length;
}
} // namespace

// Control transfers complete through libusb_handle_events; there are no other endpoints
void TestVunitRequests::asynchronousTransfers()
{
    Unit unit;
    QVERIFY(unit.ok());
    libusb_context* ctx = nullptr;
    // A context apart from the one inside Unit; the event calls below go through it and are
    // expected to complete the transfers on the unit's handle.
    QCOMPARE(libusb_init(&ctx), 0);

    Completion descriptor, detach;
    libusb_transfer* a = libusb_alloc_transfer(0);
    libusb_transfer* b = libusb_alloc_transfer(0);
    QVERIFY(a && b);
    // The setup packet precedes the data in the same buffer: 8 bytes and 18 make 26. libusb does
    // not copy it, so it must remain valid until the callback.
    unsigned char bufA[LIBUSB_CONTROL_SETUP_SIZE + 18] = {};
    libusb_fill_control_setup(bufA, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0, 18);
    libusb_fill_control_transfer(a, unit.handle(), bufA, completed, &descriptor, timeoutMs);
    unsigned char bufB[LIBUSB_CONTROL_SETUP_SIZE] = {};
    libusb_fill_control_setup(bufB, out, 0, 1000, 0, 0); // DETACH in dfuIDLE
    libusb_fill_control_transfer(b, unit.handle(), bufB, completed, &detach, timeoutMs);

    QCOMPARE(libusb_submit_transfer(a), 0);
    // A transfer in flight cannot be submitted again, and the refusal must not disturb the first
    // submission: its callback is still counted once below.
    QCOMPARE(libusb_submit_transfer(a), int(LIBUSB_ERROR_BUSY));
    QCOMPARE(libusb_submit_transfer(b), 0);
    QCOMPARE(descriptor.calls, 0); // callbacks run only from event handling
    // The transfer can no longer be cancelled although its callback is still to come; it goes on
    // to report LIBUSB_TRANSFER_COMPLETED.
    QCOMPARE(libusb_cancel_transfer(a), int(LIBUSB_ERROR_NOT_FOUND));
    timeval tv = {5, 0};
    // The five seconds are an upper limit. This single call has to deliver both callbacks.
    QCOMPARE(libusb_handle_events_timeout_completed(ctx, &tv, nullptr), 0);
    QCOMPARE(descriptor.calls, 1);
    QCOMPARE(descriptor.status, LIBUSB_TRANSFER_COMPLETED);
    // actual_length counts the data alone, without the 8 setup bytes.
    QCOMPARE(descriptor.length, 18);
    QCOMPARE(int(libusb_control_transfer_get_data(a)[1]), int(LIBUSB_DT_DEVICE));
    QCOMPARE(detach.calls, 1);
    // A stall is reported through the transfer's status, while the submission itself succeeded. It
    // leaves the unit in dfuERROR as a synchronous DETACH does.
    QCOMPARE(detach.status, LIBUSB_TRANSFER_STALL);
    QCOMPARE(unit.getState(), int(dfuERROR));

    // a transfer that frees itself after its callback
    Completion again;
    int done = 0;
    // bufA still holds its setup packet, since the answer went in behind it. The fill function
    // reads the data length from there, so the packet must be intact.
    libusb_fill_control_transfer(a, unit.handle(), bufA, completed, &again, timeoutMs);
    // From the callback on libusb owns and frees the transfer: a must not be used or freed after
    // the event call below. The flag does not cover the buffer, which is on the stack.
    a->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
    QCOMPARE(libusb_submit_transfer(a), 0);
    QCOMPARE(libusb_handle_events_completed(ctx, &done), 0);
    QCOMPARE(again.calls, 1);
    QCOMPARE(again.status, LIBUSB_TRANSFER_COMPLETED);

    // nothing but the default pipe: bulk, interrupt and isochronous transfers are refused
    unsigned char data[64];
    // b is idle again after its stall and can be refilled. These refusals come from the submission
    // itself, so no callback may follow, which the unchanged count of 1 verifies.
    libusb_fill_bulk_transfer(b, unit.handle(), 0x81, data, sizeof data, completed, &detach, timeoutMs);
    QCOMPARE(libusb_submit_transfer(b), int(LIBUSB_ERROR_NOT_FOUND));
    libusb_fill_interrupt_transfer(b, unit.handle(), 0x01, data, sizeof data, completed, &detach, timeoutMs);
    QCOMPARE(libusb_submit_transfer(b), int(LIBUSB_ERROR_NOT_FOUND));
    libusb_free_transfer(b);
    // Isochronous transfers need room for their packet descriptors, here four; the others were
    // allocated with none.
    libusb_transfer* iso = libusb_alloc_transfer(4);
    QVERIFY(iso);
    libusb_fill_iso_transfer(iso, unit.handle(), 0x82, data, sizeof data, 4, completed, &detach, timeoutMs);
    QCOMPARE(libusb_submit_transfer(iso), int(LIBUSB_ERROR_NOT_FOUND));
    libusb_free_transfer(iso);
    QCOMPARE(detach.calls, 1);

    // with nothing in flight, event handling waits its time-out and runs nothing
    tv = {0, 1000};
    QCOMPARE(libusb_handle_events_timeout(ctx, &tv), 0);
    QCOMPARE(detach.calls, 1);
    libusb_exit(ctx);
}

// A test main without a GUI, so no display is needed. The .moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestVunitRequests)
#include "tst_vunit_requests.moc"
