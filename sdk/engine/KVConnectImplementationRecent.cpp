// Recent files: a page of the box's activity records and hiding one record. The aggregation
// list has no engine operation and is answered here.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVRecentResponseInfo.h"
#include "sdk/engine/EngineFileRecords.h"

namespace {

using namespace kv::objc;

// One file of a record; nullptr when its name could not be one name in a folder.
KVFileInfoPtr recentFile(const QVariantMap &map)
{
    // The fields are filled before the check at the end, because the check reads the converted
    // name and path. A caller therefore gets either a complete file or nullptr, not a half-filled
    // one.
    auto info = std::make_shared<KVFileInfo>();
    info->bucketId = longLongValue(map.value(QStringLiteral("bucketId")));
    info->date = unsignedLongLongValue(map.value(QStringLiteral("date")));
    info->size = unsignedLongLongValue(map.value(QStringLiteral("size")));
    info->name = stringValue(map.value(QStringLiteral("name")));
    info->path = stringValue(map.value(QStringLiteral("path")));
    // A null character in the path rejects the file as well. The caller then counts the file and
    // goes on, so one unusable name costs that file and not its record or the page.
    if (!kv::engine::isPlainName(info->name) || info->path.contains(QChar(0)))
        return nullptr;
    // Records name folders by "isDir"; "isFolder" means nothing here.
    if (boolValue(map.value(QStringLiteral("isDir")))) {
        // A folder's type and cover are set directly and its name is not consulted, so a folder
        // called "trip.jpg" still gets type 6 and the folder cover.
        info->fileType = 6;
        info->defaultCoverImgName = QStringLiteral("file_folder");
    } else {
        // The type is worked out from the name, so the name must already be set at this point.
        info->fileType = info->acquireFileTypeWithName(info->name);
    }
    return info;
}

// One record; nothing when it cannot be read: a log id beyond 32 bits (the record keeps 32,
// and a cut id would hide another record) or a file list in another form.
std::optional<KVDeviceRecentFilePtr> recentRecord(const QVariantMap &map, qsizetype &leftOut)
{
    // The id is read at 64 bits and then narrowed with a check. For example 4294967297 is refused
    // here, while keeping its low 32 bits would give 1, the id of some other record.
    const auto logId = kv::engine::fitInt32(longLongValue(map.value(QStringLiteral("logId"))));
    if (!logId)
        return std::nullopt;
    auto record = std::make_shared<KVDeviceRecentFile>();
    // The keys must match the engine's map letter for letter: value() gives an invalid QVariant
    // for an unknown key, so a misspelt key raises no error and just loses the field.
    record->isAffrefation = boolValue(map.value(QStringLiteral("isAffrefation")));
    record->userNickName = stringValue(map.value(QStringLiteral("userNickName")));
    record->userId = intValue(map.value(QStringLiteral("userId")));
    record->bucketId = intValue(map.value(QStringLiteral("bucketId")));
    record->recordType = longLongValue(map.value(QStringLiteral("recordType")));
    record->time = longLongValue(map.value(QStringLiteral("time")));
    record->logId = *logId;
    record->hideAccess = boolValue(map.value(QStringLiteral("hideAccess")));
    record->ymdTime = stringValue(map.value(QStringLiteral("ymdTime")));
    record->hmTime = stringValue(map.value(QStringLiteral("hmTime")));
    record->offset = intValue(map.value(QStringLiteral("offset")));
    record->len = intValue(map.value(QStringLiteral("len")));
    // The counts are copied as sent and are not lowered when a file is left out below, so they
    // need not agree with the length of fileList.
    record->count = intValue(map.value(QStringLiteral("count")));
    record->totalCount = intValue(map.value(QStringLiteral("totalCount")));
    record->aggregationId = intValue(map.value(QStringLiteral("aggregationId")));
    record->pictureCount = intValue(map.value(QStringLiteral("pictureCount")));
    record->videoCount = intValue(map.value(QStringLiteral("videoCount")));
    // A missing "fileList" is accepted and leaves the record without files. A list that is present
    // in another form makes the whole record unreadable, which is why the key is looked up instead
    // of read with a default.
    const auto files = map.constFind(QStringLiteral("fileList"));
    if (files != map.constEnd()) {
        if (!isArray(*files))
            return std::nullopt;
        for (const QVariant &file : files->toList()) {
            // An element that is no dictionary fails the record, whereas a dictionary with an
            // unusable name is skipped and counted. The first means the list is not what it should
            // be, the second concerns one file.
            if (!isDictionary(file))
                return std::nullopt;
            if (KVFileInfoPtr info = recentFile(file.toMap()))
                record->fileList.append(std::move(info));
            else
                ++leftOut;
        }
    }
    return record;
}

} // namespace

// An answer without a value gives an empty page with the engine's code, a dictionary fills the
// page, and a value in another form gives the failure response without a page.
KVResponseInfoPtr KVConnectImplementation::getRecentFileRecords(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    const KVPPCResult result = engine->ppcAcquireRecentFileRecordsWithStartIndex(
        intParameter(request, QStringLiteral("startIndex")), intParameter(request, QStringLiteral("count")),
        intParameter(request, QStringLiteral("childCount")));
    // The page is handed out whatever the code, filled from whatever value there is.
    auto page = std::make_shared<KVRecentResponseInfo>();
    if (result.value.isValid()) {
        if (!isDictionary(result.value))
            return failureResponse(request);
        const QVariantMap map = result.value.toMap();
        page->offset = intValue(map.value(QStringLiteral("offset")));
        page->len = intValue(map.value(QStringLiteral("len")));
        page->count = intValue(map.value(QStringLiteral("count")));
        page->childCount = intValue(map.value(QStringLiteral("childCount")));
        page->totalCount = intValue(map.value(QStringLiteral("totalCount")));
        page->timeStamp = longLongValue(map.value(QStringLiteral("timeStamp")));
        const auto records = map.constFind(QStringLiteral("recordList"));
        // recordList stays unset when the key is missing and becomes an empty list when the engine
        // sends an empty array, so a reader must check that it is set before using it.
        if (records != map.constEnd()) {
            if (!isArray(*records))
                return failureResponse(request);
            qsizetype leftOut = 0;
            page->recordList.emplace();
            for (const QVariant &element : records->toList()) {
                // One unreadable record fails the page, so a caller does not get a list with a
                // silent gap in it. With ten records of which the fourth has a bad log id, the
                // answer is a failure and not nine records.
                const auto record = isDictionary(element) ? recentRecord(element.toMap(), leftOut) : std::nullopt;
                if (!record)
                    return failureResponse(request);
                page->recordList->append(*record);
            }
            // The counter runs across the records, so a page writes at most one log line: one file
            // left out of the first record and two out of the third are logged as 3.
            if (leftOut > 0)
                kv::SystemLog::write(
                    QStringLiteral("KVRecent: left out %1 file(s) whose name or path is unusable").arg(leftOut));
        }
    }
    auto response = codeResponse(request, result.result, Message::Always);
    // The variant holds the shared pointer itself, so a reader has to ask for that same pointer
    // type and not for the page object.
    response->responseData = QVariant::fromValue(page);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::dmGetFileAggregationList(const KVRequestInfo &request)
{
    // The engine has no aggregation list: the answer is the bare command, code 0.
    return makeResponse(request);
}

KVResponseInfoPtr KVConnectImplementation::dmSetRecentRecordHideWithTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The record is named by three numbers together: log id, user and bucket. They are all
    // integers, so swapping two of them would still compile and would address another record.
    const qint32 code = engine->ppcSetRecentRecordHideWithLogId(intParameter(request, QStringLiteral("logId")),
                                                               intParameter(request, QStringLiteral("userId")),
                                                               intParameter(request, QStringLiteral("bucketId")));
    return codeResponse(request, code, Message::Always);
}
