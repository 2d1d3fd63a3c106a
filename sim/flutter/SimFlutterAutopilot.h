#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace kv::sim {

class SimFlutterInterface;

// Drives the stand-in interface along a road, one step after another: each step starts some
// work and reports once that it is done (or failed); a step that does not report within its
// time limit fails the road. The road is a plain list, so whoever starts the autopilot adds
// the steps it needs (the client adds the steps that watch its own windows). When the road
// ends, `finished` carries whether it went through and one summary line with the time each
// step took: "demo: <step> 1.2 s, …, total 3.4 s", "demo: failed at <step>: <why> …", or, cut
// short, "demo: stopped at <step>: <why> …".
class SimFlutterAutopilot : public QObject
{
    Q_OBJECT
public:
    // Reports the step's outcome; `detail` says why it failed.
    using Done = std::function<void(bool ok, const QString &detail)>;
    struct Step
    {
        QString name;
        std::function<void(Done done)> run;
        int timeoutMs = 60000;
    };

    explicit SimFlutterAutopilot(QObject *parent = nullptr);

    void addStep(Step step);
    QList<Step> &steps() { return m_steps; }

    // A step that asks `check` every `intervalMs` until it answers true (check reports
    // through its own block, as a page's script answers later).
    static Step waitUntil(const QString &name, std::function<void(std::function<void(bool)> answer)> check,
                          int timeoutMs = 60000, int intervalMs = 250);

    // The stand-in's own road: sign in (token and box list), then open the first box.
    static QList<Step> signInAndOpenFirstBox(SimFlutterInterface &ui);

    void start();
    bool isRunning() const { return m_running; }
    // Ends the road where it is, as when the person quits or closes the windows before it is
    // through: `finished` reports it not gone through, its line naming the step it stopped at
    // and why ("demo: stopped at <step>: <why>; …"). Does nothing when the road is not running.
    void stop(const QString &why);

signals:
    void stepFinished(const QString &name, bool ok, qint64 elapsedMs);
    void finished(bool ok, const QString &summary);

private:
    void runStep(int index);
    // `how` leads the step's name in the line of a road that did not go through.
    void finish(bool ok, const QString &failure, const QString &how = QStringLiteral("failed at "));

    QList<Step> m_steps;
    QStringList m_times;
    QElapsedTimer m_total;
    QElapsedTimer m_step;
    QTimer m_limit;
    int m_current = -1;
    quint64 m_generation = 0;
    bool m_running = false;
};

} // namespace kv::sim
