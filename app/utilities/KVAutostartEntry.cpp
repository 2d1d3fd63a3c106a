/*
 * Keeps one desktop entry file per identifier, through which the session starts the running
 * executable at login. setEnabled() asks path() where the entry lives, then either replaces the
 * whole file or deletes it. Nothing is cached, so the file on disk is the only state, and a
 * failure ends in one log line and a false result.
 */
#include "app/utilities/KVAutostartEntry.h"

#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// An argument of a desktop entry's Exec line, quoted by the entry format's rules.
QString quotedExecArgument(const QString &argument)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        // These four characters stay special inside double quotes. The argument a$b gains one
        // backslash here and a second in the return step, because a reader strips the two levels
        // one after the other.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            out += u'\\';
        out += c;
    }
    out += u'"';
    // The entry format reads "%" as a field code and "\" as an escape at its own level too.
    return out.replace(u'%', QStringLiteral("%%")).replace(u'\\', QStringLiteral("\\\\"));
}

} // namespace

QString KVAutostartEntry::path(const QString &identifier)
{
    return kv::Folders::preferences() + QStringLiteral("/autostart/") + identifier + QStringLiteral(".desktop");
}

bool KVAutostartEntry::setEnabled(const QString &identifier, bool enabled)
{
    const QString entryPath = path(identifier);
    bool done = true;
    if (enabled) {
        const QString program = QCoreApplication::applicationFilePath();
        const QString name = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("kvclient")
                                                                           : QCoreApplication::applicationName();
        QSaveFile file(entryPath);
        // The folder has to exist before the open, and when it cannot be made the open is not
        // tried.
        done = kv::Folders::ensure(QFileInfo(entryPath).absolutePath()) && file.open(QIODevice::WriteOnly);
        if (done) {
            // Both values go in through a single arg() call, so a "%1" inside the name or the path
            // is not taken for a placeholder.
            const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                                                 "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n")
                                      .arg(name, quotedExecArgument(program));
            file.write(entry.toUtf8());
            // QSaveFile collects the text in a temporary file and puts it in place only here. An
            // earlier write error makes this fail too, which leaves an existing entry whole.
            done = file.commit();
        }
    } else if (QFile::exists(entryPath)) {
        done = QFile::remove(entryPath);
    }
    if (!done)
        kv::SystemLog::write(QStringLiteral("autostart entry not %1: %2").arg(enabled ? QStringLiteral("written") : QStringLiteral("removed"), entryPath));
    return done;
}
