#include "tests/sim/SimTransferTrial.h"

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimTransferModule.h"
#include "sim/transfer/SimTransferParts.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace kv::test::trial {

using kv::sim::SimTransferModule;
using kv::sim::SimTransferParts;

namespace {

// ---- the client's side of local files: each stream read from the disk as it goes, as the
// client's own callbacks read, so a write to the file while it is sent reaches the service.

struct Streams
{
    QMutex mutex;
    std::map<std::string, int> open; // key -> descriptor; a node's key never moves
    quint64 opened = 0;
    std::atomic<int> slowUs{0}; // each read waits this long first: a slow disk
};

Streams &streams()
{
    static Streams s;
    return s;
}

const char *streamOpen(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    QMutexLocker locker(&streams().mutex);
    const std::string key = std::string(path) + '#' + std::to_string(++streams().opened);
    return streams().open.emplace(key, fd).first->first.c_str();
}

int64_t streamRead(const char *key, char *buffer, uint64_t length)
{
    int fd = -1;
    {
        QMutexLocker locker(&streams().mutex);
        const auto it = streams().open.find(key);
        if (it == streams().open.end())
            return -1;
        fd = it->second;
    }
    if (const int slow = streams().slowUs.load(); slow > 0)
        QThread::usleep(static_cast<unsigned long>(slow));
    // A read of a slow disk gives at most 64 KiB at a time.
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(std::min<uint64_t>(length, 64 * 1024)));
    return got < 0 ? -1 : got;
}

void streamClose(const char *key)
{
    QMutexLocker locker(&streams().mutex);
    const auto it = streams().open.find(key);
    if (it == streams().open.end())
        return;
    ::close(it->second);
    streams().open.erase(it);
}

uint64_t streamChildInfo(const char *path)
{
    const QFileInfo info(QString::fromUtf8(path));
    if (!info.exists())
        return 0;
    return ppc_pro_task_child_info_transform(info.fileName().toUtf8().constData(),
                                             info.lastModified().toSecsSinceEpoch(),
                                             info.isDir() ? 0 : static_cast<uint64_t>(info.size()));
}

bool granted(const char *)
{
    return true;
}

void notified(bool, const char *) {}

// ---- the service's log, kept quietly: its last lines go into a failure's report.

struct LogRing
{
    QMutex mutex;
    std::deque<QString> lines;
    static constexpr size_t kKept = 60;
};

LogRing &logRing()
{
    static LogRing ring;
    return ring;
}

void keepLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&logRing().mutex);
    logRing().lines.push_back(text);
    while (logRing().lines.size() > LogRing::kKept)
        logRing().lines.pop_front();
}

// ---- a road between the service and the box that carries each connection on a thread of
// its own and can do one kind of harm to the next ones.

// Where a flip or a cut harms what goes one way: in the head, just past it, and in the body of a
// small, a middling and a large file (kSizes), up to its last byte.
constexpr qint64 kPlaces[] = {5, 300, 37 * 1024 + 5, 300 * 1024 + 5, 1024 * 1024 + 5, 3 * 1024 * 1024 + 10};
// How long a second client lives, a kill's window after the journal was written, and a wait, in ms.
constexpr int kLives[] = {0, 100, 300, 600};
constexpr int kKillWindows[] = {0, 10, 50, 100};
constexpr int kWaits[] = {0, 40, 160, 400};

const QList<QByteArray> kRequestFields = {"Repr-Digest", "If-Range", "Range", "Content-Length", "kid", "Host"};
const QList<QByteArray> kAnswerFields = {"Repr-Digest", "ETag", "Content-Range", "Content-Length"};

// The head without the field `name` (any case); false when it held none.
bool dropField(QByteArray &head, const QByteArray &name)
{
    QList<QByteArray> lines = head.split('\n');
    const QByteArray prefix = name.toLower() + ':';
    const qsizetype before = lines.size();
    lines.removeIf([&](const QByteArray &line) { return line.toLower().startsWith(prefix); });
    if (lines.size() == before)
        return false;
    head = lines.join('\n');
    return true;
}

class TrialRoad
{
public:
    explicit TrialRoad(quint16 boxPort)
        : m_boxPort(boxPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 64) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_accepting = std::thread([this] { acceptLoop(); });
    }

    ~TrialRoad()
    {
        m_stop = true;
        if (m_accepting.joinable())
            m_accepting.join();
        for (Carried &carried : m_carried)
            carried.thread.join();
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    quint16 port() const { return m_port; }

    // The next `times` connections (a dropped field: the next ones whose head holds it) get it.
    void arm(RoadFault fault, int place, int times)
    {
        QMutexLocker locker(&m_mutex);
        if (fault == RoadFault::HoldConnect) {
            m_holdUntilMs = QDateTime::currentMSecsSinceEpoch() + (place % 6 + 1) * 150;
            return;
        }
        m_fault = fault;
        m_place = place;
        m_left = times;
    }

    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_left = 0;
        m_holdUntilMs = 0;
        m_slowUs = 0;
    }

    void setSlow(int microsecondsPerChunk)
    {
        QMutexLocker locker(&m_mutex);
        m_slowUs = microsecondsPerChunk;
    }

    // Whether a harm is armed for connections to come, or held connects still hold.
    bool armed() const
    {
        QMutexLocker locker(&m_mutex);
        return m_left > 0 || m_holdUntilMs > QDateTime::currentMSecsSinceEpoch() || m_slowUs > 0;
    }

    // How many harms it did in all.
    int harmsDone() const
    {
        QMutexLocker locker(&m_mutex);
        return m_harms;
    }

    // What it did, in words, since asked last.
    QStringList takeDone()
    {
        QMutexLocker locker(&m_mutex);
        return std::exchange(m_done, {});
    }

private:
    struct Carried
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    // What one connection is to suffer, taken as it is accepted.
    struct Harm
    {
        std::optional<RoadFault> fault;
        qint64 at = -1;
    };

    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void acceptLoop()
    {
        bool holding = false;
        while (!m_stop) {
            qint64 holdUntil = 0;
            {
                QMutexLocker locker(&m_mutex);
                holdUntil = m_holdUntilMs;
            }
            const bool hold = QDateTime::currentMSecsSinceEpoch() < holdUntil;
            if (hold && !holding) {
                // A queue of one, taken by a connection never read: the kernel drops each SYN
                // until the queue is read again, and the service's connect waits as on a
                // road slow to accept.
                holding = true;
                ::listen(m_listener, 0);
                if (m_filler >= 0)
                    ::close(m_filler); // the last hold's, never taken
                m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                sockaddr_in address = loopback(m_port);
                ::connect(m_filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
                sockaddr_in own{};
                socklen_t length = sizeof own;
                ::getsockname(m_filler, reinterpret_cast<sockaddr *>(&own), &length);
                m_fillerPort = ntohs(own.sin_port);
                note(QStringLiteral("held its connects"));
            }
            if (hold) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (holding) {
                holding = false;
                ::listen(m_listener, 64);
            }
            reap();
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 10) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int client = ::accept4(m_listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (m_filler >= 0 && ntohs(peer.sin_port) == m_fillerPort) {
                ::close(client);
                ::close(m_filler);
                m_filler = -1;
                continue;
            }
            Harm harm;
            {
                QMutexLocker locker(&m_mutex);
                const bool byPlace = m_fault != RoadFault::DropRequestField && m_fault != RoadFault::DropAnswerField;
                if (m_left > 0 && byPlace) {
                    --m_left;
                    harm.fault = m_fault;
                    harm.at = kPlaces[m_place % 6];
                }
            }
            auto ended = std::make_shared<std::atomic<bool>>(false);
            m_carried.push_back({std::thread([this, client, harm, ended] {
                                     carry(client, harm);
                                     *ended = true;
                                 }),
                                 ended});
        }
    }

    // Joins the threads of connections that ended.
    void reap()
    {
        for (auto it = m_carried.begin(); it != m_carried.end();) {
            if (*it->ended) {
                it->thread.join();
                it = m_carried.erase(it);
            } else {
                ++it;
            }
        }
    }

    void note(const QString &what)
    {
        QMutexLocker locker(&m_mutex);
        m_done.append(what);
        ++m_harms;
    }

    static bool writeAll(int fd, const char *bytes, qint64 length)
    {
        while (length > 0) {
            const ssize_t sent = ::send(fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= sent;
        }
        return true;
    }

    // The first head going one way, with a field dropped when one is to be; the bytes read
    // past it stay in `pending`.
    QByteArray meddle(QByteArray head, bool toBox)
    {
        QMutexLocker locker(&m_mutex);
        const RoadFault kind = toBox ? RoadFault::DropRequestField : RoadFault::DropAnswerField;
        if (m_left <= 0 || m_fault != kind)
            return head;
        const QList<QByteArray> &fields = toBox ? kRequestFields : kAnswerFields;
        const QByteArray field = fields.at(m_place % fields.size());
        if (dropField(head, field)) {
            --m_left;
            ++m_harms;
            m_done.append(QStringLiteral("dropped %1 from %2").arg(QString::fromLatin1(field),
                                                                   toBox ? QStringLiteral("a request")
                                                                         : QStringLiteral("an answer")));
        }
        return head;
    }

    void carry(int client, Harm harm)
    {
        const int box = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(m_boxPort);
        if (::connect(box, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(box);
            ::close(client);
            return;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {box, POLLIN, 0}};
        qint64 passed[2] = {0, 0};       // bytes carried to the box, and from it
        bool open[2] = {true, true};
        bool headDone[2] = {false, false};
        QByteArray pending[2];
        char buffer[16 * 1024];
        bool cut = false;
        while ((open[0] || open[1]) && !m_stop && !cut) {
            ends[0].fd = open[0] ? client : -1;
            ends[1].fd = open[1] ? box : -1;
            if (::poll(ends, 2, 20) <= 0)
                continue;
            for (int side = 0; side < 2 && !cut; ++side) {
                if (!open[side] || !(ends[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = side == 0 ? client : box;
                const int to = side == 0 ? box : client;
                const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    if (!headDone[side] && !pending[side].isEmpty())
                        writeAll(to, pending[side].constData(), pending[side].size());
                    open[side] = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                QByteArray bytes(buffer, got);
                if (!headDone[side]) {
                    pending[side] += bytes;
                    const qsizetype end = pending[side].indexOf("\r\n\r\n");
                    if (end < 0 && pending[side].size() < 64 * 1024)
                        continue;
                    headDone[side] = true;
                    bytes = end < 0 ? pending[side]
                                    : meddle(pending[side].left(end + 4), side == 0) + pending[side].mid(end + 4);
                    pending[side].clear();
                }
                int slow = 0;
                {
                    QMutexLocker locker(&m_mutex);
                    slow = m_slowUs;
                }
                if (slow > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(slow));
                const bool toBox = side == 0;
                const bool harmed = harm.fault
                                    && ((toBox && (*harm.fault == RoadFault::FlipToBox || *harm.fault == RoadFault::CutToBox))
                                        || (!toBox && (*harm.fault == RoadFault::FlipFromBox || *harm.fault == RoadFault::CutFromBox)));
                if (harmed && passed[side] <= harm.at && harm.at < passed[side] + bytes.size()) {
                    const qint64 at = harm.at - passed[side];
                    if (*harm.fault == RoadFault::FlipToBox || *harm.fault == RoadFault::FlipFromBox) {
                        bytes[at] = char(bytes.at(at) ^ 0x20);
                        note(QStringLiteral("flipped byte %1 %2").arg(harm.at).arg(toBox ? QStringLiteral("to the box") : QStringLiteral("from the box")));
                    } else {
                        bytes.truncate(at);
                        cut = true;
                        note(QStringLiteral("cut at byte %1 %2").arg(harm.at).arg(toBox ? QStringLiteral("to the box") : QStringLiteral("from the box")));
                    }
                }
                passed[side] += bytes.size();
                if (!writeAll(to, bytes.constData(), bytes.size()))
                    open[0] = open[1] = false;
            }
        }
        if (cut) {
            // Both ways end at once, as a road that breaks.
            const linger abortive{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::setsockopt(box, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(box);
        ::close(client);
    }

    const quint16 m_boxPort;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accepting;
    std::list<Carried> m_carried; // only the accepting thread (and the destructor) touch it
    int m_filler = -1;
    quint16 m_fillerPort = 0;
    mutable QMutex m_mutex; // guards what follows
    RoadFault m_fault = RoadFault::FlipToBox;
    int m_place = 0;
    int m_left = 0;
    int m_harms = 0;
    qint64 m_holdUntilMs = 0;
    int m_slowUs = 0;
    QStringList m_done;
};

// ---- one life of the client's process: the service, its journal in the data folder

struct Life
{
    Life(const std::shared_ptr<kv::sim::SimBoxState> &box, const QString &boxFolder, const QString &data)
        : module(box)
    {
        module.setBoxFolder(boxFolder);
        // A run that moves nothing for a few seconds gives its place up and fails, so a road
        // that hangs shows as a row's failure, not as a trial that never ends.
        module.setStallLimit({512, 5000});
        port = module.holdServerPort();
        started = port != 0 && module.initHttpServer(port, data) == 0;
    }

    QJsonObject call(const QByteArray &opt, const QJsonObject &body = {})
    {
        const auto answer = kv::test::rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=" + opt,
                                              "127.0.0.1:" + QByteArray::number(port),
                                              QJsonDocument(body).toJson(QJsonDocument::Compact));
        return QJsonDocument::fromJson(answer.body).object();
    }

    QJsonArray rows()
    {
        return call("get_list").value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
    }

    SimTransferModule module;
    quint16 port = 0;
    bool started = false;
};

// ---- the user's files

constexpr qint64 kSizes[] = {0, 1, 64 * 1024 + 7, 1024 * 1024 + 3, 3 * 1024 * 1024 + 11};

// The local files (0-4) and the box's (5-9) the trial writes, relative to home and the box.
const char *const kFiles[] = {"a/x.bin", "b/x.bin", "a/y.bin", "pics/p0.bin", "pics/p1.bin",
                              "src/x.bin", "other/x.bin", "src/y.bin", "src/sub/q0.bin", "src/sub/q1.bin"};
constexpr int kInitialSize[] = {3, 2, 4, 2, 1, 4, 3, 2, 3, 0};

// Upload sources (relative to home) and download sources (box paths); the last of each a folder.
const char *const kUploads[] = {"a/x.bin", "b/x.bin", "a/y.bin", "pics"};
const char *const kDownloads[] = {"/src/x.bin", "/other/x.bin", "/src/y.bin", "/src/sub"};

// What tells two contents apart here: their size and two hashes of their bytes.
QByteArray fingerprint(const QByteArray &content)
{
    const size_t one = qHash(QByteArrayView(content), 0x5eed);
    const size_t two = qHash(QByteArrayView(content), 0xfeed);
    return QByteArray::number(content.size()) + ':' + QByteArray::number(quint64(one), 16) + ':'
           + QByteArray::number(quint64(two), 16);
}

// The fingerprint of a file now; empty when it cannot be read (gone).
QByteArray fingerprintOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return fingerprint(file.readAll());
}

QByteArray contentOf(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    qsizetype i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        const quint32 word = random.generate();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    for (; i < bytes.size(); ++i)
        bytes[i] = char(random.generate());
    return bytes;
}

bool writeAllTo(int fd, const QByteArray &content, qint64 at)
{
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t got = ::pwrite(fd, content.constData() + written, static_cast<size_t>(content.size() - written),
                                     at + written);
        if (got <= 0)
            return false;
        written += got;
    }
    return true;
}

QStringList filesUnder(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    found.sort();
    return found;
}

// A landing name with its "(n)" taken off: "x(2).bin" -> "x.bin", "sub(1)" -> "sub".
QString baseName(const QString &name)
{
    static const QRegularExpression numbered(QStringLiteral(R"(\(\d+\)(?=\.[^.]*$|$))"));
    QString base = name;
    return base.remove(numbered);
}

// Faults of the service that are known and being mended: the trial notes them and goes on.
enum class Known {
    None,
    SecondCopy, // a killed or retried folder download lands a file it already landed a second time
};

// A task of the model: what the user added, in the service's life it now belongs to.
struct Task
{
    int id = 0;
    bool upload = false;
    int slot = 0;
    bool second = false; // the second client's
    bool stopped = false; // stopped by the user and not started since
    bool checkedDone = false;
    QString src;
    QString des;
    QString key() const { return QString(QChar(upload ? u'u' : u'd')) + src + u'>' + des; }
};

} // namespace

const std::vector<StepKind> &stepKinds()
{
    // The weights: steps that make work (adds, writes, harms) come most often, those that end
    // a life or wait for every task least, so a sequence of thirty steps does many things
    // before it is over.
    static const std::vector<StepKind> kinds = {
        {Act::Upload, "Upload", 6, {{"source", 4}}},
        {Act::Download, "Download", 6, {{"source", 4}}},
        {Act::Stop, "Stop", 3, {{"task", 4}}},
        {Act::Start, "Start", 3, {{"task", 4}}},
        {Act::Delete, "Delete", 2, {{"task", 4}}},
        {Act::Quit, "Quit", 1, {}},
        {Act::Kill, "Kill", 2, {{}, {"window", 4}}},
        {Act::Write, "Write", 6, {{"file", 10}, {"how", 5}, {"size", 5}}},
        {Act::Road, "Road", 4, {{"fault", 7}, {"place", 6}, {"times", 3}}},
        {Act::Second, "Second", 2, {{"direction", 2}, {"source", 4}, {"life", 4}}},
        {Act::Settle, "Settle", 2, {}},
        {Act::Wait, "Wait", 3, {{"span", 4}}},
        {Act::Slow, "Slow", 2, {{"how", 3}}},
    };
    return kinds;
}

const StepKind &stepKind(Act act)
{
    return stepKinds().at(static_cast<size_t>(act));
}

std::ostream &operator<<(std::ostream &os, const Action &action)
{
    return os << "{Act::" << stepKind(action.act).name << ", " << action.a << ", " << action.b << ", " << action.c << '}';
}

std::string sequenceText(const std::vector<Action> &actions)
{
    std::ostringstream text;
    text << '{';
    for (size_t i = 0; i < actions.size(); ++i)
        text << (i ? ", " : "") << actions[i];
    text << '}';
    return text.str();
}

struct TrialWorld::Impl
{
    QTemporaryDir root;
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
    std::unique_ptr<TrialRoad> road;
    std::unique_ptr<Life> life;
    std::unique_ptr<Life> second;
    QtMessageHandler before = nullptr;
    bool isReady = false;

    QList<Task> tasks; // the main life's and the second client's, in the order added
    QHash<QString, QSet<QByteArray>> versions; // every content a source file had
    QHash<QString, QByteArray> current;       // what the user last wrote to each file
    QHash<QString, QByteArray> fixed;         // the user's files no task may touch
    QHash<QString, QByteArray> landed;        // what done downloads landed, as they landed
    QHash<QString, QSet<QString>> uploadedInto; // a box file -> the local files uploads put there
    QSet<QString> exempt;                     // parts and partials a kill left, their tasks lost
    bool strict = false;
    int folderDownloads = 0; // downloads of the folder /src/sub added, in all lives and clients
    quint32 nextSeed = 1;
    QStringList faults;
    QStringList steps;

    QString home() const { return root.filePath(QStringLiteral("home")); }
    QString down() const { return home() + QStringLiteral("/down"); }
    QString box() const { return root.filePath(QStringLiteral("box")); }
    QString data() const { return root.filePath(QStringLiteral("data")); }
    QString scratch() const { return root.filePath(QStringLiteral("scratch")); }
    QString boxPartials() const { return box() + QStringLiteral(".partial"); }
    QString filePath(int index) const
    {
        return (index < 5 ? home() : box()) + u'/' + QLatin1String(kFiles[index % 10]);
    }

    // A fault already known and being mended is noted in the story and let be, so the trial goes
    // on finding others, unless the world is strict.
    void fault(const QString &what, Known known = Known::None)
    {
        if (known != Known::None && !strict) {
            steps.append(QStringLiteral("  known, not mended yet: ") + what);
            return;
        }
        if (!faults.contains(what))
            faults.append(what);
    }

    QJsonObject initBody() const
    {
        return {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("port"), road->port()}, {QStringLiteral("kid"), QStringLiteral("box-token")},
                {QStringLiteral("strategy"), 2}};
    }

    bool setUp()
    {
        if (!root.isValid())
            return false;
        const QStringList folders = {home() + QStringLiteral("/a"), home() + QStringLiteral("/b"),
                                     home() + QStringLiteral("/pics"), down(), box() + QStringLiteral("/src/sub"),
                                     box() + QStringLiteral("/other"), box() + QStringLiteral("/in"), data(), scratch()};
        for (const QString &folder : folders) {
            if (!QDir().mkpath(folder))
                return false;
        }
        for (int i = 0; i < 10; ++i)
            writeWhole(filePath(i), contentOf(kSizes[kInitialSize[i]], nextSeed++));
        // The user's own files beside where transfers land: a download of x.bin lands as
        // x(1).bin, and an upload of y.bin replaces the box's y.bin, which the user asked for.
        const std::pair<QString, QByteArray> own[] = {
            {down() + QStringLiteral("/x.bin"), "the user's own x.bin"},
            {down() + QStringLiteral("/keep.txt"), "kept"},
            {box() + QStringLiteral("/in/keep.txt"), "kept on the box"},
        };
        for (const auto &[path, content] : own) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return false;
            fixed.insert(path, fingerprint(content));
        }
        const QByteArray boxY = "the box's own y.bin";
        QFile y(box() + QStringLiteral("/in/y.bin"));
        if (!y.open(QIODevice::WriteOnly) || y.write(boxY) != boxY.size())
            return false;
        y.close();
        versions[box() + QStringLiteral("/in/y.bin")].insert(fingerprint(boxY));

        ppc_set_permission_callback(granted, granted, granted);
        ppc_transfer_set_stream_callback(streamOpen, streamRead, streamClose, streamChildInfo);
        ppc_transfer_set_notify_callback(notified);
        streams().slowUs = 0;
        boxState->files().setStorageRoot(box());
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        if (!privatePort.start(QHostAddress::LocalHost))
            return false;
        road = std::make_unique<TrialRoad>(privatePort.port());
        if (road->port() == 0)
            return false;
        return startLife();
    }

    bool startLife()
    {
        life = std::make_unique<Life>(boxState, box(), data());
        if (!life->started) {
            fault(QStringLiteral("the service did not start"));
            return false;
        }
        if (life->call("init", initBody()).value(QStringLiteral("error_code")).toInt(-1) != 0)
            fault(QStringLiteral("init was refused"));
        return true;
    }

    // ---- the user's writes

    void writeWhole(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
        file.close();
        versions[path].insert(fingerprint(content));
        current[path] = fingerprint(content);
    }

    void write(int index, WriteKind kind, int sizeChoice)
    {
        const QString path = filePath(index);
        const QByteArray local = QFile::encodeName(path);
        struct stat before{};
        if (::stat(local.constData(), &before) != 0) {
            fault(QStringLiteral("the user's file %1 is gone").arg(path));
            return;
        }
        const qint64 newSize = kSizes[sizeChoice % 5];
        const auto record = [&](const QByteArray &content) {
            versions[path].insert(fingerprint(content));
            current[path] = fingerprint(content);
        };
        switch (kind) {
        case WriteKind::InPlace:
        case WriteKind::InPlaceTimesBack:
        case WriteKind::SameTick: {
            const int fd = ::open(local.constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            const QByteArray first = contentOf(before.st_size, nextSeed++);
            writeAllTo(fd, first, 0);
            record(first);
            if (kind == WriteKind::SameTick) {
                const QByteArray next = contentOf(before.st_size, nextSeed++);
                writeAllTo(fd, next, 0);
                record(next);
            }
            if (kind != WriteKind::InPlace) {
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ::futimens(fd, times);
            }
            ::close(fd);
            break;
        }
        case WriteKind::TruncateWrite: {
            const int fd = ::open(local.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0)
                return;
            const QByteArray content = contentOf(newSize, nextSeed++);
            writeAllTo(fd, content, 0);
            ::close(fd);
            record(content);
            break;
        }
        case WriteKind::RenameOver: {
            const QString next = scratch() + QStringLiteral("/next");
            const QByteArray content = contentOf(newSize, nextSeed++);
            QFile file(next);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return;
            file.write(content);
            file.close();
            if (::rename(QFile::encodeName(next).constData(), local.constData()) != 0)
                return;
            record(content);
            break;
        }
        }
    }

    // ---- the tasks

    std::optional<int> added(const QJsonObject &answer)
    {
        const QJsonArray ids = answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
        if (answer.value(QStringLiteral("error_code")).toInt(-1) != 0 || ids.size() != 1) {
            fault(QStringLiteral("an add was refused: %1")
                      .arg(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))));
            return std::nullopt;
        }
        return ids.at(0).toInt();
    }

    void add(Life &service, bool upload, int slot, bool isSecond)
    {
        slot %= 4;
        Task task;
        task.upload = upload;
        task.slot = slot;
        task.second = isSecond;
        task.src = upload ? home() + u'/' + QLatin1String(kUploads[slot]) : QString(QLatin1String(kDownloads[slot]));
        task.des = upload ? QStringLiteral("/in") : down();
        if (upload) {
            // What the upload may put in place at the box's names.
            if (slot == 3) {
                for (const char *name : {"p0.bin", "p1.bin"})
                    uploadedInto[box() + QStringLiteral("/in/pics/") + QLatin1String(name)].insert(
                        home() + QStringLiteral("/pics/") + QLatin1String(name));
            } else {
                uploadedInto[box() + QStringLiteral("/in/") + QFileInfo(task.src).fileName()].insert(task.src);
            }
        }
        const QJsonObject answer = service.call(
            "add", {{QStringLiteral("task_type"), upload ? 1 : 0},
                    {QStringLiteral("des_path"), task.des},
                    {QStringLiteral("task_list"),
                     QJsonArray{QJsonObject{{QStringLiteral("path"), task.src}, {QStringLiteral("is_dir"), slot == 3 ? 1 : 0}}}}});
        if (!upload && slot == 3)
            ++folderDownloads;
        if (const auto id = added(answer)) {
            task.id = *id;
            tasks.append(task);
        }
    }

    // The main life's tasks still listed in the model, in the order added.
    QList<Task *> mainTasks()
    {
        QList<Task *> found;
        for (Task &task : tasks) {
            if (!task.second)
                found.append(&task);
        }
        return found;
    }

    static QJsonObject rowOf(const QJsonArray &rows, int id)
    {
        for (const QJsonValue &row : rows) {
            if (row.toObject().value(QStringLiteral("id")).toInt() == id)
                return row.toObject();
        }
        return {};
    }

    void stop(int which)
    {
        const QList<Task *> listed = mainTasks();
        if (listed.isEmpty())
            return;
        Task *task = listed.at(which % listed.size());
        life->call("stop", {{QStringLiteral("task_list"), QJsonArray{task->id}}});
        const int status = rowOf(life->rows(), task->id).value(QStringLiteral("status")).toInt(-1);
        // A finished or failed task has nothing to stop.
        task->stopped = status == 2;
    }

    void start(int which)
    {
        const QList<Task *> listed = mainTasks();
        if (listed.isEmpty())
            return;
        Task *task = listed.at(which % listed.size());
        const int status = rowOf(life->rows(), task->id).value(QStringLiteral("status")).toInt(-1);
        if (status == 4) {
            life->call("retry", {{QStringLiteral("task_list"), QJsonArray{task->id}}});
        } else if (status == 2) {
            // Taken once the stopped run has wound down.
            const bool taken = kv::test::waitUntil(
                [&] {
                    life->call("start", {{QStringLiteral("task_list"), QJsonArray{task->id}}});
                    return rowOf(life->rows(), task->id).value(QStringLiteral("status")).toInt(-1) != 2;
                },
                30000);
            if (!taken)
                fault(QStringLiteral("task %1 stays stopped after start").arg(task->id));
        }
        task->stopped = false;
    }

    void remove(int which)
    {
        const QList<Task *> listed = mainTasks();
        if (listed.isEmpty())
            return;
        const int id = listed.at(which % listed.size())->id;
        life->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        tasks.removeIf([&](const Task &task) { return !task.second && task.id == id; });
        if (!rowOf(life->rows(), id).isEmpty())
            fault(QStringLiteral("task %1 is still listed after its delete").arg(id));
    }

    // ---- a quit and a kill

    // Lists the part files and box partials there are now.
    QStringList leftovers() const
    {
        QStringList found;
        for (const QString &path : filesUnder(home())) {
            if (path.endsWith(SimTransferParts::kPartSuffix))
                found.append(path);
        }
        found += filesUnder(boxPartials());
        return found;
    }

    // Ends the main life and starts the next; with `killed`, the journal is put back as it was
    // `windowMs` after it last held every change, as a kill would leave it.
    void restart(bool killed, int windowMs)
    {
        QJsonArray rowsAt;
        QByteArray journal;
        const QString journalPath = life->module.partJournalPath();
        if (killed) {
            life->module.flushJournal(false);
            if (windowMs > 0)
                QThread::msleep(static_cast<unsigned long>(windowMs));
            QFile file(journalPath);
            if (file.open(QIODevice::ReadOnly))
                journal = file.readAll();
            // Read after the journal was taken: a task not done now was not done then.
            rowsAt = life->rows();
        } else {
            rowsAt = life->rows();
        }
        life.reset();
        if (killed) {
            QFile file(journalPath);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(journal);
            // What the kill left that the journal cannot name stays unclaimed: its task was
            // lost within the window, which the service does not promise to keep.
            QSet<QString> named;
            static const QRegularExpression tokens(QStringLiteral(R"re("up_token"\s*:\s*"([^"]*)")re"));
            static const QRegularExpression sents(QStringLiteral(R"re("sent"\s*:\s*"([^"]*)")re"));
            QStringList tokenList;
            QStringList sentList;
            const QString text = QString::fromUtf8(journal);
            for (auto it = tokens.globalMatch(text); it.hasNext();)
                tokenList.append(it.next().captured(1));
            for (auto it = sents.globalMatch(text); it.hasNext();)
                sentList.append(it.next().captured(1));
            for (const QString &token : tokenList) {
                for (const QString &sent : sentList) {
                    const QByteArray name = token.toUtf8() + '\n' + QDir::cleanPath(sent).toUtf8();
                    named.insert(QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex()));
                }
            }
            for (const QString &left : leftovers()) {
                const QString name = QFileInfo(left).fileName();
                if (!text.contains(name) && !named.contains(name))
                    exempt.insert(left);
            }
        }
        if (!startLife())
            return;
        const QJsonArray rows = life->rows();
        // Which tasks must come back, and how many may, by source and folder.
        QHash<QString, int> must;
        QHash<QString, int> may;
        for (const Task *task : mainTasks()) {
            const QJsonObject was = rowOf(rowsAt, task->id);
            const int status = was.value(QStringLiteral("status")).toInt(-1);
            ++may[task->key()];
            // A task running at a quit may finish as the service closes; one that finished
            // before comes back or not.
            if (status == 3 || (!killed && status == 0) || was.isEmpty())
                continue;
            ++must[task->key()];
        }
        QHash<QString, QList<int>> back;
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            const QString key = QString(QChar(row.value(QStringLiteral("type")).toInt() == 1 ? u'u' : u'd'))
                                + row.value(QStringLiteral("src")).toString() + u'>'
                                + row.value(QStringLiteral("des")).toString();
            back[key].append(row.value(QStringLiteral("id")).toInt());
        }
        const QString how = killed ? QStringLiteral("a kill") : QStringLiteral("a quit");
        for (auto it = must.cbegin(); it != must.cend(); ++it) {
            if (back.value(it.key()).size() < it.value())
                fault(QStringLiteral("after %1, %2 of %3 unfinished task(s) %4 came back")
                          .arg(how).arg(back.value(it.key()).size()).arg(it.value()).arg(it.key()));
        }
        for (auto it = back.cbegin(); it != back.cend(); ++it) {
            if (it.value().size() > may.value(it.key()))
                fault(QStringLiteral("after %1, %2 task(s) %3 came back of %4 added")
                          .arg(how).arg(it.value().size()).arg(it.key()).arg(may.value(it.key())));
        }
        // The model's tasks take the ids of those that came back, in the order added; those
        // that did not come back are gone. Where every task of a source and folder came back
        // (finished ones are kept too), the order they were added in tells them apart exactly;
        // else those unfinished take them first: a task that finished need not come back.
        QList<Task> next;
        for (const bool finished : {false, true}) {
            for (const Task &task : std::as_const(tasks)) {
                const bool wasDone = rowOf(rowsAt, task.id).value(QStringLiteral("status")).toInt() == 3;
                const bool allBack = back.value(task.key()).size() + countMapped(next, task.key()) == may.value(task.key());
                if (task.second || (!allBack && wasDone != finished) || (allBack && finished))
                    continue;
                QList<int> &ids = back[task.key()];
                if (ids.isEmpty())
                    continue;
                Task moved = task;
                moved.id = ids.takeFirst();
                moved.checkedDone = false;
                next.append(moved);
            }
        }
        std::sort(next.begin(), next.end(), [](const Task &one, const Task &other) { return one.id < other.id; });
        tasks = next;
    }

    static int countMapped(const QList<Task> &mapped, const QString &key)
    {
        return static_cast<int>(std::count_if(mapped.cbegin(), mapped.cend(), [&](const Task &task) { return task.key() == key; }));
    }

    // ---- the second client on the same home

    void secondClient(bool upload, int slot, int lives)
    {
        const QStringList before = leftovers();
        const bool armed = road->armed();
        const int harmsBefore = road->harmsDone();
        second = std::make_unique<Life>(boxState, box(), data());
        if (!second->started) {
            fault(QStringLiteral("a second client did not start"));
            second.reset();
            return;
        }
        second->call("init", initBody());
        add(*second, upload, slot, true);
        const int id = tasks.isEmpty() || !tasks.constLast().second ? -1 : tasks.constLast().id;
        kv::test::waitUntil(
            [&] {
                const int status = rowOf(second->rows(), id).value(QStringLiteral("status")).toInt(-1);
                return status == 3 || status == 4 || status < 0;
            },
            kLives[lives % 4]);
        checkRows(*second, true);
        second.reset();
        // A second client runs without a journal: as it quits it asks the box to drop what the
        // box holds of its unfinished uploads, which nothing would take up again. A road
        // harmed or slowed meanwhile may keep that ask from the box within the few seconds a
        // quit waits, and the box then keeps them until it sweeps stale ones: unless the
        // world is strict (its rows are), noted and left out of what must not be left behind.
        // On a clean road nothing is.
        const bool harmed = armed || road->armed() || road->harmsDone() != harmsBefore;
        for (const QString &left : leftovers()) {
            if (!before.contains(left) && left.startsWith(boxPartials()) && !strict && harmed) {
                exempt.insert(left);
                steps.append(QStringLiteral("  the second client left %1 on the box").arg(left));
            }
        }
        tasks.removeIf([](const Task &task) { return task.second; });
    }

    // ---- the promises

    // Whether a done upload's box file holds one whole version of what was uploaded there.
    void checkUploadLanded(const Task &task)
    {
        QStringList targets;
        if (task.slot == 3)
            targets = {box() + QStringLiteral("/in/pics/p0.bin"), box() + QStringLiteral("/in/pics/p1.bin")};
        else
            targets = {box() + QStringLiteral("/in/") + QFileInfo(task.src).fileName()};
        for (const QString &target : std::as_const(targets)) {
            const QByteArray now = fingerprintOf(target);
            if (now.isEmpty()) {
                fault(QStringLiteral("upload %1 is done, and the box holds nothing at %2").arg(task.src, target));
                continue;
            }
            bool known = false;
            for (const QString &source : uploadedInto.value(target))
                known = known || versions.value(source).contains(now);
            if (!known)
                fault(QStringLiteral("upload %1 is done, and the box's %2 holds %3, which no source uploaded there ever held")
                          .arg(task.src, target, QString::fromLatin1(now)));
        }
    }

    // Whether a done download landed one whole version of its box file, and keeps it.
    void checkDownloadLanded(const Task &task, const QString &name)
    {
        QList<std::pair<QString, QString>> pairs; // landed, box file
        const QString landedAt = down() + u'/' + name;
        if (task.slot == 3) {
            for (const char *file : {"q0.bin", "q1.bin"})
                pairs.append({landedAt + u'/' + QLatin1String(file), box() + QStringLiteral("/src/sub/") + QLatin1String(file)});
        } else {
            pairs.append({landedAt, box() + task.src});
        }
        for (const auto &[at, source] : pairs) {
            const QByteArray now = fingerprintOf(at);
            if (now.isEmpty()) {
                fault(QStringLiteral("download %1 is done, and nothing is at %2").arg(task.src, at));
                continue;
            }
            if (!versions.value(source).contains(now))
                fault(QStringLiteral("download %1 is done, and %2 holds %3, which the box's file never held")
                          .arg(task.src, at, QString::fromLatin1(now)));
            if (!landed.contains(at))
                landed.insert(at, now);
        }
    }

    void checkRows(Life &service, bool isSecond)
    {
        const QJsonArray rows = service.rows();
        QSet<int> listed;
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            const int id = row.value(QStringLiteral("id")).toInt();
            listed.insert(id);
            Task *task = nullptr;
            for (Task &candidate : tasks) {
                if (candidate.second == isSecond && candidate.id == id)
                    task = &candidate;
            }
            const QString text = QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
            if (!task) {
                fault(QStringLiteral("a row nobody added: %1").arg(text));
                continue;
            }
            const int status = row.value(QStringLiteral("status")).toInt(-1);
            const int code = row.value(QStringLiteral("err_no")).toInt(-1);
            // Tasks of one source and folder that came back from a journal are told apart by
            // their order alone, which a kill may not keep: which of them was stopped is then
            // not known here.
            const bool alike = std::count_if(tasks.cbegin(), tasks.cend(), [&](const Task &other) {
                                   return other.second == isSecond && other.key() == task->key();
                               }) > 1;
            const qint64 done = row.value(QStringLiteral("completed_size")).toInteger(-1);
            const qint64 total = row.value(QStringLiteral("total_size")).toInteger(-1);
            switch (status) {
            case 3:
                if (code != 0)
                    fault(QStringLiteral("a done row with a failure's code: %1").arg(text));
                if (done != total)
                    fault(QStringLiteral("a done row short of its size: %1").arg(text));
                if (!task->checkedDone) {
                    task->checkedDone = true;
                    if (task->upload)
                        checkUploadLanded(*task);
                    else
                        checkDownloadLanded(*task, row.value(QStringLiteral("task_name")).toString());
                }
                break;
            case 4:
                if (code == 0)
                    fault(QStringLiteral("a failed row without a code: %1").arg(text));
                break;
            case 2:
                if (!task->stopped && !alike)
                    fault(QStringLiteral("a row paused though nobody stopped it: %1").arg(text));
                break;
            case 0:
            case 1:
                if (task->stopped && !alike)
                    fault(QStringLiteral("a row stopped by the user runs again by itself: %1").arg(text));
                // A task waiting to be tried again may still say why it failed; one that runs
                // has no failure.
                if (status == 0 && code != 0)
                    fault(QStringLiteral("a running row with a failure's code: %1").arg(text));
                break;
            default:
                fault(QStringLiteral("a row in no state: %1").arg(text));
            }
            if (done < 0 || total < 0 || (total > 0 && done > total))
                fault(QStringLiteral("a row whose sizes do not add up: %1").arg(text));
        }
        for (const Task &task : std::as_const(tasks)) {
            if (task.second == isSecond && !listed.contains(task.id))
                fault(QStringLiteral("task %1 (%2) left the list though nobody deleted it").arg(task.id).arg(task.key()));
        }
    }

    // No file of the user's changed or gone but by the user; the box's names hold only what
    // the user or an upload put there. With `end`, every file of the download folder is
    // one the user had or a download landed whole.
    void checkUserFiles(bool end)
    {
        for (auto it = current.cbegin(); it != current.cend(); ++it) {
            if (fingerprintOf(it.key()) != it.value())
                fault(QStringLiteral("the user's file %1 changed or went, and the user did not ask").arg(it.key()));
        }
        for (auto it = fixed.cbegin(); it != fixed.cend(); ++it) {
            if (fingerprintOf(it.key()) != it.value())
                fault(QStringLiteral("the user's file %1 changed or went, and nobody asked").arg(it.key()));
        }
        for (auto it = landed.cbegin(); it != landed.cend(); ++it) {
            if (fingerprintOf(it.key()) != it.value())
                fault(QStringLiteral("the downloaded file %1 changed or went after it landed").arg(it.key()));
        }
        if (!QFileInfo::exists(box() + QStringLiteral("/in/y.bin")))
            fault(QStringLiteral("the box's /in/y.bin went, and no one removed it"));
        for (const QString &path : filesUnder(box() + QStringLiteral("/in"))) {
            if (fixed.contains(path))
                continue;
            const QByteArray now = fingerprintOf(path);
            bool known = versions.value(path).contains(now);
            for (const QString &source : uploadedInto.value(path))
                known = known || versions.value(source).contains(now);
            if (!now.isEmpty() && !known)
                fault(QStringLiteral("the box's %1 holds %2, which neither the user nor an upload put there")
                          .arg(path, QString::fromLatin1(now)));
        }
        if (!end)
            return;
        // Each download of the folder lands each of its files once, beside what is there.
        QHash<QString, int> copies;
        for (const QString &path : filesUnder(down())) {
            if (path.endsWith(SimTransferParts::kPartSuffix))
                continue;
            const QStringList names = QDir(down()).relativeFilePath(path).split(u'/');
            if (names.size() == 2 && names.at(0) == QLatin1String("sub"))
                ++copies[baseName(names.at(1))];
            if (fixed.contains(path) || landed.contains(path))
                continue;
            // Landed by a task whose done row was never seen (a quit came first): it holds a
            // version of a box file of its name.
            QString source;
            if (names.size() == 2 && names.at(0) == QLatin1String("sub"))
                source = box() + QStringLiteral("/src/sub/") + baseName(names.at(1));
            const QByteArray now = fingerprintOf(path);
            bool known = !source.isEmpty() && versions.value(source).contains(now);
            if (names.size() == 1) {
                for (const QString &candidate : {QStringLiteral("/src/x.bin"), QStringLiteral("/other/x.bin"),
                                                 QStringLiteral("/src/y.bin")}) {
                    if (QFileInfo(candidate).fileName() == baseName(names.at(0)))
                        known = known || versions.value(box() + candidate).contains(now);
                }
            }
            if (!known)
                fault(QStringLiteral("the download folder holds %1 (%2), which no download landed whole")
                          .arg(path, QString::fromLatin1(now)));
        }
        for (auto it = copies.cbegin(); it != copies.cend(); ++it) {
            if (it.value() > folderDownloads)
                fault(QStringLiteral("the download folder holds %1 copies of sub/%2, landed by %3 download(s) of the folder")
                          .arg(it.value()).arg(it.key()).arg(folderDownloads),
                      Known::SecondCopy);
        }
    }

    // Once no task is unfinished, no part file and no box partial is left. A partial the box
    // refused to drop (a road that lost the request's key) is written down as owed, and the
    // next "init" asks again: until then, unless `owedToo`, partials are let be while the
    // service owes any.
    void checkNothingLeft(const QString &when, bool owedToo = false)
    {
        const QString owed = life ? life->module.partJournalPath() + QStringLiteral(".owed") : QString();
        const auto left = [&] {
            const bool owes = !owedToo && !owed.isEmpty() && QFileInfo(owed).size() > 0;
            QStringList found;
            for (const QString &path : leftovers()) {
                if (!exempt.contains(path) && !(owes && path.startsWith(boxPartials())))
                    found.append(path);
            }
            return found;
        };
        // Dropping them is the workers' and the box's business a moment after.
        if (!kv::test::waitUntil([&] { return left().isEmpty(); }, 20000))
            fault(QStringLiteral("%1, left behind: %2").arg(when, left().join(QStringLiteral(", "))));
    }

    bool allDone(const QJsonArray &rows) const
    {
        return std::all_of(rows.begin(), rows.end(), [](const QJsonValue &row) {
            return row.toObject().value(QStringLiteral("status")).toInt() == 3;
        });
    }

    bool settled(const QJsonArray &rows) const
    {
        return std::all_of(rows.begin(), rows.end(), [](const QJsonValue &row) {
            const int status = row.toObject().value(QStringLiteral("status")).toInt();
            return status == 2 || status == 3 || status == 4;
        });
    }

    void settle(int timeoutMs)
    {
        if (!kv::test::waitUntil([&] { return settled(life->rows()); }, timeoutMs))
            fault(QStringLiteral("tasks still run %1 s later: %2")
                      .arg(timeoutMs / 1000)
                      .arg(QString::fromUtf8(QJsonDocument(life->rows()).toJson(QJsonDocument::Compact))));
    }

    void checkAll()
    {
        if (!life)
            return;
        checkRows(*life, false);
        checkUserFiles(false);
        const QJsonArray rows = life->rows();
        if (allDone(rows))
            checkNothingLeft(rows.isEmpty() ? QStringLiteral("with no task listed") : QStringLiteral("with every task done"));
    }

    void step(const Action &action)
    {
        switch (action.act) {
        case Act::Upload:
        case Act::Download:
            add(*life, action.act == Act::Upload, std::abs(action.a), false);
            break;
        case Act::Stop:
            stop(std::abs(action.a));
            break;
        case Act::Start:
            start(std::abs(action.a));
            break;
        case Act::Delete:
            remove(std::abs(action.a));
            break;
        case Act::Quit:
            restart(false, 0);
            break;
        case Act::Kill:
            restart(true, kKillWindows[std::abs(action.b) % 4]);
            break;
        case Act::Write:
            write(std::abs(action.a) % 10, WriteKind(std::abs(action.b) % 5), std::abs(action.c));
            break;
        case Act::Road:
            road->arm(RoadFault(std::abs(action.a) % 7), std::abs(action.b), std::abs(action.c) % 3 + 1);
            break;
        case Act::Second:
            secondClient(std::abs(action.a) % 2 == 0, std::abs(action.b), std::abs(action.c));
            break;
        case Act::Settle:
            settle(60000);
            break;
        case Act::Wait:
            QThread::msleep(static_cast<unsigned long>(kWaits[std::abs(action.a) % 4]));
            break;
        case Act::Slow: {
            static constexpr int kSlowUs[] = {0, 300, 1500};
            road->setSlow(kSlowUs[std::abs(action.a) % 3]);
            streams().slowUs = kSlowUs[std::abs(action.a) % 3] * 4;
            break;
        }
        }
    }
};

TrialWorld::TrialWorld(bool strict)
    : d(std::make_unique<Impl>())
{
    d->strict = strict;
    {
        QMutexLocker locker(&logRing().mutex);
        logRing().lines.clear();
    }
    d->before = qInstallMessageHandler(keepLine);
    d->isReady = d->setUp();
}

TrialWorld::~TrialWorld()
{
    d->second.reset();
    d->life.reset();
    d->road.reset();
    d->privatePort.stop();
    streams().slowUs = 0;
    qInstallMessageHandler(d->before);
}

bool TrialWorld::ready() const
{
    return d->isReady;
}

void TrialWorld::apply(const Action &action)
{
    std::ostringstream text;
    text << action;
    d->steps.append(QString::fromStdString(text.str()));
    if (!d->life)
        return;
    d->step(action);
    for (const QString &done : d->road->takeDone())
        d->steps.append(QStringLiteral("  road: ") + done);
    d->checkAll();
}

void TrialWorld::finish()
{
    d->steps.append(QStringLiteral("finish"));
    if (!d->life)
        return;
    d->road->clear();
    streams().slowUs = 0;
    // Every task started again on a clean road ends done; a few rounds, as a retry on a
    // machine this busy may meet a stall of its own.
    for (int round = 0; round < 3; ++round) {
        const QJsonArray rows = d->life->rows();
        if (d->allDone(rows))
            break;
        QJsonArray stopped;
        for (const QJsonValue &row : rows) {
            const int status = row.toObject().value(QStringLiteral("status")).toInt();
            if (status == 2)
                stopped.append(row.toObject().value(QStringLiteral("id")));
        }
        for (const QJsonValue &id : std::as_const(stopped)) {
            kv::test::waitUntil([&] {
                d->life->call("start", {{QStringLiteral("task_list"), QJsonArray{id}}});
                return Impl::rowOf(d->life->rows(), id.toInt()).value(QStringLiteral("status")).toInt() != 2;
            });
        }
        d->life->call("retry", {{QStringLiteral("task_list"), QJsonArray{}}});
        for (Task &task : d->tasks)
            task.stopped = false;
        d->settle(120000);
    }
    d->checkRows(*d->life, false);
    for (const QJsonValue &value : d->life->rows()) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("status")).toInt() != 3)
            d->fault(QStringLiteral("on a clean road, started again, a task does not end done: %1")
                         .arg(QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact))));
    }
    d->checkUserFiles(false);
    d->life->call("del", {{QStringLiteral("task_list"), QJsonArray{}}});
    d->tasks.clear();
    // The next "init" asks the box again for what it owes: then nothing at all is left.
    d->checkNothingLeft(QStringLiteral("with every task deleted"));
    d->life->call("init", d->initBody());
    d->checkNothingLeft(QStringLiteral("with every task deleted and the road named again"), true);
    d->checkUserFiles(true);
    for (const QString &done : d->road->takeDone())
        d->steps.append(QStringLiteral("  road: ") + done);
}

const QStringList &TrialWorld::faults() const
{
    return d->faults;
}

QString TrialWorld::story() const
{
    QString text = QStringLiteral("steps:\n  ") + d->steps.join(QStringLiteral("\n  "));
    QMutexLocker locker(&logRing().mutex);
    text += QStringLiteral("\nthe service's last log lines:\n");
    for (const QString &line : logRing().lines)
        text += QStringLiteral("  ") + line + u'\n';
    return text;
}

QStringList play(const std::vector<Action> &actions, QString *story, bool strict)
{
    TrialWorld world(strict);
    if (!world.ready())
        return {QStringLiteral("the trial's world could not be made")};
    for (const Action &action : actions) {
        world.apply(action);
        if (!world.faults().isEmpty())
            break;
    }
    if (world.faults().isEmpty())
        world.finish();
    if (story)
        *story = world.story();
    return world.faults();
}

} // namespace kv::test::trial
