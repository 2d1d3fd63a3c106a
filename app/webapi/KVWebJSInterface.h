#pragma once

#include "app/bridge/KVJSInterface.h"
#include "app/webapi/DialogProvider.h"
#include "app/webapi/KVApiReply.h"
#include "sdk/account/KVCloudAccountModel.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVResponseInfo.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// What the box's page sees as "Native" and "callbackObj": thirty-nine operations in one
// explicit table. Each reads the page's JSON text, calls the facade, the device manager or
// the local transfer service, and answers [code, message, data] through the page's
// callback. The object keeps no state; every instance behaves alike.
class KVWebJSInterface : public KVJSInterface
{
public:
    using ComplateBlock = KVApiReply::ReplyBlock;
    using MessageBlock = KVApiReply::MessageBlock;

    // Everything the operations reach beyond themselves. The base class is the
    // application's own (the shared facade, device manager, transfer manager and send layer);
    // tests derive one that records.
    class Services
    {
    public:
        virtual ~Services();

        // ---- the facade (files, transfers, media)
        virtual void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, ComplateBlock block);
        virtual void browseFileWithFilePaths(const QVariantList &filePaths, qint64 showIndex, bool isPluginFile);
        virtual void uploadFileToDesPath(const QString &desPath, qint64 selecteFileType, ComplateBlock block);
        virtual void copyFiles(const QVariant &files, const QString &desPath, bool isSecreteTask,
                               const QString &secreteRootPath, ComplateBlock block);
        virtual void moveFiles(const QVariant &files, const QString &desPath, bool isSecreteTask,
                               const QString &secreteRootPath, ComplateBlock block);
        virtual void sysWebCurrentShowPath(const QString &path);
        virtual void openUrlUseSafari(const QString &url, std::function<void(bool)> block);
        virtual bool openPluginWithType(qint64 pluginType, const QString &srcPath);
        virtual void openLocalFileFolder(const QString &path, MessageBlock block);
        virtual void deleteLocalFiles(const QVariant &filePaths, ComplateBlock block);
        virtual void localFileIsExistWithPath(const QString &path, ComplateBlock block);
        // Shows the item selected in the desktop's file viewer (only inside the allowed roots).
        virtual void revealLocalFile(const QString &path);

        // ---- the facade (account, device, settings)
        virtual void switchAccount();
        virtual void showDeleteAccountWindow();
        virtual void closeDeleteAccountWindow();
        virtual void changeAccountHeaderWithComplateBlock(ComplateBlock block);
        // The page's "device_info" as it sent it; the facade refuses anything but a dictionary.
        virtual void changeDeviceWithDeviceInfo(const QVariant &deviceInfo, ComplateBlock block);
        virtual void reloadCurrentAccountAndCollectDeviceWithComplateBlock(ComplateBlock block);
        virtual void showMainWindowSettingViewWithComplateBlock(ComplateBlock block);
        virtual void jumpToDeviceListWithComplateBlock(ComplateBlock block);
        virtual void getUserDefaultWithKey(const QString &key, ComplateBlock block);
        virtual void updateUserDefaultWithKey(const QString &key, const QVariant &value, ComplateBlock block);
        virtual void weatherHasNewAppWithComplateBlock(ComplateBlock block);

        // ---- the device manager
        // The connected box's files are deleted; progress and result are not awaited.
        virtual void dmDeleteDiskFiles(const QList<KVFileInfoPtr> &files);
        // The box's device information; the record's data is a KVDeviceDetailInfoPtr.
        virtual void adminGetDeviceInfoComplation(KVResponseBlock block);
        virtual KVDeviceInfoPtr currentConnectDevice();
        virtual std::shared_ptr<KVDeviceAccountModel> currentDeviceAccountInfo();

        // ---- the application
        virtual QList<KVCloudAccountModelPtr> acquireCloudAccountList();
        // The local transfer service's port as the transfer manager holds it now; empty before
        // the transfer module has started.
        virtual QString transferServicePort();
        // A JSON POST through the kit's send layer (method 0).
        virtual void requestURL(const QUrl &url, const QVariantMap &params, KVResponseBlock block);
        // Opens an http or https address in the default browser.
        virtual void openWebAddress(const QUrl &url);
        // The device web connection's delegate gets the page's statistics text.
        virtual void dataStatistics(const QString &text);
        // A folder panel on the device web connection's panel window.
        virtual void runOpenPanel(const kv::OpenPanelOptions &options, kv::DialogProvider::Done done);
    };

    explicit KVWebJSInterface(std::shared_ptr<Services> services = nullptr);
    ~KVWebJSInterface() override;

    // Makes the device web connection create this object for "Native" and "callbackObj".
    static void install();

    const std::shared_ptr<Services> &services() const { return m_services; }

    // The page's JSON text as a dictionary; a text that does not parse, or holds no
    // dictionary, reads as empty.
    static QVariantMap parseArguments(const QString &text);
    // The standard reply of a facade completion: [0, "", data or {}], or [-1, the error's
    // "FullErrorMeg" text ("" when it has none), data or {}].
    static QVariantList answerJSCallback(const std::optional<kv::Error> &error, const QByteArray &data);
    // A reply of a task request: the record's code, its message ("" when none), its data
    // (the text "{}" when none).
    static QVariantList answerTaskCallback(const KVResponseInfoPtr &response);
    // The play list and its show index from the page's "file_list".
    struct PlayList
    {
        QVariantList entries;
        qint64 showIndex = 0;
    };
    static PlayList playListWithFileList(const QVariant &fileList);
    static QList<KVFileInfoPtr> parseDownloadFileEntries(const QVariant &fileList);
    static QList<KVFileInfoPtr> parseDeleteFileEntries(const QVariant &fileList);
    // getdownloadpath's rule: whether the chosen folder lies in the user's Downloads folder.
    static bool liesInDownloads(const QString &path);

    // Answers the page's callback with the three elements, when there is a callback; the
    // script's own result is ignored.
    static void answer(const KVJSDataFunctionPtr &callback, const QVariantList &reply);

    // The settings dictionary of getsettinginfo from the device request's record.
    static QVariantMap settingInfo(Services &services, const KVResponseInfoPtr &response);

    static inline const QString kClassName = QStringLiteral("KVWebJSInterface");
    static inline const QString kCloudAccountFailed = QStringLiteral("云账号信息获取失败");
    static inline const QString kResultUndefined = QStringLiteral("result值未定义");
    static inline const QString kOpenFailed = QStringLiteral("打开失败");
    static inline const QString kPluginInfoMissing = QStringLiteral("插件信息获取失败:plugin_info字段不存在");
    static inline const QString kPluginTypeMissing = QStringLiteral("插件类型获取失败:plugin_info.type 不存在");
    static inline const QString kPluginSrcMissing = QStringLiteral("插件类型获取失败:plugin_info.src 不存在");
    static inline const QString kPluginTypeUnsupported = QStringLiteral("插件类型不支持:plugin_info.type 错误");
    static inline const QString kServerPort = QStringLiteral("1987");
    static inline const QString kTaskAddress = QStringLiteral("http://127.0.0.1:%1/middleware/transfer/v1/task?opt=%2");

private:
    using Handler = void (KVWebJSInterface::*)(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void addPageOperation(const QString &selector, Handler handler);
    void addNotification(const QString &selector, std::function<void(const QString &text)> handler);

    // Part one: files, transfers and media (KVWebJSInterfaceFiles.cpp).
    void download(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void play(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void deleteFiles(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void upload(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void uploadfolder(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void copy(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void move(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void notify(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void share(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void open(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void openLocalFile(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void deleteLocalFile(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void localFileIsExist(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);

    // Part two: account, device, settings and miscellany (KVWebJSInterfaceAccount.cpp).
    void acquireCloudAccountInfo(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void switchAccount(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void deleteAccount(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void deleteResult(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void changeAvatar(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void switchDevice(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void tokenExpired(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void showSettingView(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void jumpToDeviceList(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void getValueByKey(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void saveKeyAndValue(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void weatherHasNewApp(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void getsettinginfo(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void setdefaultdownloadpath(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void getdownloadpath(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void serverPort(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    static void chooseDownloadFolder(const std::shared_ptr<Services> &services, const KVJSDataFunctionPtr &callback);
    static void applyDownloadFolder(const QString &path, const KVJSDataFunctionPtr &callback);

    // Part three: the task list on the local transfer service (KVWebJSInterfaceTasks.cpp).
    void get_count_by_type(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void get_list(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void stop(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void start(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void clear(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void del(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback);
    void sendTaskRequest(const QString &operation, const QVariantMap &body, const KVJSDataFunctionPtr &callback);

    std::shared_ptr<Services> m_services;
};
