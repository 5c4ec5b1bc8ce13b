// Reading a crash record and building the stack trace text from it, in a healthy process.
// Any thread.

#include "CrashHandler.h"

#include <QFile>

namespace {

// Turns the text left by a crashed process into a CrashRecord, and that into readable trace lines.
// takeCrashRecord() claims the file, reads and deletes it, then hands the bytes to
// parseCrashRecord(); stackTrace() later looks up a symbol for each frame. The header must equal
// the first line the signal handler writes, so both constants have to change together.
const char kRecordHeader[] = "Torvaline crash record 1";

bool parseHex(const QByteArray &text, quint64 *value)
{
    bool ok = false;
    *value = text.toULongLong(&ok, 16);
    return ok;
}

} // namespace

bool parseCrashRecord(const QByteArray &text, CrashRecord *record)
{
    // Filled locally, so a record that fails to parse leaves the caller's *record untouched.
    CrashRecord parsed;
    const int mapsAt = text.indexOf("\nmaps\n");
    const QByteArray head = mapsAt < 0 ? text : text.left(mapsAt);
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty() || lines.first() != kRecordHeader)
        return false;
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        if (fields.size() == 2 && fields.at(0) == "signal") {
            parsed.signal = fields.at(1).toInt();
        } else if (fields.size() == 4 && fields.at(0) == "frame") {
            CrashFrame frame;
            if (!parseHex(fields.at(1), &frame.pc) || !parseHex(fields.at(2), &frame.sp)
                || !parseHex(fields.at(3), &frame.fp))
                return false;
            parsed.frames.append(frame);
        } else if (!lines.at(i).isEmpty()) {
            // An unknown line rejects the whole record. Empty lines pass, such as the one after
            // the last newline when there is no maps part.
            return false;
        }
    }
    // The marker "\nmaps\n" is 6 bytes long, so the map text starts right behind it.
    if (mapsAt >= 0)
        parsed.maps = text.mid(mapsAt + 6);
    *record = parsed;
    return true;
}

bool takeCrashRecord(const QString &path, CrashRecord *record)
{
    // Renaming first lets only one process take the record.
    const QString taken = path + QStringLiteral(".taken");
    if (!QFile::rename(path, taken))
        return false;
    QFile file(taken);
    QByteArray text;
    // If the file cannot be opened, text stays empty and fails the header check. The file is
    // removed before parsing, so a damaged record is not tried again.
    if (file.open(QIODevice::ReadOnly))
        text = file.readAll();
    file.close();
    file.remove();
    return parseCrashRecord(text, record);
}

QString stackTraceLine(const CrashFrame &frame, const QString &symbol)
{
    return QStringLiteral("called from ") + QString::number(frame.pc, 16) + QStringLiteral("\tSTACK ")
           + QString::number(frame.sp, 16) + QStringLiteral("\tFRAME ") + QString::number(frame.fp, 16)
           + QLatin1Char('\t') + symbol + QLatin1Char('\n');
}

QString stackTrace(const CrashRecord &record)
{
    QString text;
    for (int i = 0; i < record.frames.size(); ++i) {
        const CrashFrame &frame = record.frames.at(i);
        // Every frame but the interrupted one holds a return address.
        text += stackTraceLine(frame, symbolForAddress(record.maps, frame.pc, i == 0));
    }
    return text;
}
