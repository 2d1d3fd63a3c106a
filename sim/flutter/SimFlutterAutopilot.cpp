#include "sim/flutter/SimFlutterAutopilot.h"

#include "sim/flutter/SimFlutterInterface.h"

#include <QListWidget>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace kv::sim {

namespace {

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace

SimFlutterAutopilot::SimFlutterAutopilot(QObject *parent) : QObject(parent)
{
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        if (m_running && m_current >= 0 && m_current < m_steps.size())
            finish(false, QStringLiteral("no result within ") + seconds(m_steps[m_current].timeoutMs));
    });
}

void SimFlutterAutopilot::addStep(Step step)
{
    m_steps.append(std::move(step));
}

void SimFlutterAutopilot::start()
{
    if (m_running)
        return;
    m_running = true;
    m_times.clear();
    m_total.start();
    runStep(0);
}

void SimFlutterAutopilot::runStep(int index)
{
    if (!m_running)
        return;
    if (index >= m_steps.size()) {
        finish(true, QString());
        return;
    }
    m_current = index;
    const quint64 generation = ++m_generation;
    m_step.start();
    m_limit.start(m_steps[index].timeoutMs);
    QPointer<SimFlutterAutopilot> self(this);
    // A step reports once; a late or second report of an earlier step is ignored.
    auto reported = std::make_shared<bool>(false);
    m_steps[index].run([self, generation, index, reported](bool ok, const QString &detail) {
        if (!self || *reported || generation != self->m_generation || !self->m_running)
            return;
        *reported = true;
        self->m_limit.stop();
        const qint64 elapsed = self->m_step.elapsed();
        if (ok)
            self->m_times.append(self->m_steps[index].name + u' ' + seconds(elapsed));
        emit self->stepFinished(self->m_steps[index].name, ok, elapsed);
        // Whoever heard of the step may have stopped the road.
        if (!self || !self->m_running)
            return;
        if (!ok) {
            self->finish(false, detail);
            return;
        }
        // The next step starts from the event loop, never inside the previous one's report.
        QMetaObject::invokeMethod(self, [self, index] {
            if (self)
                self->runStep(index + 1);
        }, Qt::QueuedConnection);
    });
}

void SimFlutterAutopilot::stop(const QString &why)
{
    if (!m_running)
        return;
    // Between two steps the one named is the next, the first that has not gone through.
    m_current = int(m_times.size());
    finish(false, why, QStringLiteral("stopped at "));
}

void SimFlutterAutopilot::finish(bool ok, const QString &failure, const QString &how)
{
    m_running = false;
    m_limit.stop();
    ++m_generation;
    QString summary = QStringLiteral("demo: ");
    if (!ok && m_current >= 0 && m_current < m_steps.size())
        summary += how + m_steps[m_current].name + QStringLiteral(": ") + failure + QStringLiteral("; ");
    if (!m_times.isEmpty())
        summary += m_times.join(QStringLiteral(", ")) + QStringLiteral(", ");
    summary += QStringLiteral("total ") + seconds(m_total.elapsed());
    emit finished(ok, summary);
}

SimFlutterAutopilot::Step SimFlutterAutopilot::waitUntil(const QString &name,
                                                         std::function<void(std::function<void(bool)>)> check,
                                                         int timeoutMs, int intervalMs)
{
    Step step;
    step.name = name;
    step.timeoutMs = timeoutMs;
    step.run = [check = std::move(check), intervalMs](Done done) {
        // Asks again and again until the answer is yes; the autopilot's time limit ends it. A
        // check that never answers (a page's script dropped as the page navigates) is asked
        // again after a while, and its late answer counts no more.
        struct Asking
        {
            bool finished = false;
            quint64 round = 0;
        };
        auto state = std::make_shared<Asking>();
        auto ask = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> weakAsk = ask;
        const int retryMs = std::max(intervalMs * 8, 2000);
        *ask = [check, done, intervalMs, retryMs, state, weakAsk] {
            if (state->finished)
                return;
            const quint64 round = ++state->round;
            auto again = weakAsk.lock();
            QTimer::singleShot(retryMs, [again, state, round] {
                if (!state->finished && state->round == round && again)
                    (*again)();
            });
            check([done, intervalMs, state, round, again](bool yes) {
                if (state->finished || state->round != round)
                    return;
                if (yes) {
                    state->finished = true;
                    done(true, QString());
                    return;
                }
                ++state->round;
                QTimer::singleShot(intervalMs, [again, state] {
                    if (!state->finished && again)
                        (*again)();
                });
            });
        };
        QTimer::singleShot(0, [ask] { (*ask)(); });
    };
    return step;
}

QList<SimFlutterAutopilot::Step> SimFlutterAutopilot::signInAndOpenFirstBox(SimFlutterInterface &ui)
{
    QPointer<SimFlutterInterface> view(&ui);
    Step signIn;
    signIn.name = QStringLiteral("signed in");
    signIn.timeoutMs = 30000;
    signIn.run = [view](Done done) {
        if (!view)
            return done(false, QStringLiteral("the interface is gone"));
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(view, &SimFlutterInterface::boxListChanged, view,
                                       [connection, done](const QStringList &ids, const QString &message) {
                                           QObject::disconnect(*connection);
                                           if (ids.isEmpty())
                                               done(false, QStringLiteral("no box listed ") + message);
                                           else
                                               done(true, QString());
                                       });
        view->signInButton()->click();
    };
    Step open;
    open.name = QStringLiteral("box opened");
    open.timeoutMs = 5000;
    open.run = [view](Done done) {
        if (!view || view->boxList()->count() == 0)
            return done(false, QStringLiteral("no box to open"));
        view->boxList()->setCurrentRow(0);
        view->openButton()->click();
        done(true, QString());
    };
    return {signIn, open};
}

} // namespace kv::sim
