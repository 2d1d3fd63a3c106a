#pragma once

#include <QString>

// The desktop's autostart entry of the client, named after a launcher identifier: the
// login item of the desktop session ("$XDG_CONFIG_HOME/autostart/<identifier>.desktop").
class KVAutostartEntry
{
public:
    static QString path(const QString &identifier);
    // Writes (enabled) or removes the entry that starts this executable at login; whether
    // that succeeded. Removing an entry that is not there succeeds.
    static bool setEnabled(const QString &identifier, bool enabled);
};
