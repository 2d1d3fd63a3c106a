#pragma once

// The road between the trial's service and its box: each connection carried on a thread of its
// own, and one kind of harm done to the next ones when armed.

#include "tests/sim/SimTransferTrial.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <thread>

namespace kv::test::trial {

class TrialRoad
{
public:
    // The fields a harm drops from a request's head, and from an answer's, by its place.
    static const QList<QByteArray> kRequestFields;
    static const QList<QByteArray> kAnswerFields;
    // Where a flip or a cut harms what goes one way, by its place: in the head, just past it,
    // and in the body of a small, a middling and a large file, up to its last byte.
    static constexpr qint64 kPlaces[] = {5, 300, 37 * 1024 + 5, 300 * 1024 + 5, 1024 * 1024 + 5, 3 * 1024 * 1024 + 10};
    static constexpr int kPlaceCount = 6;
    // From a stall's arm until no connection is stalled, every connection is carried at this
    // pace (bytes a second): a transfer of a few MiB begun with the one that stalls is still
    // under way when the stalled run's span is judged, and moves hundreds of times the
    // service's floor meanwhile.
    static constexpr qint64 kPaceBesideAStall = 128 * 1024;
    // A stalled connection the service never gives up is let go this long after it stopped.
    static constexpr qint64 kLongestStallMs = 30000;

    // A harm it did.
    struct Harm
    {
        RoadFault fault = RoadFault::HoldConnect;
        QByteArray field; // a dropped field's name
        QString words;
        // The box path the request of the connection it harmed named (a replay: the path of the
        // upload it sent again): only a task of that path can have met it. Empty for a harm no
        // one connection carried (connects held), which any task may have met.
        QString boxPath;
    };

    explicit TrialRoad(quint16 boxPort);
    ~TrialRoad();
    TrialRoad(const TrialRoad &) = delete;
    TrialRoad &operator=(const TrialRoad &) = delete;

    quint16 port() const { return m_port; }

    // The next `times` connections that carry the place one way (a dropped field: the next
    // heads that hold it) get the harm;
    // a hold takes no connection for (place + 1) * 150 ms; a replay keeps every request of the
    // uploads it carries, each under its token, and, (place + 1) * 300 ms after the box put the
    // file of the first of them to land in place, sends that one's to the box once more, as a
    // road that delivers them twice (a replay armed anew before then drops them). Returns the arm's number,
    // by which played() tells whether it did its harm.
    int arm(RoadFault fault, int place, int times);
    // No harm armed, no hold, no slowness; a stalled connection is let go (closed).
    void clear();
    // Each chunk carried waits this long first (0: not slow).
    void setSlow(int microsecondsPerChunk);
    // Whether a harm is armed for connections to come, or held connects still hold, or a
    // connection is stalled, or it is slow.
    bool armed() const;
    // Whether a drop, a flip or a cut still waits for connections that reach it.
    bool placeArmed() const;
    // Whether a replay is still to come: waiting for an upload to land, or for its time once one
    // landed, or sending its requests again.
    bool replayWaits() const;
    // Whether the upload a replay keeps landed: its requests go again once their time comes (or
    // are going).
    bool replayDue() const;
    // Sends the requests of the last upload the box put in place once more, now, as a road that
    // delivers them again after the box started anew (they are kept whether a replay is armed or
    // not); false when no upload landed since the last time. What the box answered is in the
    // harm it notes.
    bool sendLastLandedAgain();
    // Whether it still carries a connection it took: bytes a service sent before it died may be
    // on their way to the box until then.
    bool carrying() const { return m_carrying.load() > 0; }
    // How many bytes it took from those that connected through it (what the services sent the
    // box), in all.
    qint64 takenIn() const { return m_takenIn.load(); }
    // How many harms it did in all.
    int harmsDone() const;
    // What it did since asked last.
    QList<Harm> takeDone();
    // Whether the arm numbered `armed` did its harm at least once: a drawn harm that no
    // connection reached (no transfer long enough came after it) was never played.
    bool played(int armed) const;
    // The tokens the requests it carried named, each with the box file it named.
    QSet<std::pair<QString, QString>> uploads() const;
    // The uploads' tokens and box files in request lines it flipped a byte of, as sent and as
    // the box read them: the box may keep what such a request sent under a name its sender never
    // named, and its sender may be told of a token the box holds nothing under (a drop that drops
    // nothing, a token taken no more), and leave what the box holds under its own.
    QSet<std::pair<QString, QString>> flippedUploads() const;

private:
    struct Carried
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // What one connection is to suffer, taken as it is accepted.
    struct Planned
    {
        std::optional<RoadFault> fault;
        qint64 at = -1;
    };

    void acceptLoop();
    void reap();
    // Whether the harm planned for a connection that reached its place is still armed: spends
    // one of its connections when it is.
    bool spend(const Planned &harm);
    void note(RoadFault fault, const QString &words, const QByteArray &field = {}, const QString &boxPath = {});
    void noteUpload(const QByteArray &requestLine);
    // The token and box file an upload's request line names; empty when it is none.
    static std::pair<QString, QString> uploadOf(const QByteArray &requestLine);
    // The box path a request line to the box names; empty when it is none.
    static QString boxPathOf(const QByteArray &requestLine);
    // Sends kept requests to the box again, one connection each, in order.
    void replay(const QList<QByteArray> &requests);
    // `requestLine`: the line of the request the connection carries (its head's own going to the box).
    QByteArray meddle(QByteArray head, bool toBox, const QByteArray &requestLine);
    void carry(int client, Planned planned);
    // Keeps a stalled connection open and silent until its client closes it, the road is cleared
    // or ends, or kLongestStallMs pass; what the client sends meanwhile goes nowhere.
    void holdStalled(int client);

    const quint16 m_boxPort;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_carrying{0};
    std::atomic<qint64> m_takenIn{0};
    std::atomic<int> m_stalled{0};     // connections stalled now
    std::atomic<int> m_stallRelease{0}; // raised by clear(): every stalled connection is let go
    std::thread m_accepting;
    std::list<Carried> m_carried; // only the accepting thread (and the destructor) touch it
    int m_filler = -1;
    quint16 m_fillerPort = 0;
    mutable QMutex m_mutex; // guards what follows
    int m_arms = 0;         // arms so far
    int m_placeArm = 0;     // the arm of the drop, flip or cut armed (m_fault)
    int m_holdArm = 0;      // the arm of the last hold
    int m_replayArm = 0;    // the arm of the replay armed or waiting
    QSet<int> m_played;     // the arms that did their harm
    RoadFault m_fault = RoadFault::FlipToBox;
    int m_place = 0;
    int m_left = 0;
    int m_harms = 0;
    qint64 m_holdUntilMs = 0;
    int m_slowUs = 0;
    QList<Harm> m_done;
    QSet<std::pair<QString, QString>> m_uploads;
    QSet<std::pair<QString, QString>> m_flippedUploads;
    bool m_replayArmed = false;
    int m_replayDelayMs = 0;
    // Each upload's requests since the replay was armed, as they went to the box, by its token:
    // the first of them to land is the one sent again, whichever came first (one that fails
    // is tried again under a new token).
    QHash<QString, QList<QByteArray>> m_replayKeeping;
    QList<QByteArray> m_replayKept;  // the landed upload's requests, to go again
    qint64 m_replayAtMs = 0;         // when they go again (0: not yet)
    bool m_replaying = false;        // while they are sent again
    // Every upload's requests by its token, armed or not, until one lands, and the last landed.
    QHash<QString, QList<QByteArray>> m_landingKeeping;
    QList<QByteArray> m_lastLanded;
};

} // namespace kv::test::trial
