/*
 * Turns the box's records into the JSON objects its state file holds, and measures in bytes what
 * one more item adds to that file's compact text. A caller can store the object a record function
 * gives and pass the same object to bytes(), so the form measured is the form written. No state is
 * kept between calls and no order of calls is needed.
 */
#include "sim/box/SimBoxKeptJson.h"

#include <QJsonDocument>

namespace kv::sim {

QJsonObject SimBoxKeptJson::recycleEntry(const SimBoxFiles::RecycleEntry &entry)
{
    // The qint64 casts pick QJsonValue's integer constructor whatever integer type the record
    // uses. The order of the pairs does not matter: QJsonObject keeps its keys sorted.
    return {{QStringLiteral("id"), entry.id},
            {QStringLiteral("name"), entry.name},
            {QStringLiteral("path"), entry.path},
            {QStringLiteral("originalPath"), entry.originalPath},
            {QStringLiteral("size"), qint64(entry.size)},
            {QStringLiteral("mtime"), qint64(entry.mtime)},
            {QStringLiteral("dtime"), qint64(entry.dtime)},
            {QStringLiteral("isDir"), entry.isDir}};
}

QJsonObject SimBoxKeptJson::shareLink(const SimBoxFiles::ShareLink &link)
{
    return {{QStringLiteral("shareId"), qint64(link.shareId)},
            {QStringLiteral("shareUserId"), qint64(link.shareUserId)},
            {QStringLiteral("shareUrl"), link.shareUrl},
            {QStringLiteral("sharePw"), link.sharePw},
            {QStringLiteral("shareExpect"), qint64(link.shareExpect)},
            {QStringLiteral("shareCreateTime"), qint64(link.shareCreateTime)},
            {QStringLiteral("shareHasPw"), link.shareHasPw},
            {QStringLiteral("shareStatus"), link.shareStatus},
            {QStringLiteral("shareName"), link.shareName},
            {QStringLiteral("paths"), QJsonArray::fromStringList(link.paths)},
            {QStringLiteral("type"), link.type},
            {QStringLiteral("shareKey"), link.shareKey}};
}

QJsonObject SimBoxKeptJson::fileEntry(const SimBoxFiles::Entry &entry)
{
    return {{QStringLiteral("name"), entry.name},
            {QStringLiteral("path"), entry.path},
            {QStringLiteral("isDir"), entry.isDir},
            {QStringLiteral("size"), qint64(entry.size)},
            {QStringLiteral("mtime"), qint64(entry.mtime)},
            {QStringLiteral("subFileCount"), entry.subFileCount}};
}

QJsonObject SimBoxKeptJson::recentRecord(const SimBoxFiles::RecentRecord &record)
{
    // The files are nested in the record's own object, so bytes() on the result counts them too. A
    // record without files still writes an empty array.
    QJsonArray files;
    for (const SimBoxFiles::Entry &entry : record.files)
        files.append(fileEntry(entry));
    return {{QStringLiteral("logId"), record.logId},
            {QStringLiteral("userId"), record.userId},
            {QStringLiteral("bucketId"), record.bucketId},
            {QStringLiteral("recordType"), record.recordType},
            {QStringLiteral("time"), record.time},
            {QStringLiteral("hidden"), record.hidden},
            {QStringLiteral("files"), files}};
}

QJsonObject SimBoxKeptJson::loginRecord(const SimBoxState::LoginRecord &record)
{
    return {{QStringLiteral("userId"), record.userId},
            {QStringLiteral("userName"), record.userName},
            {QStringLiteral("userNickname"), record.userNickname},
            {QStringLiteral("clientModel"), record.clientModel},
            {QStringLiteral("clientIp"), record.clientIp},
            {QStringLiteral("loginType"), record.loginType},
            {QStringLiteral("loginTime"), qint64(record.loginTime)},
            {QStringLiteral("headerPath"), record.headerPath}};
}

QJsonObject SimBoxKeptJson::account(const SimBoxState::Account &account)
{
    // Writes the digest the account holds at this moment. A caller that measures before the digest
    // is made has to put kMostDigestChars characters in its place, or the count can come out too
    // small.
    return {{QStringLiteral("userId"), account.userId},
            {QStringLiteral("userName"), account.userName},
            {QStringLiteral("passwordDigest"), account.passwordDigest},
            {QStringLiteral("nickname"), account.nickname},
            {QStringLiteral("image"), account.image},
            {QStringLiteral("isAdmin"), account.isAdmin},
            {QStringLiteral("homePath"), account.homePath}};
}

QJsonObject SimBoxKeptJson::favorite(const QString &path, qint64 addTime)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("addTime"), addTime}};
}

qsizetype SimBoxKeptJson::bytes(const QJsonObject &item)
{
    // toJson() gives UTF-8, so escapes and characters of several bytes count as stored. {"a":1} is
    // 7 bytes and counts as 8 with its comma.
    return QJsonDocument(item).toJson(QJsonDocument::Compact).size() + 1;
}

// The text is wrapped in an array to get its quotes and escapes. For ab that is ["ab"], 6 bytes;
// less 1 leaves 5, four for the quoted string and one for the comma.
qsizetype SimBoxKeptJson::bytes(const QString &text)
{
    // "[" and "]" around it stand for the comma and nothing.
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).size() - 1;
}

// Path /a with the tag x gives {"/a":["x"]}, 12 bytes; less 1 leaves 11: the quoted path 4, the
// colon 1, the array 5 and the comma 1.
qsizetype SimBoxKeptJson::bytes(const QString &path, const QStringList &tags)
{
    // {"<path>":[…]} less its braces, plus the comma.
    return QJsonDocument(QJsonObject{{path, QJsonArray::fromStringList(tags)}}).toJson(QJsonDocument::Compact).size() - 1;
}

} // namespace kv::sim
