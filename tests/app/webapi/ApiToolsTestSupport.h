#pragma once

#include "app/webapi/DialogProvider.h"
#include "app/webapi/KVApiTools.h"
#include "platform/core/MainQueue.h"
#include "tests/support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kv::test {

// Answers open panels in the user's place: OK with the scripted paths, or cancel. Records
// what each panel offered and the window it was attached to.
class ScriptedDialogProvider : public kv::DialogProvider
{
public:
    struct Call
    {
        kv::OpenPanelOptions options;
        QPointer<QWidget> window;
        bool onMainThread = false;
    };

    void answerOk(const QStringList &paths)
    {
        m_ok = true;
        m_paths = paths;
    }
    void answerCancel()
    {
        m_ok = false;
        m_paths.clear();
    }
    QList<Call> calls() const { return m_calls; }

    void runOpenPanel(const kv::OpenPanelOptions &options, QWidget *window, Done done) override
    {
        m_calls.append({options, window, kv::MainQueue::isMainThread()});
        const bool ok = m_ok;
        const QStringList paths = m_paths;
        // The user answers later, as a real panel's does.
        kv::MainQueue::post([done = std::move(done), ok, paths] { done(ok, ok ? paths : QStringList()); });
    }

private:
    bool m_ok = false;
    QStringList m_paths;
    QList<Call> m_calls;
};

// What one facade reply said.
struct FacadeReply
{
    int calls = 0;
    bool onMainThread = true;
    std::optional<kv::Error> error;
    QByteArray data;

    QString message() const
    {
        return error ? error->userInfo.value(KVApiReply::kErrorMessageKey).toString() : QString();
    }
    qint64 code() const { return error ? error->code : 0; }
    QJsonObject json() const { return QJsonDocument::fromJson(data).object(); }
};

// Starts one operation, waits for its reply and checks that it came exactly once.
inline FacadeReply runFacade(const std::function<void(KVApiTools::ComplateBlock)> &start, int timeoutMs = 15000)
{
    auto reply = std::make_shared<FacadeReply>();
    start([reply](const std::optional<kv::Error> &error, const QByteArray &data) {
        ++reply->calls;
        reply->onMainThread = reply->onMainThread && kv::MainQueue::isMainThread();
        reply->error = error;
        reply->data = data;
    });
    EXPECT_TRUE(waitUntil([&] { return reply->calls > 0; }, timeoutMs));
    drainEvents();
    EXPECT_EQ(reply->calls, 1);
    if (reply->error) {
        EXPECT_EQ(reply->error->domain, KVApiReply::kErrorDomain);
        EXPECT_TRUE(reply->data.isNull());
    }
    return *reply;
}

} // namespace kv::test
