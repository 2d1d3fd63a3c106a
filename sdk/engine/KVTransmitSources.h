#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <sys/stat.h>

// The local files the peer engine may read: the sources of the upload tasks the engine
// accepted, and nothing else. Each source is kept as the canonical path it had when it
// was chosen, so a link or a folder swapped in later cannot widen what is served, and is
// counted per task, so deleting one of two uploads of a file keeps the other readable.
//
// Every open the engine asks for goes through `openLocal`: it never follows a link in the
// last component, never blocks (a pipe or device swapped in answers at once), and judges
// the descriptor it actually opened, not the path it was given.
class KVTransmitSources
{
public:
    // Takes one reference on `path` (absolute, existing) for a task. Answers whether a
    // reference was taken.
    bool choose(const QString &path);
    // Takes a reference only when the path holds none yet: a task started again that was
    // chosen when it was added is not counted twice.
    bool chooseOnce(const QString &path);
    // Drops one reference; the path is forgotten with its last one.
    void release(const QString &path);
    void clear();

    // Whether a real (canonical) path is a chosen file or lies inside a chosen folder.
    bool contains(const QString &realPath) const;
    // The canonical path chosen for `path` as the task named it, or a null text.
    QString chosenTarget(const QString &path) const;
    int referenceCount(const QString &path) const;

    // One local item opened for the engine.
    struct Opened
    {
        int fd = -1;             // owned by the caller when >= 0
        QString realPath;        // where the descriptor really points
        struct stat status {};   // of the descriptor
        QString refusal;         // why nothing was opened
    };
    enum class Kind { File, FileOrFolder };

    // Opens `path` for reading the safe way: absolute only, no link as the last component,
    // without blocking, a regular file (or a folder for `FileOrFolder`), never on a
    // pseudo file system such as /proc or /sys. The caller still decides whether
    // `realPath` may be served.
    static Opened openLocal(const QString &path, Kind kind);

private:
    struct Entry
    {
        QString canonical;
        bool folder = false;
        int count = 0;
    };
    bool take(const QString &path, bool onlyIfNew);

    mutable QMutex m_mutex;
    QHash<QString, Entry> m_entries; // by the task's cleaned source path
};
