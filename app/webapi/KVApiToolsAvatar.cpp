#include "app/webapi/KVApiTools.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVEnumFile.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QThreadPool>

namespace {

QString localized(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

// A refused upload or profile update: the answer's own code, with the kit's text of it.
void replyAnswerFailure(const KVApiTools::ComplateBlock &complateBlock, const KVResponseInfoPtr &answer)
{
    const qint64 code = answer ? answer->responseCode : -1;
    const QString text = KVEnumFile::kv_errMsgFromErrCode(code);
    KVApiReply::replyFailure(complateBlock, text.isNull() ? QStringLiteral("") : text, code);
}

// The picture at the path, as the JPEG the upload takes; null when it is no readable
// picture (or too large a file to be one the user means as an avatar).
QByteArray readAvatarPicture(const QString &path)
{
    const QFileInfo file(path);
    if (!file.isFile() || file.size() <= 0 || file.size() > KVApiTools::kMaxAvatarFileBytes)
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // A picture claiming a huge size counts as unreadable rather than taking the memory.
    if (size.isValid() && qint64(size.width()) * size.height() * 4 > KVApiTools::kDecodeLimitBytes)
        return {};
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    return KVApiTools::jpegRepresentation(image);
}

// What an answer without the data it promised counts as: the kit's "empty data".
KVResponseInfoPtr emptyDataAnswer()
{
    auto answer = std::make_shared<KVResponseInfo>();
    answer->responseCode = -1;
    return answer;
}

} // namespace

QStringList KVApiTools::avatarNameFilters()
{
    // png, jpeg, webp, tiff, svg, bmp and the common camera raw suffixes, in one filter.
    return {QStringLiteral("Pictures (*.png *.jpg *.jpeg *.jpe *.webp *.tif *.tiff *.svg *.svgz *.bmp *.dib "
                           "*.cr2 *.cr3 *.crw *.nef *.nrw *.arw *.srf *.sr2 *.dng *.orf *.raf *.rw2 *.pef *.srw "
                           "*.raw *.3fr *.erf *.kdc *.mrw *.x3f)")};
}

void KVApiTools::changeAccountHeaderWithComplateBlock(ComplateBlock complateBlock)
{
    kv::MainQueue::post([this, complateBlock] {
        const PageServices page = pageServices();
        kv::OpenPanelOptions options;
        options.canChooseFiles = true;
        options.canChooseDirectories = false;
        options.allowsMultipleSelection = false;
        options.canCreateDirectories = false;
        options.prompt = localized(QStringLiteral("DL_Selete"));
        options.directory = QDir::homePath();
        options.nameFilters = avatarNameFilters();
        if (!page.dialogs)
            return KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                                            KVApiReply::kUserCancelledCode);
        QWidget *window = page.openPanelAttachWindow ? page.openPanelAttachWindow() : nullptr;
        page.dialogs->runOpenPanel(options, window, [this, complateBlock](bool ok, const QStringList &paths) {
            if (!ok)
                return KVApiReply::replyFailure(complateBlock,
                                                localized(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                                                KVApiReply::kUserCancelledCode);
            const QString path = paths.size() == 1 ? paths.first() : QString();
            if (path.isEmpty())
                return KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_File_Path_Get_Error")));
            // Decoding a large picture takes a while; the window stays responsive meanwhile.
            QThreadPool::globalInstance()->start([this, complateBlock, path] {
                const QByteArray picture = readAvatarPicture(path);
                kv::MainQueue::post([this, complateBlock, picture] {
                    if (picture.isEmpty())
                        return KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Image_Decode_Error")));
                    uploadAvatarPicture(picture, complateBlock);
                });
            });
        });
    });
}

void KVApiTools::uploadAvatarPicture(const QByteArray &picture, ComplateBlock complateBlock)
{
    KVLoginHandle *login = KVLoginHandle::loginHandle();
    login->upDateDeviceAccountIconWithIcon(picture, [login, complateBlock](const KVResponseInfoPtr &uploaded) {
        if (!uploaded || uploaded->responseCode != 0)
            return replyAnswerFailure(complateBlock, uploaded);
        const QVariant data = uploaded->responseData;
        const QVariant avatar = kv::objc::isDictionary(data) ? data.toMap().value(QStringLiteral("avatar")) : QVariant();
        // Without a path there is nothing to write into the profile or hand the page.
        if (!kv::objc::isString(avatar) || avatar.toString().isEmpty())
            return replyAnswerFailure(complateBlock, emptyDataAnswer());
        const QString path = avatar.toString();
        login->upDateDeviceAccountInfoWithNickName(QString(), path, [complateBlock, path](const KVResponseInfoPtr &updated) {
            if (!updated || updated->responseCode != 0)
                return replyAnswerFailure(complateBlock, updated);
            KVApiReply::replySuccess(complateBlock, QVariantMap{{QStringLiteral("path"), path}});
        });
    });
}
