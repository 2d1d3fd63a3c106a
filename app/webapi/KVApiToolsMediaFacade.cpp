/*
 * Passes the media windows' download and thumbnail calls on to KVApiTools, and on the way back
 * turns the download's raw JSON bytes into a value.
 */
#include "app/webapi/KVApiToolsMediaFacade.h"

#include "app/webapi/KVApiReply.h"
#include "app/webapi/KVApiTools.h"

#include <QJsonDocument>

static_assert(KVApiToolsMediaFacade::kUserCancelledCode == KVApiReply::kUserCancelledCode,
              "the media windows tell a cancelled panel by the facade's own code");

KVApiToolsMediaFacade::KVApiToolsMediaFacade(KVApiTools &tools) :
    m_tools(tools)
{
}

void KVApiToolsMediaFacade::downloadSelectedFiles(const QList<KVFileInfoPtr> &files, DownloadBlock complateBlock,
                                                  QWidget *window)
{
    m_tools.downloadSelectedFiles(
        files,
        [complateBlock = std::move(complateBlock)](const std::optional<kv::Error> &error, const QByteArray &data) {
            // On an error the value is an empty QVariant and the bytes are not parsed. Bytes that
            // are not JSON also give an empty value, but with no error.
            if (complateBlock)
                complateBlock(error, error ? QVariant() : QJsonDocument::fromJson(data).toVariant());
        },
        window);
}

QByteArray KVApiToolsMediaFacade::acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile)
{
    return m_tools.acquireLocalFileThumbImgWithPath(path, needAccessFile);
}
