// File commands: listings, search, attributes, delete, rename, create, existence, picture
// dates and folders by type. Search, the attribute scan and delete run as tasks inside the
// engine; their events become notifications that the file data services route by
// "taskFlag".

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/engine/EngineFileRecords.h"

namespace {

using kv::engine::PageForm;

const QString kSearchNotification = QStringLiteral("KVFramework_SearchFilesNotifi");
const QString kFileDetailNotification = QStringLiteral("KVFramework_FileDetailInfoNotifi");
const QString kDeleteProgressNotification = QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi");

// Every search event is posted, its "fileList" turned into file records; an event without a
// readable list is posted with an empty one.
void postSearchEvent(const QVariantMap &event)
{
    // The event is copied so that only "fileList" changes; the other keys, "taskFlag" among them,
    // reach the observers untouched.
    QVariantMap copy = event;
    const auto infos = kv::engine::fileInfosFromList(event.value(QStringLiteral("fileList")), false);
    // Only a list that is present but unreadable is logged. An event that simply has no "fileList"
    // is normal and gets its empty list silently.
    if (!infos && event.contains(QStringLiteral("fileList")))
        kv::SystemLog::write(QStringLiteral("KVFramework_SearchFiles: an event's file list could not be read"));
    // The key is always written with the same list type, so observers can extract it without
    // testing for it.
    copy.insert(QStringLiteral("fileList"), QVariant::fromValue(infos.value_or(QList<KVFileInfoPtr>())));
    kv::NotificationCenter::defaultCenter().post(kSearchNotification, copy);
}

// Only events that carry attributes are posted.
void postAttributeEvent(const QVariantMap &event)
{
    const auto attr = event.constFind(QStringLiteral("attr"));
    if (attr == event.constEnd())
        return;
    // An unreadable dictionary drops the event after logging it, whereas postSearchEvent would
    // still post: here there is nothing left for an observer to use.
    if (!kv::objc::isDictionary(*attr)) {
        kv::SystemLog::write(QStringLiteral("KVFramework_FileDetailInfo: an event's attributes could not be read"));
        return;
    }
    QVariantMap copy = event;
    // The iterator points into the original event, not the copy, so replacing the entry in the
    // copy does not disturb it.
    copy.insert(QStringLiteral("attr"), QVariant::fromValue(kv::engine::fileAttribute(attr->toMap())));
    kv::NotificationCenter::defaultCenter().post(kFileDetailNotification, copy);
}

// An exact type match is required, and null comes back for anything else. As a stored pointer may
// be null as well, callers check the result before reading a path or bucket from it.
KVFileInfoPtr fileRecordParameter(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<KVFileInfoPtr>() ? value.value<KVFileInfoPtr>() : nullptr;
}

// Builds an answer without a KVConnectImplementation, for pageAnswer to use. The message is looked
// up for whatever code is given, with no exception for particular codes.
KVResponseInfoPtr answerWith(const KVRequestInfo &request, qint64 code)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = request.requestCommand;
    response->responseCode = code;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(code);
    return response;
}

// A listing answer: the page when the engine gave a value, none when it gave none, and the
// standard failure when the value cannot be read.
KVResponseInfoPtr pageAnswer(const KVRequestInfo &request, const KVPPCResult &result, PageForm form)
{
    if (!result.value.isValid())
        return answerWith(request, result.result);
    // The form decides how the engine's value is read, so each listing must pass the one that fits
    // its engine call.
    const auto page = kv::engine::fileListPage(result.value, form);
    if (!page) {
        kv::SystemLog::write(QStringLiteral("KVDeviceCommand___%1__unreadable file page").arg(request.requestCommand));
        return answerWith(request, -10001);
    }
    // The engine's code is kept beside the page, so a page can accompany a code other than 0.
    auto response = answerWith(request, result.result);
    response->responseData = QVariant::fromValue(*page);
    return response;
}

// The bucket of a listing, in the engine's 32 bits; nothing when it does not fit.
std::optional<qint32> listingBucket(const KVRequestInfo &request)
{
    // Read as 64 bits and then checked, instead of being cut to size: 4294967297 cut to 32 bits
    // would become 1 and list a different bucket.
    return kv::engine::fitInt32(kv::objc::longLongValue(request.parameterDic.value(QStringLiteral("buckedId"))));
}

} // namespace

// A bucket that does not fit fails the request before the engine is asked. "pullRefresh" is handed
// on to the engine as it is, and this is the listing that reads its page in the full form.
KVResponseInfoPtr KVConnectImplementation::dmGetFileList(const KVRequestInfo &request)
{
    const auto bucket = listingBucket(request);
    const auto engine = ppcEngine();
    if (!bucket || !engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireFileListWithPathPullRefresh(
        textParameter(request, QStringLiteral("path")), *bucket, intParameter(request, QStringLiteral("startIndex")),
        intParameter(request, QStringLiteral("count")), intParameter(request, QStringLiteral("sortType")),
        boolParameter(request, QStringLiteral("pullRefresh")));
    return pageAnswer(request, result, PageForm::Full);
}

KVResponseInfoPtr KVConnectImplementation::getFileListByCondtion(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The whole parameter dictionary is the condition: the date, duration and suffix list
    // reach the engine only there.
    const KVPPCResult result = engine->ppcAcquireFileListByCondtion(
        request.parameterDic, intParameter(request, QStringLiteral("types")),
        intParameter(request, QStringLiteral("sortType")), intParameter(request, QStringLiteral("startIndex")),
        intParameter(request, QStringLiteral("count")));
    return pageAnswer(request, result, PageForm::Short);
}

// Only starts the search. The answer holds the code of the start, while the files found arrive
// through postSearchEvent, so observers should be registered before this is called.
KVResponseInfoPtr KVConnectImplementation::searchFile(const KVRequestInfo &request)
{
    const KVFileInfoPtr folder = fileRecordParameter(parameter(request, QStringLiteral("model")));
    // A missing folder also leaves the bucket empty, so the single test of the bucket below guards
    // the later use of folder->path too.
    const auto bucket = folder ? kv::engine::fitInt32(folder->bucketId) : std::nullopt;
    const auto engine = ppcEngine();
    if (!bucket || !engine)
        return failureResponse(request);
    static const KVPPCEventBlock searchBlock = postSearchEvent;
    const qint32 code = engine->ppcSearchFileWithPath(
        folder->path, *bucket, intParameter(request, QStringLiteral("sortType")),
        parameter(request, QStringLiteral("searchList")), parameter(request, QStringLiteral("searchTypes")),
        taskFlag(request), searchBlock);
    return codeResponse(request, code, Message::Always);
}

// The number must equal the flag the search was started with; the folder is not needed again.
KVResponseInfoPtr KVConnectImplementation::cancelSearchFile(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcCancelSearchFileWithTaskFlag(intParameter(request, QStringLiteral("taskFlag"))),
                        Message::None);
}

// Asks about one path and answers with the attributes directly, where getFileListAttribute
// delivers them through events.
KVResponseInfoPtr KVConnectImplementation::getFileAttribute(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireFileAttributeWithPath(textParameter(request, QStringLiteral("path")),
                                                                       intParameter(request, QStringLiteral("flag")));
    if (!result.value.isValid())
        return codeResponse(request, result.result, Message::Always);
    // The value is converted only if it is a dictionary. A missing value was already answered
    // above with the engine's own code, so this failure means an unreadable one.
    if (!kv::objc::isDictionary(result.value))
        return failureResponse(request);
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = QVariant::fromValue(kv::engine::fileAttribute(result.value.toMap()));
    return response;
}

// The whole list is checked before the engine is called, so one bad entry stops the request with
// nothing started: of three files with the second lacking a path, none is scanned. Results come
// through postAttributeEvent.
KVResponseInfoPtr KVConnectImplementation::getFileListAttribute(const KVRequestInfo &request)
{
    const auto files = kv::engine::fileRecords(parameter(request, QStringLiteral("list")));
    const auto engine = ppcEngine();
    if (!files || !engine)
        return failureResponse(request);
    QVariantList paths;
    paths.reserve(files->size());
    for (const KVFileInfoPtr &file : *files) {
        // A file without a path cannot be named to the box.
        if (!file || file->path.isEmpty())
            return failureResponse(request);
        paths.append(file->path);
    }
    static const KVPPCEventBlock attributeBlock = postAttributeEvent;
    const qint32 code = engine->ppcAcquireFileListAttributeWithTaskFlag(
        taskFlag(request), paths, intParameter(request, QStringLiteral("flag")), attributeBlock);
    return codeResponse(request, code, Message::Always);
}

// Stops the scan by its flag alone; the paths it was started with play no part.
KVResponseInfoPtr KVConnectImplementation::cancelGetFileListAttribute(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(
        request, engine->ppcCancelAcquireFileListAttributeWithTaskFlag(intParameter(request, QStringLiteral("taskFlag"))),
        Message::None);
}

// The records are reduced to path and bucket entries before the engine sees them. If the list or
// those entries cannot be produced, nothing is sent, so a delete does not go ahead on part of a
// list that failed conversion.
KVResponseInfoPtr KVConnectImplementation::deleteDiskFiles(const KVRequestInfo &request)
{
    const auto files = kv::engine::fileRecords(parameter(request, QStringLiteral("files")));
    // An unreadable list carries through as an empty optional, which leaves one test below to
    // cover both conversions.
    const auto entries = files ? kv::engine::pathAndBucketEntries(*files) : std::nullopt;
    const auto engine = ppcEngine();
    if (!entries || !engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcDeleteDiskFileWithFileInfoArray(
        *entries, taskFlag(request), notifyingEventBlock(kDeleteProgressNotification));
    auto response = makeResponse(request);
    // 15000: the box is busy and tells the user itself.
    setResponseCode(*response, result.result, Message::UnlessBusy);
    // The engine's value goes into taskFlagString and not into responseData, so callers look for
    // it there.
    response->taskFlagString = kv::objc::stringValue(result.value);
    return response;
}

// Expects the flag as a number under "taskFlag", while the delete's answer gives the engine's
// value as text.
KVResponseInfoPtr KVConnectImplementation::cancelDeleteDiskFilesTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    return codeResponse(
        request, engine->ppcCancelDeleteDiskFilesTaskWithTaskFlag(intParameter(request, QStringLiteral("taskFlag"))),
        Message::None);
}

// The record supplies the present path and bucket, and "newName" is passed on without a check of
// its content here.
KVResponseInfoPtr KVConnectImplementation::renameFile(const KVRequestInfo &request)
{
    const KVFileInfoPtr file = fileRecordParameter(parameter(request, QStringLiteral("file")));
    const auto engine = ppcEngine();
    if (!file || !engine)
        return failureResponse(request);
    const qint32 code =
        engine->ppcRenameFileWithPath(file->path, file->bucketId, textParameter(request, QStringLiteral("newName")));
    return codeResponse(request, code, Message::Always);
}

// Only the path and bucket of the record are used, so the record acts as a description of what to
// create.
KVResponseInfoPtr KVConnectImplementation::createFile(const KVRequestInfo &request)
{
    const KVFileInfoPtr file = fileRecordParameter(parameter(request, QStringLiteral("file")));
    const auto engine = ppcEngine();
    if (!file || !engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcCreateFileWithPath(file->path, file->bucketId), Message::Always);
}

// The data is true for code 0 alone. Other codes give false, so a caller that must tell a missing
// file from a failed call has to read responseCode as well.
KVResponseInfoPtr KVConnectImplementation::dmJudgeFileExist(const KVRequestInfo &request)
{
    const KVFileInfoPtr file = fileRecordParameter(parameter(request, QStringLiteral("file")));
    const auto engine = ppcEngine();
    if (!file || !engine)
        return failureResponse(request);
    const qint32 code = engine->ppcJudgeFileExistWithPath(file->path, file->bucketId);
    auto response = codeResponse(request, code, Message::Always);
    response->responseData = code == 0;
    return response;
}

// The dates are passed on as the engine gave them, with no conversion or type check, also when the
// code reports an error.
KVResponseInfoPtr KVConnectImplementation::dmFAcquirePicDateWithYearMonth(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquirePicDateWithYear(
        intParameter(request, QStringLiteral("year")), intParameter(request, QStringLiteral("month")),
        intParameter(request, QStringLiteral("offset")), intParameter(request, QStringLiteral("count")));
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = result.value;
    return response;
}

// Lists folders by type without a path or bucket, so no bucket check is needed. It is the one
// listing here that asks pageAnswer for album covers.
KVResponseInfoPtr KVConnectImplementation::dmNasAcquireFolderListWithType(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireFolderListWithFileType(
        intParameter(request, QStringLiteral("searchType")), intParameter(request, QStringLiteral("startIndex")),
        intParameter(request, QStringLiteral("count")), intParameter(request, QStringLiteral("sortType")));
    return pageAnswer(request, result, PageForm::ShortWithAlbumCovers);
}

// Like dmGetFileList it needs a bucket that fits 32 bits, but it narrows the folder by "fileType",
// has no refresh option and reads its page in the short form.
KVResponseInfoPtr KVConnectImplementation::dmNasAcquireFileWithPathAndFileType(const KVRequestInfo &request)
{
    const auto bucket = listingBucket(request);
    const auto engine = ppcEngine();
    if (!bucket || !engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireFileListWithPathFileType(
        textParameter(request, QStringLiteral("path")), *bucket, intParameter(request, QStringLiteral("startIndex")),
        intParameter(request, QStringLiteral("count")), intParameter(request, QStringLiteral("sortType")),
        intParameter(request, QStringLiteral("fileType")));
    return pageAnswer(request, result, PageForm::Short);
}
