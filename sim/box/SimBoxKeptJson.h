#pragma once

#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxState.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace kv::sim {

// The form each entry the box keeps on its disks takes in its state file, and the bytes it
// takes there. The store writes its lists with these forms, and each list measures what one
// more entry would add with the same forms, so a list held within its bytes is written within
// them: the sum of the lists' bytes is what the state file's text grows by, exactly.
class SimBoxKeptJson
{
public:
    static QJsonObject recycleEntry(const SimBoxFiles::RecycleEntry &entry);
    static QJsonObject shareLink(const SimBoxFiles::ShareLink &link);
    static QJsonObject recentRecord(const SimBoxFiles::RecentRecord &record);
    static QJsonObject fileEntry(const SimBoxFiles::Entry &entry);
    static QJsonObject loginRecord(const SimBoxState::LoginRecord &record);
    // The account as written: its password's digest, never the password itself.
    static QJsonObject account(const SimBoxState::Account &account);
    static QJsonObject favorite(const QString &path, qint64 addTime);

    // What an item takes in the compact text of the array (or object) that holds it, the comma
    // that parts it from the next counted.
    static qsizetype bytes(const QJsonObject &item);
    static qsizetype bytes(const QString &text);
    // A tagged file's member of the tags object: its path, the colon and its tags.
    static qsizetype bytes(const QString &path, const QStringList &tags);

    // An account whose password is set in this run is written with a digest made later: it is
    // measured with the longest digest the box makes.
    static constexpr qsizetype kMostDigestChars = 120;
};

} // namespace kv::sim
