// kvclient quits in order on every road a user or the desktop takes to end it: SIGINT, SIGTERM
// and SIGHUP sent to it, the tray's Quit chosen through the X server, the desktop session's
// end as its session manager says it, its X server ending under it (stopped or crashed), and
// Ctrl+C in the terminal of scripts/launch (its whole process group signalled, as a terminal
// does, with the client on the X server xvfb-run started). Each road is walked once, or
// KV_QUIT_WALKS times, after the box page has downloaded a file through the transfer service: the client
// ends with 0, its log names the road, the transfer service was stopped and told to let go of
// the box before it closed, and its journal holds the download, whole.

#include "tests/app/client/ClientSession.h"
#include "sim/transfer/SimTransferJournal.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/PrivateXServer.h"
#include "tests/support/gui/StandInSessionManager.h"
#include "tests/support/gui/XDesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

#include <unistd.h>

namespace {

using kv::test::ClientSession;

// How many times each road is walked: once in the suite, where each walk costs a client's
// start, a download and a quit; KV_QUIT_WALKS=<n> walks each n times.
int walks()
{
    bool number = false;
    const int asked = qEnvironmentVariableIntValue("KV_QUIT_WALKS", &number);
    return number && asked > 0 ? asked : 1;
}

// Every process on the machine: its parent and its session.
struct Process
{
    qint64 id = 0;
    qint64 parent = 0;
    qint64 session = 0;
};

QList<Process> processes()
{
    QList<Process> all;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp session …": the name may hold spaces, so read after its last ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 3)
            all.append({id, fields[1].toLongLong(), fields[3].toLongLong()});
    }
    return all;
}

bool anyProcessInSession(qint64 session)
{
    const QList<Process> all = processes();
    return std::any_of(all.begin(), all.end(), [session](const Process &process) { return process.session == session; });
}

class ClientQuitRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
    }

    // What a walk of one road does besides the common part.
    struct Road
    {
        // The log's words for the road: "kvclient: quitting: <why>".
        QString why;
        // Sets the session up before the client starts (its screen, its environment).
        std::function<void(ClientSession &)> prepare;
        // Once the client runs: anything the road needs (a tray icon docked, the session
        // manager's client registered); false fails the walk.
        std::function<bool(ClientSession &)> ready = [](ClientSession &) { return true; };
        // What is started (the client itself when empty), with its arguments.
        QString startProgram;
        QStringList startArguments;
        // Takes the road: false when it could not be taken.
        std::function<bool(ClientSession &)> quit;
        // Checks once the client has ended.
        std::function<void(ClientSession &)> after = [](ClientSession &) {};
    };

    // A client started in a home of its own, the box opened and a file downloaded through the
    // page, the road taken, and the end checked.
    void walk(const Road &road, int walk)
    {
        SCOPED_TRACE(testing::Message() << "walk " << walk + 1);
        ClientSession session;
        QString why;
        ASSERT_TRUE(session.prepare(&why)) << why.toStdString();
        road.prepare(session);
        ASSERT_TRUE(session.start(road.startProgram, road.startArguments))
            << session.output().toStdString() << session.process().readAllStandardError().toStdString();
        ASSERT_TRUE(road.ready(session)) << session.output().toStdString();
        const QString storage = session.boxStorage();
        ASSERT_FALSE(storage.isEmpty()) << session.output().toStdString();
        const QString name = QStringLiteral("quit-note-%1.txt").arg(walk);
        const QByteArray note = "a note to take home before the quit\n";
        ASSERT_TRUE(QDir(storage).mkpath(QStringLiteral("Documents")));
        {
            QFile file(storage + QStringLiteral("/Documents/") + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(note);
        }
        ASSERT_NO_FATAL_FAILURE(session.openTheBox());
        ASSERT_NO_FATAL_FAILURE(session.downloadThroughThePage(QStringLiteral("/Documents/") + name, note));

        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(road.quit(session)) << "the road could not be taken";
        // A hang guard: a quit in order takes about a second, its service's own limit 10 s. The
        // event loop runs meanwhile: a road may have more to say (the session manager).
        if (!kv::test::waitUntil([&] { return session.process().state() == QProcess::NotRunning; }, 60000)) {
            ADD_FAILURE() << "the client did not quit\n" << session.log().right(3000).toStdString();
            return;
        }
        session.output() += session.process().readAllStandardOutput();
        ASSERT_NO_FATAL_FAILURE(session.expectOrderlyQuit(clock.elapsed()));
        const QByteArray logged = session.log();
        EXPECT_TRUE(logged.contains(QByteArray(QByteArray("kvclient: quitting: ") + road.why.toUtf8()))) << logged.right(3000).toStdString();
        expectJournalHolds(session, QStringLiteral("/Documents/") + name);
        road.after(session);
    }

    // The journal the transfer service left is whole and holds the download as done.
    static void expectJournalHolds(const ClientSession &session, const QString &boxPath)
    {
        QFile file(session.journalFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const kv::sim::SimTransferJournal::Reading reading =
            kv::sim::SimTransferJournal::read(file.readAll(), kv::sim::SimTransferJournal::kMaxBytes);
        EXPECT_TRUE(reading.damage.isEmpty()) << reading.damage.toStdString();
        EXPECT_FALSE(reading.torn);
        bool done = false;
        for (const QJsonObject &entry : reading.entries)
            done = done
                || (entry[QStringLiteral("src")].toString() == boxPath
                    && entry[QStringLiteral("state")].toString() == QLatin1String("done"));
        EXPECT_TRUE(done) << "the journal holds no finished download of " << boxPath.toStdString();
    }

    static bool sendSignal(ClientSession &session, int number)
    {
        return ::kill(pid_t(session.process().processId()), number) == 0;
    }
};

TEST_F(ClientQuitRoad, SignalsToTheClientQuitItInOrder)
{
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    const struct
    {
        int number;
        const char *name;
    } stops[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto &sent : stops) {
        SCOPED_TRACE(sent.name);
        Road road;
        road.why = QStringLiteral("it was told to stop (%1)").arg(QLatin1String(sent.name));
        road.prepare = [&](ClientSession &session) {
            session.setScreen(ClientSession::Screen::Display);
            session.setDisplayName(server.display());
        };
        road.quit = [&](ClientSession &session) { return sendSignal(session, sent.number); };
        for (int i = 0; i < walks(); ++i)
            walk(road, i);
    }
}

// The tray's menu opens at a right click on its icon, as the desktop shows it, and Quit is its
// last entry: chosen with the keys a user may press there.
TEST_F(ClientQuitRoad, TheTraysQuitQuitsInOrder)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this case needs an X server";
    const QPoint iconAt(1240, 4);
    Road road;
    road.why = QStringLiteral("Quit was chosen in the tray");
    std::unique_ptr<kv::test::StandInSystemTray> tray;
    road.prepare = [&](ClientSession &session) {
        tray = std::make_unique<kv::test::StandInSystemTray>();
        session.setScreen(ClientSession::Screen::TestDisplay);
    };
    road.ready = [&](ClientSession &) { return tray->isOwned() && tray->showNextIcon(iconAt, 30000); };
    road.quit = [&](ClientSession &) {
        const QPoint click = iconAt + QPoint(11, 11);
        kv::test::XPointer pointer;
        if (!pointer.isOpen())
            return false;
        pointer.click(click, 3);
        if (!kv::test::waitUntil([] { return !kv::test::shownPopup().isEmpty(); }, 30000))
            return false;
        return kv::test::typeKey("Up") && kv::test::typeKey("Return");
    };
    road.after = [&](ClientSession &) { tray.reset(); };
    for (int i = 0; i < walks(); ++i)
        walk(road, i);
}

// The session manager asks for a save for the shutdown, then says the session ends: the
// client quits as Quit does, and ends with 0.
TEST_F(ClientQuitRoad, TheDesktopSessionsEndQuitsInOrder)
{
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    std::unique_ptr<kv::test::StandInSessionManager> manager;
    Road road;
    road.why = QStringLiteral("the desktop session ended");
    road.prepare = [&](ClientSession &session) {
        manager = std::make_unique<kv::test::StandInSessionManager>();
        session.setScreen(ClientSession::Screen::Display);
        session.setDisplayName(server.display());
        session.extraEnvironment().insert(QStringLiteral("SESSION_MANAGER"), manager->address());
    };
    road.ready = [&](ClientSession &) {
        return manager->isListening() && kv::test::waitUntil([&] { return manager->clients() == 1; }, 30000);
    };
    road.quit = [&](ClientSession &) {
        manager->endSession();
        return true;
    };
    road.after = [&](ClientSession &) {
        EXPECT_EQ(manager->toldToDie(), 1);
        manager.reset();
    };
    for (int i = 0; i < walks(); ++i)
        walk(road, i);
}

// Its X server stops or crashes under the client: the client cannot show anything any more,
// and quits in order on its own, with 0, saying so on the console and in the log.
TEST_F(ClientQuitRoad, ItsXServerGoingAwayQuitsItInOrder)
{
    std::unique_ptr<kv::test::PrivateXServer> server;
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "the X server crashed" : "the X server stopped");
        Road road;
        road.why = QStringLiteral("its X display went away");
        road.prepare = [&](ClientSession &session) {
            server = std::make_unique<kv::test::PrivateXServer>();
            session.setScreen(ClientSession::Screen::Display);
            session.setDisplayName(server->display());
        };
        road.ready = [&](ClientSession &) { return server->isRunning(); };
        road.quit = [&](ClientSession &) {
            server->end(crash);
            return true;
        };
        road.after = [&](ClientSession &session) {
            EXPECT_TRUE(session.output().contains("kvclient: the X display went away; quitting"))
                << session.output().toStdString();
            const QByteArray errors = session.process().readAllStandardError();
            EXPECT_FALSE(errors.contains("XIO")) << errors.toStdString();
        };
        for (int i = 0; i < walks(); ++i)
            walk(road, i);
    }
}

// As a user starts it without a display: scripts/launch runs the client on an X server of its
// own, and Ctrl+C in the terminal signals the launcher's whole process group. The client has
// the signal through the launcher, quits in order while its X server still runs, and the
// server ends after it.
TEST_F(ClientQuitRoad, CtrlCInTheTerminalOfTheLaunchScriptQuitsInOrder)
{
    Road road;
    road.why = QStringLiteral("it was told to stop (SIGINT)");
    road.startProgram = QStringLiteral(KV_LAUNCH_SCRIPT);
    road.startArguments = {QStringLiteral(KV_CLIENT_BINARY)};
    qint64 serverSession = 0;
    road.prepare = [&](ClientSession &session) {
        session.setScreen(ClientSession::Screen::Unchosen);
        session.setOwnProcessGroup(true);
    };
    road.ready = [&](ClientSession &session) {
        // xvfb-run, the launcher's child, runs with its X server and the client in a session
        // of its own.
        serverSession = 0;
        for (const Process &process : processes()) {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(process.id));
            if (process.parent == session.process().processId() && commandLine.open(QIODevice::ReadOnly)
                && commandLine.readAll().contains("xvfb-run"))
                serverSession = process.session;
        }
        return serverSession != 0;
    };
    road.quit = [&](ClientSession &session) { return ::kill(-pid_t(session.process().processId()), SIGINT) == 0; };
    road.after = [&](ClientSession &session) {
        EXPECT_FALSE(session.log().contains("its X display went away")) << "the X server ended under the client";
        EXPECT_TRUE(kv::test::waitUntil([&] { return !anyProcessInSession(serverSession); }, 30000))
            << "the X server outlived the launcher";
    };
    for (int i = 0; i < walks(); ++i)
        walk(road, i);
}

} // namespace
