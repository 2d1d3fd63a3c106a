#include "app/webapi/DialogProvider.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QLocale>
#include <QTreeView>

#include <algorithm>

#include <utility>

namespace kv {

namespace {

// The detail view's columns as their texts need them, in any language: the size, the kind and
// the date each as wide as its widest text, the name taking the rest, and the panel wide
// enough for all of them.
void fitColumns(QFileDialog *dialog)
{
    auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!tree || !tree->model() || tree->model()->columnCount() < 4)
        return;
    QHeaderView *header = tree->header();
    const QFontMetrics metrics(tree->font());
    const QFontMetrics headerMetrics(header->font());
    const int padding = 2 * tree->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 24;
    const auto columnWidth = [&](int column, const QStringList &samples) {
        int width = headerMetrics.horizontalAdvance(
            tree->model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
        for (const QString &sample : samples)
            width = std::max(width, metrics.horizontalAdvance(sample));
        return width + padding;
    };
    // The widest date of a year, as the model writes it (the system's locale, or the client's).
    const QDateTime widest(QDate(2026, 12, 28), QTime(23, 58, 58));
    const QStringList dates{QLocale::system().toString(widest, QLocale::ShortFormat),
                            QLocale().toString(widest, QLocale::ShortFormat)};
    const int sizeWidth = columnWidth(1, {QStringLiteral("1023.99 KiB"), QLocale().formattedDataSize(1023LL * 1024 * 1024)});
    const int kindWidth = columnWidth(2, {QStringLiteral("JPEG image"), QCoreApplication::translate("QAbstractFileIconProvider", "Folder")});
    const int dateWidth = columnWidth(3, dates);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(40);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (const auto &[column, width] : {std::pair{1, sizeWidth}, std::pair{2, kindWidth}, std::pair{3, dateWidth}}) {
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        header->resizeSection(column, width);
    }
    // Room for the side bar, a name of fair length and the three columns.
    const int wanted = sizeWidth + kindWidth + dateWidth + metrics.horizontalAdvance(u'M') * 24 + 220;
    dialog->resize(std::max(dialog->width(), wanted), std::max(dialog->height(), 480));
}

} // namespace

void FileDialogProvider::runOpenPanel(const OpenPanelOptions &options, QWidget *window, Done done)
{
    auto *dialog = new QFileDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setDirectory(options.directory.isEmpty() ? QDir::homePath() : options.directory);
    if (!options.prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, options.prompt);
    // The toolkit's own panel: the platform one can neither pick several folders nor keep
    // the user from making folders.
    QFileDialog::Options flags = QFileDialog::DontUseNativeDialog;
    if (!options.canCreateDirectories)
        flags |= QFileDialog::ReadOnly;
    if (options.canChooseDirectories && !options.canChooseFiles) {
        dialog->setFileMode(QFileDialog::Directory);
        flags |= QFileDialog::ShowDirsOnly;
    } else {
        dialog->setFileMode(options.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    dialog->setOptions(flags);
    if (!options.nameFilters.isEmpty())
        dialog->setNameFilters(options.nameFilters);
    fitColumns(dialog);
    if (options.canChooseDirectories && !options.canChooseFiles && options.allowsMultipleSelection) {
        // The folder mode selects one folder; its views take several once asked.
        const auto views = dialog->findChildren<QAbstractItemView *>();
        for (QAbstractItemView *view : views)
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }

    // Answered once: on the panel's close, or as a cancel when its window goes away first.
    auto pending = std::make_shared<Done>(std::move(done));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, pending](int result) {
        Done answer = std::exchange(*pending, nullptr);
        const bool ok = result == QDialog::Accepted;
        if (answer)
            answer(ok, ok ? dialog->selectedFiles() : QStringList());
    });
    QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(), [pending] {
        if (Done answer = std::exchange(*pending, nullptr))
            answer(false, {});
    });
    dialog->open();
}

} // namespace kv
