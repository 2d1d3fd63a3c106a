#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace kv {

// What an open panel offers the user.
struct OpenPanelOptions
{
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    bool canCreateDirectories = false;
    // The accept button's label; the toolkit's own when empty.
    QString prompt;
    // Where the panel starts; the home folder when empty.
    QString directory;
    // Name filters ("Pictures (*.png *.jpg)"); every file when empty.
    QStringList nameFilters;
};

// Shows the panels in which the user picks local files or folders. The facade asks through
// this interface so that tests can answer in the user's place.
class DialogProvider
{
public:
    // Called once, on the main thread: OK with the chosen paths, or cancelled (ok false).
    using Done = std::function<void(bool ok, const QStringList &paths)>;

    virtual ~DialogProvider() = default;
    // Shows an open panel attached window-modally to `window` (application-modal when there
    // is none) and returns at once. Call on the main thread.
    virtual void runOpenPanel(const OpenPanelOptions &options, QWidget *window, Done done) = 0;
};

// The panels as QFileDialog.
class FileDialogProvider : public DialogProvider
{
public:
    void runOpenPanel(const OpenPanelOptions &options, QWidget *window, Done done) override;
};

} // namespace kv
