/*
 * Runs page operations against scripted services, with no application behind them. DirectPage
 * looks an operation up by its selector, runs its handler on JSON text and decodes the reply from
 * the first script its recording host receives. RecordingWebServices stands in for what the
 * operations call: it notes the call in one ordered list and, where a completion is due later,
 * parks it in a single slot until answerHeld() runs it. Outcomes that go through the slot are read
 * at that moment, so a test can make the call first and script its result afterwards.
 */
#pragma once

#include "app/webapi/KVWebJSInterface.h"
#include "tests/app/bridge/BridgeTestSupport.h"

#include <QRegularExpression>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <functional>

namespace kv::test {

// The page operations' services as a recorder: every call is written down as one line, a
// completion is held until the test lets it answer with the scripted outcome, and the
// application's state (accounts, box, port) is what the test sets.
class RecordingWebServices : public KVWebJSInterface::Services
{
public:
    using ComplateBlock = KVWebJSInterface::ComplateBlock;
    using MessageBlock = KVWebJSInterface::MessageBlock;

    QStringList calls;
    // The held completion; answers with the outcome scripted below at the time it runs.
    std::function<void()> held;

    // Handed to a held ComplateBlock together with data. Setting an error does not blank data, so
    // a test that wants a bare failure has to clear it as well.
    std::optional<kv::Error> error;
    QByteArray data = QByteArrayLiteral("{\"error_code\":0}");
    bool flag = true;
    QString message;           // openLocalFile's text; null: success
    KVResponseInfoPtr response; // the device request's and the send layer's record
    bool pluginSupported = true;
    std::optional<bool> panelOk;  // the folder panel: OK, cancelled, or held
    QStringList panelPaths;
    QList<KVCloudAccountModelPtr> accounts;
    KVDeviceInfoPtr device;
    std::shared_ptr<KVDeviceAccountModel> account;
    QString port;
    // Task requests go on to the real send layer after being written down.
    bool forwardRequests = false;

    // Puts each field back to its declared default. A completion still held is dropped without
    // being run, so its caller gets no answer.
    void reset()
    {
        calls.clear();
        held = nullptr;
        error.reset();
        data = QByteArrayLiteral("{\"error_code\":0}");
        flag = true;
        message = QString();
        response = nullptr;
        pluginSupported = true;
        panelOk.reset();
        panelPaths.clear();
        accounts.clear();
        device = nullptr;
        account = nullptr;
        port.clear();
        forwardRequests = false;
    }

    void answerHeld()
    {
        // The slot is emptied before the completion runs: a completion that starts another service
        // call can then park a new one, which stays for the next answerHeld(). With nothing held
        // this does nothing.
        if (auto run = std::exchange(held, nullptr))
            run();
    }

    // Any value as compact JSON, bare values too.
    static QString json(const QVariant &value)
    {
        // A QJsonDocument holds an array or object at the top, so the value is wrapped in a
        // one-element array and the outer brackets are cut off again: the text a becomes ["a"] and
        // then "a", and an invalid value becomes null.
        const QByteArray list = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(list.mid(1, list.size() - 2));
    }
    static QString describeFiles(const QList<KVFileInfoPtr> &files)
    {
        // A folder /d/x named x (file type 6) reads /d/x(x)dir and a file /d/y named y reads
        // /d/y(y). Both together are joined by a comma, and an empty list gives an empty text.
        QStringList parts;
        for (const KVFileInfoPtr &file : files)
            parts.append(file->path + u'(' + file->name + u')' + (file->fileType == 6 ? QStringLiteral("dir") : QString()));
        return parts.join(u',');
    }

    void hold(const QString &call, ComplateBlock block)
    {
        // There is one slot for all operations, so a second held call replaces the first one's
        // completion while both lines stay in calls. An empty block is accepted, and answering it
        // does nothing.
        calls.append(call);
        held = [this, block = std::move(block)] {
            if (block)
                block(error, data);
        };
    }

    void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, ComplateBlock block) override
    {
        hold(QStringLiteral("download ") + describeFiles(files), std::move(block));
    }
    void browseFileWithFilePaths(const QVariantList &filePaths, qint64 showIndex, bool isPluginFile) override
    {
        // With no completion to park, the slot is left alone: whatever an earlier call held can
        // still be answered afterwards.
        calls.append(QStringLiteral("browse %1 %2 %3").arg(json(filePaths)).arg(showIndex).arg(int(isPluginFile)));
    }
    void uploadFileToDesPath(const QString &desPath, qint64 type, ComplateBlock block) override
    {
        hold(QStringLiteral("upload %1 %2").arg(desPath).arg(type), std::move(block));
    }
    void copyFiles(const QVariant &files, const QString &desPath, bool secret, const QString &root,
                   ComplateBlock block) override
    {
        hold(QStringLiteral("copy %1 %2 %3 %4").arg(json(files), desPath).arg(int(secret)).arg(root), std::move(block));
    }
    void moveFiles(const QVariant &files, const QString &desPath, bool secret, const QString &root,
                   ComplateBlock block) override
    {
        hold(QStringLiteral("move %1 %2 %3 %4").arg(json(files), desPath).arg(int(secret)).arg(root), std::move(block));
    }
    void sysWebCurrentShowPath(const QString &path) override { calls.append(QStringLiteral("showPath ") + path); }
    void openUrlUseSafari(const QString &url, std::function<void(bool)> block) override
    {
        calls.append(QStringLiteral("openUrl ") + url);
        held = [this, block = std::move(block)] { block(flag); };
    }
    bool openPluginWithType(qint64 type, const QString &src) override
    {
        // Answered through the return value and not through the slot, so pluginSupported has to be
        // set before the operation runs.
        calls.append(QStringLiteral("plugin %1 %2").arg(type).arg(src));
        return pluginSupported;
    }
    void openLocalFileFolder(const QString &path, MessageBlock block) override
    {
        calls.append(QStringLiteral("openLocal ") + path);
        held = [this, block = std::move(block)] { block(message); };
    }
    void deleteLocalFiles(const QVariant &files, ComplateBlock block) override
    {
        hold(QStringLiteral("deleteLocal ") + json(files), std::move(block));
    }
    void localFileIsExistWithPath(const QString &path, ComplateBlock block) override
    {
        hold(QStringLiteral("exists ") + path, std::move(block));
    }
    void revealLocalFile(const QString &path) override { calls.append(QStringLiteral("reveal ") + path); }

    void switchAccount() override { calls.append(QStringLiteral("switchAccount")); }
    void showDeleteAccountWindow() override { calls.append(QStringLiteral("showDeleteAccountWindow")); }
    void closeDeleteAccountWindow() override { calls.append(QStringLiteral("closeDeleteAccountWindow")); }
    void changeAccountHeaderWithComplateBlock(ComplateBlock block) override
    {
        hold(QStringLiteral("changeAccountHeader"), std::move(block));
    }
    void changeDeviceWithDeviceInfo(const QVariant &info, ComplateBlock block) override
    {
        hold(QStringLiteral("changeDevice ") + json(info), std::move(block));
    }
    void reloadCurrentAccountAndCollectDeviceWithComplateBlock(ComplateBlock block) override
    {
        hold(QStringLiteral("reloadAccount"), std::move(block));
    }
    void showMainWindowSettingViewWithComplateBlock(ComplateBlock block) override
    {
        hold(QStringLiteral("showSettingView"), std::move(block));
    }
    void jumpToDeviceListWithComplateBlock(ComplateBlock block) override
    {
        hold(QStringLiteral("jumpToDeviceList"), std::move(block));
    }
    void getUserDefaultWithKey(const QString &key, ComplateBlock block) override
    {
        hold(QStringLiteral("getValue ") + key, std::move(block));
    }
    void updateUserDefaultWithKey(const QString &key, const QVariant &value, ComplateBlock block) override
    {
        // The value is put in a list first, so it shows in brackets: saving 5 under k is noted as
        // saveValue k [5]. Both texts go in through one arg() call, which keeps a %2 inside the
        // key from being taken for the second marker.
        hold(QStringLiteral("saveValue %1 %2").arg(key, json(QVariantList{value})), std::move(block));
    }
    void weatherHasNewAppWithComplateBlock(ComplateBlock block) override
    {
        hold(QStringLiteral("updateCheck"), std::move(block));
    }

    void dmDeleteDiskFiles(const QList<KVFileInfoPtr> &files) override
    {
        calls.append(QStringLiteral("deleteDisk ") + describeFiles(files));
    }
    void adminGetDeviceInfoComplation(KVResponseBlock block) override
    {
        calls.append(QStringLiteral("deviceInfo"));
        held = [this, block = std::move(block)] { block(response); };
    }
    // These four getters add no line to calls, so an expected call list does not depend on how
    // often an operation reads the state.
    KVDeviceInfoPtr currentConnectDevice() override { return device; }
    std::shared_ptr<KVDeviceAccountModel> currentDeviceAccountInfo() override { return account; }
    QList<KVCloudAccountModelPtr> acquireCloudAccountList() override { return accounts; }
    QString transferServicePort() override { return port; }
    void requestURL(const QUrl &url, const QVariantMap &params, KVResponseBlock block) override
    {
        calls.append(QStringLiteral("request %1 %2").arg(url.toString(), json(params)));
        // The line is written first, then the base class takes the block over. The slot is not
        // touched, so answerHeld() has no part in a forwarded request's reply.
        if (forwardRequests) {
            Services::requestURL(url, params, std::move(block));
            return;
        }
        held = [this, block = std::move(block)] { block(response); };
    }
    void openWebAddress(const QUrl &url) override { calls.append(QStringLiteral("browser ") + url.toString()); }
    void dataStatistics(const QString &text) override { calls.append(QStringLiteral("statistics ") + text); }
    void runOpenPanel(const kv::OpenPanelOptions &options, kv::DialogProvider::Done done) override
    {
        calls.append(QStringLiteral("panel files=%1 folders=%2 multiple=%3 create=%4")
                         .arg(int(options.canChooseFiles))
                         .arg(int(options.canChooseDirectories))
                         .arg(int(options.allowsMultipleSelection))
                         .arg(int(options.canCreateDirectories)));
        // With panelOk set, done runs inside this call, and a cancelled panel passes an empty list
        // even if panelPaths is filled. With it unset, done waits in the slot and answers OK with
        // the paths set by then; a cancel can't be delivered late.
        if (panelOk)
            done(*panelOk, *panelOk ? panelPaths : QStringList());
        else
            held = [this, done = std::move(done)] { done(true, panelPaths); };
    }
};

// The texts a reply script hands the page's callback, decoded.
inline QStringList replyTexts(const QString &script)
{
    // Picks up quoted arguments that follow a comma and a space, so a quoted first argument is
    // passed over: cb("x", "a%20b") gives the single text "a b". Decoding comes after the match,
    // which lets a quote sent as %22 be part of a text without ending it early.
    QStringList texts;
    static const QRegularExpression quoted(QStringLiteral(R"re(, "([^"]*)")re"));
    for (const QRegularExpressionMatch &match : quoted.globalMatch(script))
        texts.append(QUrl::fromPercentEncoding(match.captured(1).toUtf8()));
    return texts;
}

// Calls an operation of a fresh page object as the bridge does, answering into a recording
// view of the box's page; the decoded reply once it came (empty when none came in time).
class DirectPage
{
public:
    DirectPage()
        : site(QStringLiteral("http://127.0.0.1:9"))
    {
    }

    QStringList call(KVWebJSInterface &object, const QString &selector, const QString &json, int waitMs = 10000)
    {
        // This blocks until a script arrives, so it suits operations that answer by themselves.
        // For one whose completion sits in RecordingWebServices, use start(), then answerHeld(),
        // then reply(); otherwise the whole waitMs passes and the result is empty.
        start(object, selector, json);
        kv::test::waitUntil([&] { return !host->scripts.isEmpty(); }, waitMs);
        return reply();
    }
    // Calls the operation (with the callback when it takes two arguments) and returns at once.
    void start(KVWebJSInterface &object, const QString &selector, const QString &json)
    {
        // Earlier scripts go first because reply() reads the first one in the list. An unknown
        // selector then leaves the list empty, and call() sees it as a reply that did not come in
        // time.
        host->scripts.clear();
        const KVJSOperation *operation = object.operation(selector);
        if (!operation)
            return;
        KVJSArguments arguments{KVJSArgument::text(json)};
        if (operation->parameterCount == 2)
            arguments.append(KVJSArgument::function(std::make_shared<KVJSDataFunction>(QStringLiteral("cb"), host)));
        // The handler has to hold an Action; for another alternative std::get throws
        // std::bad_variant_access.
        std::get<KVJSOperation::Action>(operation->handler)(arguments);
    }
    // The first reply's texts; empty when none came.
    QStringList reply() const { return host->scripts.isEmpty() ? QStringList() : replyTexts(host->scripts.constFirst()); }

    kv::test::BoxSite site;
    // Shared because the callback made in start() is given the host too. One host serves all calls
    // of this object, so a late script from an earlier operation would land among those of the
    // next.
    std::shared_ptr<kv::test::RecordingScriptHost> host =
        std::make_shared<kv::test::RecordingScriptHost>(QUrl(QStringLiteral("http://127.0.0.1:9/pcweb/web/myspace")));
};

} // namespace kv::test
