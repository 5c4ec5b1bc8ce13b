// bench_versionrows: what one older version of a file costs the restore window, run by hand:
// the heap taken by the parsed "versions" reply, by the versions built from it and by their
// rows, laid out below the expanded file row of a shown (offscreen) contents view, and the time
// their teardown takes. Main thread.

#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "EntryContainer.h"
#include "EntryParser.h"
#include "File.h"
#include "Version.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTreeView>

#include <malloc.h>

#include <cstdio>

namespace {

qint64 heapInUse()
{
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// A "versions" reply of real shape: numbers 1..count, each dated a second after the one before.
QByteArray versionsListing(int count)
{
    QByteArray out = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            out += ',';
        out += "{\"version\":" + QByteArray::number(i) + ",\"date\":"
               + QByteArray::number(1700000000 + i) + ",\"size\":" + QByteArray::number(1000 + i) + '}';
    }
    return out + ']';
}

void measure(int count)
{
    // Left alive but for the rows: this program measures what is held and the rows' teardown.
    auto *tree = new EntryContainer;
    Directory *dir = EntryParser().createPath(QStringLiteral("home/ann"), tree->root(), false);
    File *file = EntryParser().createFile(QStringLiteral("report.txt"), formatTimestamp(0), 1, count,
                                          dir, true);
    auto *top = new DirectoryItem(QStringLiteral("ann"), dir);
    auto *model = new ContentModel;
    model->setSortRole(Qt::UserRole);
    auto *view = new QTreeView;
    view->setUniformRowHeights(true);
    view->setModel(model);
    view->resize(700, 500);
    view->show();
    model->setDirectory(top, QString(), QString(), false); // the file row and its placeholder
    QCoreApplication::processEvents();

    const qint64 start = heapInUse();
    QVariant reply = QJsonDocument::fromJson(versionsListing(count)).toVariant();
    const qint64 parsed = heapInUse();
    // As File::loadVersions builds them.
    QMap<int, Version *> versions;
    for (const QVariant &element : reply.toList()) {
        const QVariantMap object = element.toMap();
        const int number = object.value(QStringLiteral("version")).toInt();
        const uint date = listedSeconds(object.value(QStringLiteral("date")));
        versions.insert(number, new Version(number, formatTimestamp(date),
                                            object.value(QStringLiteral("size")).toLongLong(), file));
    }
    reply = QVariant();
    const qint64 built = heapInUse();

    // As the window does: the row is expanded, then its versions are shown.
    const QModelIndex row = model->index(0, 0);
    QElapsedTimer wall;
    wall.start();
    view->expand(row);
    std::swap(file->versions, versions); // the placeholder's row goes below, then the placeholder
    file->versionsLoaded = true;
    model->appendFileRows(row, QString(), QString());
    qDeleteAll(versions);
    view->repaint();
    QCoreApplication::processEvents();
    const qint64 ms = wall.elapsed();
    const qint64 shown = heapInUse();
    if (model->itemFromIndex(row)->rowCount() != count - 1)
        printf("rows missing: %d\n", model->itemFromIndex(row)->rowCount());

    const double each = double(count);
    printf("%7d versions: reply %4.0f B, version %4.0f B, row %4.0f B; held once shown %4.0f B each; "
           "shown in %lld ms\n",
           count, double(parsed - start) / each, double(built - start) / each,
           double(shown - built) / each, double(shown - start) / each, qlonglong(ms));
    fflush(stdout);

    // The rows torn down, as a close of the window does.
    wall.restart();
    model->clear();
    QCoreApplication::processEvents();
    printf("%7d versions: rows torn down in %lld ms\n", count, qlonglong(wall.elapsed()));
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    for (const int count : {10000, 30000, 100000})
        measure(count);
    return 0;
}
