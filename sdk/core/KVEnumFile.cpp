/*
 * Maps numeric codes to text in three independent ways. Record types and transfer task codes use
 * fixed tables in this code, while result codes are looked up in the device manager's table, in
 * Chinese or English according to its language callback. Both result-code functions share one
 * helper and differ only in whether the manager's listener may be told of the code. That
 * notification is a side effect of asking for a message, so callers that only want the text need
 * the variant without it.
 */
#include "sdk/core/KVEnumFile.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QHash>

#include <array>

namespace {

// Consulted only for result codes when the listener may be told; task codes such as 10285 in the
// table further down do not pass through this list.
constexpr std::array<qint64, 10> kListenerCodes = {91002, 10100, 10285, 15000, 30005,
                                                   30006, 30007, 30008, 101300, 101301};

QString errorMessage(qint64 code, bool tellListener)
{
    // Returns before the manager is touched, so this code never reaches the listener or the table.
    if (code == -100000)
        return QStringLiteral("");

    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // English is the default and stays in force without a manager or a language callback. Code 42
    // gives "Unknow Error 42", and a language starting with "zh", such as "zh-Hans", switches both
    // the fallback and the message column.
    QString fallback = QStringLiteral("Unknow Error %1").arg(code);
    QString messageKey = QStringLiteral("err_msg_en");
    if (manager) {
        if (const auto language = manager->languageFlagBlock()) {
            if (language().startsWith(QStringLiteral("zh"))) {
                fallback = QStringLiteral("未知错误 %1").arg(code);
                messageKey = QStringLiteral("err_msg_cn");
            }
        }
    }

    // A listed code ends here with the fallback text even when there is no manager, or no listener
    // that handles the operation; the table is not searched.
    if (tellListener && std::find(kListenerCodes.begin(), kListenerCodes.end(), code) != kListenerCodes.end()) {
        if (manager) {
            const auto listener = manager->delegate();
            if (listener && listener->respondsToOperation(KVDeviceListenDelegate::Operation::deviceManagerResponseCode)) {
                // The listener is a main-thread object: from any other thread it is told
                // through the main queue rather than called under the main thread's feet.
                if (kv::MainQueue::isMainThread())
                    listener->deviceManagerResponseCode(code);
                else
                    kv::MainQueue::post([listener, code] { listener->deviceManagerResponseCode(code); });
            }
        }
        return fallback;
    }

    if (manager) {
        const QVariantList table = manager->errorCodeList();
        for (const QVariant &row : table) {
            const QVariantMap entry = row.toMap();
            const auto it = entry.constFind(QStringLiteral("code"));
            // A row without a usable code is skipped, so a missing value is never converted to a
            // number and compared.
            if (it == entry.constEnd() || kv::objc::isNil(*it) || kv::objc::isNull(*it))
                continue;
            if (kv::objc::longLongValue(*it) == code) {
                const QVariant message = entry.value(messageKey);
                // The first matching row decides. If its message is missing or not a string the
                // result is a null text, not the fallback, which is kept for codes without a row.
                return kv::objc::isString(message) ? message.toString() : QString();
            }
        }
    }
    return fallback;
}

} // namespace

QString KVEnumFile::dmNasRecordKeyWithType(qint64 type)
{
    switch (type) {
    case 0: return QStringLiteral("DL_Set_Button_Upload");
    case 1: return QStringLiteral("DL_File_Rename");
    case 2: return QStringLiteral("DL_File_Download");
    case 3: return QStringLiteral("DL_File_Favorite");
    case 4: return QStringLiteral("DL_File_Copy");
    case 5: return QStringLiteral("DL_Folders");
    case 6: return QStringLiteral("DL_Video_Play");
    case 7: return QStringLiteral("DL_Recent_View");
    case 8: return QStringLiteral("DL_File_Move");
    case 9: return QStringLiteral("DL_Set_Segment_Backup");
    default: return QStringLiteral("error");
    }
}

QString KVEnumFile::kv_taskResponseCode(qint64 code)
{
    // Built once, on the first call. Values starting with "DL_" are localisation keys and the
    // others are finished messages, so a caller has to handle both kinds.
    static const QHash<qint64, QString> table = {
        {-10001, QStringLiteral("未开启任务调度")},
        {10001, QStringLiteral("command is invalid")},
        {10003, QStringLiteral("参数解析错误")},
        {10010, QStringLiteral("UNAUTHORIZED")},
        {10202, QStringLiteral("文件不存在")},
        {10274, QStringLiteral("http请求出错")},
        {10285, QStringLiteral("设备正在升级中")},
        {41054, QStringLiteral("路径无效")},
        {41055, QStringLiteral("当前任务文件不存在")},
        {41058, QStringLiteral("遍历文件夹失败")},
        {41060, QStringLiteral("主机创建文件夹失败")},
        {41065, QStringLiteral("文件写入失败")},
        {41066, QStringLiteral("主机文件读取失败")},
        {41072, QStringLiteral("文件读写权限不足")},
        {100002, QStringLiteral("DL_Task_File_Not_Exist")},
        {100005, QStringLiteral("DL_Task_Path_Not_Exist")},
        {100027, QStringLiteral("DL_Toast_Fat32_Upload_More_Than4g")},
        {100028, QStringLiteral("磁盘空间不足，停止传输")},
        {100032, QStringLiteral("文件写入异常")},
        {230001, QStringLiteral("加密空间登录超时，请重新登录")},
    };
    const auto it = table.constFind(code);
    if (it != table.constEnd())
        return *it;
    // The code is put into the text, so 5 gives "遇到一个未知错误 5"; this wording does not follow the
    // interface language.
    return QStringLiteral("遇到一个未知错误 %1").arg(code);
}

QString KVEnumFile::kv_errMsgFromErrCode(qint64 code)
{
    return errorMessage(code, true);
}

QString KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(qint64 code)
{
    return errorMessage(code, false);
}
