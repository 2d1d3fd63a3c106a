#include "tests/sim/SimTransferTrialService.h"

#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferJournal.h"
#include "sim/transfer/SimTransferModule.h"
#include "sim/transfer/SimTransferParts.h"
#include "tests/sim/SimTransferTrialFiles.h"
#include "tests/sim/SimTransferTrialStreams.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kv::test::trial {

namespace trial_service {

// The process is told to serve by this variable, which holds its setup.
constexpr const char *kServeVariable = "KV_TRIAL_SERVICE";
// What starts each line of control's answer on its standard output, among the test's own lines.
constexpr const char *kAnswer = "kv-trial-service: ";
// A hang guard only: each answer comes long before.
constexpr int kGuardMs = 120000;
// Set (to anything) in the process's environment: its home's disk cannot move without replacing.
constexpr const char *kReplacingMovesVariable = "KV_TRIAL_REPLACING_MOVES";

// A landing held as it has taken its name, while the trial does something to its folder: armed by
// "hold", reached on the landing's thread, let go by "go".
struct LandingHold
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool reached = false;
    bool go = false;

    void arm()
    {
        const std::lock_guard lock(mutex);
        armed = true;
        reached = false;
        go = false;
    }
    bool waitReached(int ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return reached; });
    }
    void release()
    {
        {
            const std::lock_guard lock(mutex);
            armed = false;
            go = true;
        }
        changed.notify_all();
    }
    // On the landing's thread: the first landing to take its name once armed waits for "go" (a
    // hang guard only: the trial lets it go within its step).
    void reach()
    {
        std::unique_lock lock(mutex);
        if (!armed || reached)
            return;
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(kGuardMs), [this] { return go; });
    }
};

QString notesOf(const QString &data)
{
    return QDir::cleanPath(data) + QStringLiteral(".notes");
}

void answer(const QByteArray &text)
{
    std::cout << kAnswer << text.constData() << std::endl;
}

// Whether this process holds the capability to override files' permissions (read from its own
// status: its effective set).
bool holdsOverride()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
            return (effective & ((1ULL << CAP_DAC_OVERRIDE) | (1ULL << CAP_DAC_READ_SEARCH))) != 0;
        }
    }
    return ::geteuid() == 0;
}

} // namespace trial_service

using namespace trial_service;

TrialService::TrialService(const Setup &setup)
    : m_process(std::make_unique<QProcess>())
    , m_log(setup.log)
    , m_notes(notesOf(setup.data))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // One run of the one test that serves, and no report file of its own over the caller's.
    for (const char *name : {"GTEST_OUTPUT", "GTEST_REPEAT", "GTEST_SHUFFLE", "GTEST_FILTER", "GTEST_TOTAL_SHARDS",
                             "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_BREAK_ON_FAILURE"})
        environment.remove(QLatin1String(name));
    const QJsonObject config{{QStringLiteral("box"), setup.box},
                             {QStringLiteral("data"), setup.data},
                             {QStringLiteral("stall_bytes"), setup.stallBytes},
                             {QStringLiteral("stall_ms"), setup.stallMs},
                             {QStringLiteral("patience_ms"), setup.patienceMs}};
    // Its log goes to its standard error, which is no terminal here, not to the system's log.
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    environment.insert(QLatin1String(kServeVariable), QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact)));
    // The world's switch, not the caller's environment: a second home's service moves as its
    // own world says.
    environment.remove(QLatin1String(kReplacingMovesVariable));
    if (setup.replacingMoves)
        environment.insert(QLatin1String(kReplacingMovesVariable), QStringLiteral("1"));
    m_process->setProcessEnvironment(environment);
    m_process->setStandardErrorFile(setup.log, QIODevice::Append);
    // Between the fork and the program: taken from the bounding set, the capabilities are not
    // given back by the program's start as the superuser's. Elsewhere (no such capability, or no
    // right to drop it) nothing changes, and the service says what it holds as it starts.
    m_process->setChildProcessModifier([] {
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    });
    m_process->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=SimTransferTrialService.ServesTheTrialFromAProcessOfItsOwn")});
    if (!m_process->waitForStarted(kGuardMs)) {
        m_problem = QStringLiteral("the service's process did not start: ") + m_process->errorString();
        return;
    }
    const QByteArray said = command({});
    if (!said.startsWith("port ")) {
        m_problem = QStringLiteral("the service did not start: ") + QString::fromUtf8(said);
        kill();
        return;
    }
    // "port <n> overrides <0|1> home <folder>": the test home the process made, which a kill
    // leaves behind.
    const QList<QByteArray> words = said.split(' ');
    m_port = static_cast<quint16>(words.value(1).toUInt());
    m_overrides = words.value(3) != "0";
    m_home = QString::fromUtf8(said.mid(said.indexOf(" home ") + 6));
}

TrialService::~TrialService()
{
    if (m_process->state() != QProcess::NotRunning)
        kill();
}

QByteArray TrialService::command(const QByteArray &line)
{
    if (m_process->state() != QProcess::Running)
        return {};
    if (!line.isEmpty()) {
        m_process->write(line + '\n');
        m_process->waitForBytesWritten(kGuardMs);
    }
    ++m_exchanges;
    const QDeadlineTimer guard(kGuardMs);
    for (;;) {
        while (m_process->canReadLine()) {
            const QByteArray read = m_process->readLine();
            m_answered += read.size();
            const QByteArray got = read.trimmed();
            if (got.startsWith(kAnswer))
                return got.mid(qsizetype(qstrlen(kAnswer)));
        }
        if (guard.hasExpired() || m_process->state() != QProcess::Running)
            return {};
        m_process->waitForReadyRead(1000);
    }
}

QJsonObject TrialService::call(const QByteArray &opt, const QJsonObject &body) const
{
    // As kv::test::taskCall, counting what came back.
    const kv::test::RawHttpAnswer answer =
        kv::test::rawHttp(m_port, "POST", "/middleware/transfer/v1/task?opt=" + opt, "127.0.0.1:" + QByteArray::number(m_port),
                          QJsonDocument(body).toJson(QJsonDocument::Compact));
    ++m_exchanges;
    m_answered += answer.received;
    return QJsonDocument::fromJson(answer.body).object();
}

TrialService::Written TrialService::written() const
{
    Written written;
    written.answered = m_answered;
    written.exchanges = m_exchanges;
    written.log = QFileInfo(m_log).size();
    written.notes = QFileInfo(m_notes).size();
    QFile io(QStringLiteral("/proc/%1/io").arg(m_process->processId()));
    if (m_process->state() == QProcess::Running && io.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : io.readAll().split('\n')) {
            if (line.startsWith("wchar:"))
                written.all = line.mid(6).trimmed().toLongLong();
        }
    }
    return written;
}

QJsonArray TrialService::rows() const
{
    return call("get_list").value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
}

bool TrialService::flushJournal()
{
    return command("flush") == "ok";
}

void TrialService::setSlowUs(int microseconds)
{
    command("slow " + QByteArray::number(microseconds));
}

void TrialService::armMidRead(const QByteArray &path, qint64 at, qint64 size, quint32 seed)
{
    command("midread " + path.toHex() + ' ' + QByteArray::number(at) + ' ' + QByteArray::number(size) + ' '
            + QByteArray::number(seed));
}

bool TrialService::disarm()
{
    return command("disarm") == "fired";
}

void TrialService::holdLanding()
{
    command("hold");
}

bool TrialService::landingHeld(int ms)
{
    return command("held " + QByteArray::number(ms)) == "held";
}

void TrialService::letLandingGo()
{
    command("go");
}

bool TrialService::quit()
{
    const bool closed = command("quit") == "closed";
    const bool ended = m_process->waitForFinished(kGuardMs);
    if (!ended)
        kill();
    m_port = 0;
    removeHome();
    return closed && ended && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

void TrialService::kill()
{
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
        m_process->waitForFinished(kGuardMs);
    }
    m_port = 0;
    removeHome();
}

void TrialService::removeHome()
{
    if (!m_home.isEmpty() && m_process->state() == QProcess::NotRunning)
        QDir(m_home).removeRecursively();
    m_home.clear();
}

TrialService::JournalNotes TrialService::journalNotes(const QString &data)
{
    JournalNotes notes;
    QFile file(notesOf(data));
    if (!file.open(QIODevice::ReadOnly))
        return notes;
    notes.read = true;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2 && words.at(0) == "w") {
            notes.held = std::max(notes.held, words.at(1).toULongLong());
        } else if (words.size() == 3 && words.at(0) == "n") {
            const QString what = QString::fromUtf8(QByteArray::fromHex(words.at(2)));
            const quint64 change = words.at(1).toULongLong();
            const auto was = notes.noted.constFind(what);
            if (was == notes.noted.cend() || *was > change)
                notes.noted.insert(what, change);
        }
    }
    return notes;
}

bool TrialService::toServe()
{
    return qEnvironmentVariableIsSet(kServeVariable);
}

void TrialService::serve()
{
    const QJsonObject config = QJsonDocument::fromJson(qgetenv(kServeVariable)).object();
    const QString box = config.value(QStringLiteral("box")).toString();
    auto state = std::make_shared<kv::sim::SimBoxState>();
    state->files().setStorageRoot(box);
    auto module = std::make_unique<kv::sim::SimTransferModule>(state);
    module->setBoxFolder(box);
    // A run that moves nothing for a few seconds gives its place up and fails, so a road that
    // hangs shows as a row's failure, not as a trial that never ends.
    module->setStallLimit({config.value(QStringLiteral("stall_bytes")).toInt(512),
                           config.value(QStringLiteral("stall_ms")).toInt(5000)});
    kv::sim::SimBoxRoad::setPatienceMsForTests(config.value(QStringLiteral("patience_ms")).toInt(0));
    TrialStreams::install();
    // A home whose disk cannot move without replacing: every landing takes the road it takes there.
    if (qEnvironmentVariableIsSet(kReplacingMovesVariable))
        kv::sim::SimTransferParts::setNoReplaceMoveMissing(true);
    auto hold = std::make_shared<LandingHold>();
    kv::sim::SimTransferParts::setLandingStepProbe([hold](const QString &, kv::sim::SimTransferParts::LandingStep step) {
        if (step == kv::sim::SimTransferParts::LandingStep::NameTaken)
            hold->reach();
    });
    // Each line appended whole as it happens: what the kill leaves of it is what happened.
    const int notes = ::open(QFile::encodeName(notesOf(config.value(QStringLiteral("data")).toString())).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const auto note = [notes](const QByteArray &line) {
        if (notes >= 0 && ::write(notes, line.constData(), size_t(line.size())) != line.size())
            std::perror("kv-trial-service: a note of the journal");
    };
    kv::sim::SimTransferModule *noting = module.get();
    kv::sim::SimTransferJournal::setNoteProbe([note, noting](const QString &what) {
        note("n " + QByteArray::number(noting->journalMarked()) + ' ' + what.toUtf8().toHex() + '\n');
    });
    kv::sim::SimTransferJournal::setWrittenProbe([note](quint64 change) { note("w " + QByteArray::number(change) + '\n'); });
    const quint16 port = module->holdServerPort();
    if (port == 0 || module->initHttpServer(port, config.value(QStringLiteral("data")).toString()) != 0) {
        answer("no port: " + module->startFailure().toUtf8());
        return;
    }
    answer("port " + QByteArray::number(port) + " overrides " + QByteArray(holdsOverride() ? "1" : "0") + " home "
           + kv::test::TestEnvironment::home().toUtf8());
    std::string line;
    while (std::getline(std::cin, line)) {
        const QList<QByteArray> words = QByteArray::fromStdString(line).trimmed().split(' ');
        const QByteArray &verb = words.first();
        if (verb == "flush") {
            module->flushJournal(false);
            answer("ok");
        } else if (verb == "slow" && words.size() == 2) {
            TrialStreams::setSlowUs(words.at(1).toInt());
            answer("ok");
        } else if (verb == "midread" && words.size() == 5) {
            TrialStreams::armMidRead(QByteArray::fromHex(words.at(1)), words.at(2).toLongLong(),
                                     TrialFiles::contentOf(words.at(3).toLongLong(), words.at(4).toUInt()));
            answer("ok");
        } else if (verb == "disarm") {
            answer(TrialStreams::disarm() ? "fired" : "not fired");
        } else if (verb == "hold") {
            hold->arm();
            answer("ok");
        } else if (verb == "held" && words.size() == 2) {
            answer(hold->waitReached(words.at(1).toInt()) ? "held" : "not held");
        } else if (verb == "go") {
            hold->release();
            answer("ok");
        } else if (verb == "quit") {
            // A landing still held would keep the service's close waiting on it.
            hold->release();
            module.reset();
            answer("closed");
            std::fflush(nullptr);
            ::_exit(0);
        } else {
            answer("what? " + verb);
        }
    }
    // Whoever started it is gone: nothing is closed in order, as for a kill.
    ::_exit(1);
}

} // namespace kv::test::trial
