#pragma once

#include <QString>

namespace kv {

// The user's standard folders. Normally the platform's own; with a root set (tests, or a
// portable run) every folder lies under that root instead, so nothing touches the real home.
class Folders
{
public:
    static void setRoot(const QString &root); // empty restores the platform's folders
    static QString root();

    static QString caches();
    static QString documents();
    static QString desktop();
    static QString downloads();
    static QString applicationSupport();
    static QString preferences();
    // The user's preference-panes folder list's first entry (kept for the SDK's cacheDirPath).
    static QString preferencePanes();

    // Creates the folder with its parents; returns whether it exists afterwards.
    static bool ensure(const QString &path);
    // Creates the folder like ensure() and closes it to every other account (mode 0700);
    // answers whether it exists afterwards with that mode.
    static bool ensurePrivate(const QString &path);
    // Closes an existing folder to every other account (mode 0700).
    static bool restrictToOwner(const QString &path);
};

} // namespace kv
