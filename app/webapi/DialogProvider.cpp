#include "app/webapi/DialogProvider.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>

#include <utility>

namespace kv {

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
