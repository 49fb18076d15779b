#include "dfu/progress_reader.h"
#include "test_support.h"

#include <QtTest>

#include <vector>

using namespace test_support;

namespace {

QByteArray sample(const QString& name)
{
    return read_file(QStringLiteral(QUORVEL_PROGRESS_SAMPLES "/") + name);
}

// A dfu-util that erases as it writes (0.9) draws the write's bar alone.
QByteArray without_erase_bar(QByteArray text)
{
    const int from = text.indexOf("\rErase");
    const int to = text.indexOf("Erase    done.\n");
    if (from < 0 || to < 0)
        return QByteArray();
    return text.remove(from, to + int(qstrlen("Erase    done.\n")) - from);
}

// Feeds the text in pieces of the given size and keeps every percentage reported.
std::vector<int> reports(DFU::ProgressReader& reader, const QByteArray& text, int piece)
{
    std::vector<int> seen;
    for (int at = 0; at < text.size(); at += piece) {
        const int percent = reader.read(text.mid(at, piece));
        if (percent >= 0)
            seen.push_back(percent);
    }
    return seen;
}

QString listed(const std::vector<int>& values)
{
    QStringList parts;
    for (int v : values)
        parts << QString::number(v);
    return parts.join(' ');
}

} // namespace

class tst_ProgressReader : public QObject
{
    Q_OBJECT

private slots:
    void follows_real_output_data();
    void follows_real_output();
    void whole_output_at_once();
    void output_without_bars();
};

void tst_ProgressReader::follows_real_output_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("piece");
    // The percentage of the run once the text up to the marker has been read; -1 for no marker.
    QTest::addColumn<QByteArray>("marker");
    QTest::addColumn<int>("at_marker");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("at_end");

    const QByteArray fast = sample("download_fast.txt");
    const QByteArray realistic = sample("download_realistic.txt");
    for (int piece : {1, 7, 64, 4096}) {
        const QByteArray size = QByteArray::number(piece);
        QTest::newRow("erase and write, pieces of " + size)
            << fast << piece << QByteArray("Erase    done.") << 50 << 99 << 0 << 100;
        QTest::newRow("realistic timing, pieces of " + size)
            << realistic << piece << QByteArray("Erase    done.") << 50 << 99 << 0 << 100;
        QTest::newRow("write alone, pieces of " + size)
            << without_erase_bar(fast) << piece << QByteArray("  50%        49152 bytes") << 50 << 99 << 0 << 100;
        QTest::newRow("read-back, pieces of " + size)
            << sample("upload.txt") << piece << QByteArray("  50%        49152 bytes") << 50 << 99 << 0 << 100;
    }
    // dfu-util.exe ends its lines with a carriage return; its bars are redrawn as on any other system
    for (int piece : {1, 4096}) {
        const QByteArray size = QByteArray::number(piece);
        QTest::newRow("erase and write, Windows line ends, pieces of " + size)
            << QByteArray(fast).replace("\n", "\r\n") << piece << QByteArray("Erase    done.") << 50 << 99 << 0 << 100;
        QTest::newRow("read-back, Windows line ends, pieces of " + size)
            << sample("upload.txt").replace("\n", "\r\n") << piece << QByteArray("  50%        49152 bytes") << 50 << 99
            << 0 << 100;
    }
    // The erase went through, the write failed at its second bar. Byte by byte, as the pipe gave it: the failure's
    // word was written after the bar, and larger pieces of the file glue them together.
    QTest::newRow("failed write") << sample("download_error.txt") << 1 << QByteArray("Erase    done.") << 50 << 52 << 74
                                  << -1;
}

void tst_ProgressReader::follows_real_output()
{
    QFETCH(QByteArray, text);
    QFETCH(int, piece);
    QFETCH(QByteArray, marker);
    QFETCH(int, at_marker);
    QFETCH(int, last);
    QFETCH(int, code);
    QFETCH(int, at_end);
    QVERIFY(!text.isEmpty());
    const int cut = text.indexOf(marker);
    QVERIFY(cut > 0);

    DFU::ProgressReader reader;
    std::vector<int> seen = reports(reader, text.left(cut + marker.size()), piece);
    QVERIFY(!seen.empty());
    QCOMPARE(seen.back(), at_marker);
    const std::vector<int> rest = reports(reader, text.mid(cut + marker.size()), piece);
    seen.insert(seen.end(), rest.begin(), rest.end());

    QCOMPARE(seen.back(), last);
    for (size_t i = 1; i < seen.size(); ++i)
        QVERIFY2(seen[i] > seen[i - 1], qPrintable(listed(seen)));
    if (piece < 64) { // small pieces see every bar that was drawn
        QVERIFY2(seen.front() <= 4, qPrintable(listed(seen)));
        QVERIFY2(seen.size() >= size_t(last) / 4, qPrintable(listed(seen)));
    }
    QCOMPARE(reader.at_end(code), at_end);
    QCOMPARE(reader.at_end(code == 0 ? 1 : code), -1);
}

void tst_ProgressReader::whole_output_at_once()
{
    DFU::ProgressReader reader;
    QCOMPARE(reader.read(sample("download_fast.txt")), 99);
    // nothing new: no report
    QCOMPARE(reader.read("Download done.\nFile downloaded successfully\n"), -1);
    QCOMPARE(reader.read("\rDownload\t[=====                    ]  20%        20480 bytes"), -1);
    QCOMPARE(reader.at_end(0), 100);
}

void tst_ProgressReader::output_without_bars()
{
    DFU::ProgressReader reader;
    const QByteArray texts[] = {
        (listing_banner() + device_lines("3276365C3436")).toUtf8(),
        "Opening DFU capable USB device...\nDevice ID 0483:df11\n",
        // not dfu-util's bars: an unknown name, a broken bar, a bar cut short by a failure
        "\rVerify\t[=====                    ]  20%        20480 bytes\n",
        "\rErase   \t[=====  20%        20480 bytes\n",
        "\rDownload\t[=                        ]   4%         4096 bytes failed!\n",
        QByteArray(10000, 'x'),
    };
    for (const QByteArray& text : texts)
        QCOMPARE(reader.read(text), -1);
    QCOMPARE(reader.at_end(0), -1);
    // a bar after a long run of other output is still seen
    QCOMPARE(reader.read("\rUpload\t[=====                    ]  20%        20480 bytes"), 20);
}

QTEST_GUILESS_MAIN(tst_ProgressReader)
#include "tst_progress_reader.moc"
