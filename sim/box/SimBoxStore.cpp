#include "sim/box/SimBoxStore.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxKeptJson.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

namespace kv::sim {

namespace {

constexpr int kFormat = 1;
// A box has a few disks; a file naming more is not one it wrote.
constexpr qsizetype kMostDisks = 64;

// The bounds together keep every state the box can hold within what it writes, so nothing is
// ever left out to make its text fit.
static_assert(SimBoxFiles::kMostRecycleBytes + SimBoxFiles::kMostShareBytes + SimBoxFiles::kMostRecentBytes
                      + SimBoxState::kMostLoginBytes + SimBoxState::kMostAccountBytes + SimBoxUserFiles::kMostTagBytes
                      + SimBoxUserFiles::kMostFavoriteBytes + SimBoxStore::kMostOtherBytes
                  <= SimBoxStore::kMostWrittenBytes);
static_assert(SimBoxStore::kMostWrittenBytes <= SimBoxStore::kMostStateBytes);

// ---- reading: every member by its type, a wrong type read as missing

QString text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

qint64 integer(const QJsonObject &object, const char *key, qint64 otherwise = 0)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toInteger(otherwise) : otherwise;
}

bool flag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toBool(false);
}

QStringList texts(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray()) {
        if (item.isString())
            list.append(item.toString());
    }
    return list;
}

SimBoxFiles::Entry entryOf(const QJsonObject &object)
{
    SimBoxFiles::Entry entry;
    entry.name = text(object, "name");
    entry.path = text(object, "path");
    entry.isDir = flag(object, "isDir");
    entry.size = quint64(std::max<qint64>(0, integer(object, "size")));
    entry.mtime = quint64(std::max<qint64>(0, integer(object, "mtime")));
    entry.subFileCount = qint32(integer(object, "subFileCount"));
    return entry;
}

// ---- the parts, as the file holds them: each entry in the form the lists measure it by

template<typename List, typename Form>
QJsonArray arrayOf(const List &list, Form form)
{
    QJsonArray array;
    for (const auto &item : list)
        array.append(form(item));
    return array;
}

QJsonObject fileTagsObject(const QHash<QString, QStringList> &fileTags)
{
    QJsonObject object;
    for (auto it = fileTags.cbegin(); it != fileTags.cend(); ++it)
        object.insert(it.key(), QJsonArray::fromStringList(it.value()));
    return object;
}

using Part = SimBoxStore::Part;

// One list taken up newest first within its bounds: the first entry that would pass them ends
// the taking, and it and every older one are left out, as the box keeps the longest run of its
// newest. Entries that cannot be read are left out too, counted apart.
class Taking
{
public:
    Taking(SimBoxStore::Reading &reading, Part part, qsizetype most, qsizetype budget)
        : m_reading(reading)
        , m_part(part)
        , m_most(most)
        , m_budget(budget)
    {
    }
    ~Taking()
    {
        if (m_beyond > 0)
            m_reading.beyond[m_part] += m_beyond;
        if (m_unreadable > 0)
            m_reading.unreadable[m_part] += m_unreadable;
    }
    Taking(const Taking &) = delete;
    Taking &operator=(const Taking &) = delete;

    // Whether an entry taking these bytes (and `named` of what a second bound counts) is
    // taken; once one is not, none after it is.
    bool take(qsizetype bytes, qsizetype named = 0, qsizetype mostNamed = std::numeric_limits<qsizetype>::max())
    {
        if (m_full || m_count >= m_most || m_bytes + bytes > m_budget || m_named + named > mostNamed) {
            m_full = true;
            ++m_beyond;
            return false;
        }
        ++m_count;
        m_bytes += bytes;
        m_named += named;
        return true;
    }
    // Whether the next entry is past the bounds already, so it need not be read.
    bool full() const { return m_full; }
    void beyond() { ++m_beyond; }
    void unreadable() { ++m_unreadable; }
    qsizetype named() const { return m_named; }

private:
    SimBoxStore::Reading &m_reading;
    Part m_part;
    qsizetype m_most;
    qsizetype m_budget;
    qsizetype m_count = 0;
    qsizetype m_bytes = 0;
    qsizetype m_named = 0;
    qsizetype m_beyond = 0;
    qsizetype m_unreadable = 0;
    bool m_full = false;
};

// Reads each entry of a kept list within its bounds: an entry past them is counted without
// being read, and `read` takes up the rest (taking it, or saying it is unreadable).
template<typename Read>
void takeEach(const QJsonArray &list, Taking &taking, Read read)
{
    for (const QJsonValue &value : list) {
        if (taking.full()) {
            taking.beyond();
            continue;
        }
        read(value);
    }
}

// Read from a file that was in the user's hands: what a box's own run could not have made
// is dropped here already (the box checks the rest against its disk).
bool soundRecycleEntry(const SimBoxFiles::RecycleEntry &entry)
{
    return entry.id > 0 && SimBoxFiles::isValidName(entry.name)
           && entry.path == QStringLiteral("/.recycle/%1/%2").arg(entry.id).arg(entry.name);
}

SimBoxFiles::Kept keptFiles(const QJsonObject &object, SimBoxStore::Reading &reading)
{
    SimBoxFiles::Kept kept;
    {
        Taking taking(reading, Part::RecycleEntries, SimBoxFiles::kMostRecycleEntries, SimBoxFiles::kMostRecycleBytes);
        // Each entry is read, those past the bounds too: the bin still holds their items, which
        // are listed again with them where it has room, from where they were deleted.
        for (const QJsonValue &value : object.value(QStringLiteral("recycle")).toArray()) {
            const QJsonObject item = value.toObject();
            SimBoxFiles::RecycleEntry entry;
            entry.id = integer(item, "id");
            entry.name = text(item, "name");
            entry.path = text(item, "path");
            entry.originalPath = text(item, "originalPath");
            entry.size = quint64(std::max<qint64>(0, integer(item, "size")));
            entry.mtime = quint64(std::max<qint64>(0, integer(item, "mtime")));
            entry.dtime = quint64(std::max<qint64>(0, integer(item, "dtime")));
            entry.isDir = flag(item, "isDir");
            if (!value.isObject() || !soundRecycleEntry(entry))
                taking.unreadable();
            else if (taking.take(SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(entry))))
                kept.recycle.append(entry);
            else
                kept.recycleLeftOut.append(entry);
        }
    }
    kept.nextRecycleId = integer(object, "nextRecycleId", 1);
    kept.surviveTime = integer(object, "surviveTime", 30);
    {
        Taking taking(reading, Part::ShareLinks, SimBoxFiles::kMostShareLinks, SimBoxFiles::kMostShareBytes);
        takeEach(object.value(QStringLiteral("shares")).toArray(), taking, [&](const QJsonValue &value) {
            if (!value.isObject()) {
                taking.unreadable();
                return;
            }
            const QJsonObject item = value.toObject();
            SimBoxFiles::ShareLink link;
            link.shareId = quint64(std::max<qint64>(0, integer(item, "shareId")));
            link.shareUserId = quint64(std::max<qint64>(0, integer(item, "shareUserId")));
            link.shareUrl = text(item, "shareUrl");
            link.sharePw = text(item, "sharePw");
            link.shareExpect = quint64(std::max<qint64>(0, integer(item, "shareExpect")));
            link.shareCreateTime = quint64(std::max<qint64>(0, integer(item, "shareCreateTime")));
            link.shareHasPw = flag(item, "shareHasPw");
            link.shareStatus = qint32(integer(item, "shareStatus"));
            link.shareName = text(item, "shareName");
            link.paths = texts(item.value(QStringLiteral("paths")));
            link.type = qint32(integer(item, "type"));
            link.shareKey = text(item, "shareKey");
            if (taking.take(SimBoxKeptJson::bytes(SimBoxKeptJson::shareLink(link)), link.paths.size(),
                            SimBoxFiles::kMostSharedPaths))
                kept.shares.append(link);
        });
    }
    kept.nextShareId = quint64(std::max<qint64>(0, integer(object, "nextShareId", 1001)));
    {
        // The box's own log: a newest record naming more files than the log takes keeps the
        // first of them, as the box cuts one it makes.
        Taking taking(reading, Part::ActivityRecords, SimBoxFiles::kMostRecentRecords, SimBoxFiles::kMostRecentBytes);
        takeEach(object.value(QStringLiteral("recent")).toArray(), taking, [&](const QJsonValue &value) {
            const QJsonObject item = value.toObject();
            SimBoxFiles::RecentRecord record;
            record.logId = integer(item, "logId");
            record.userId = qint32(integer(item, "userId"));
            record.bucketId = qint32(integer(item, "bucketId", 1));
            record.recordType = integer(item, "recordType");
            record.time = integer(item, "time");
            record.hidden = flag(item, "hidden");
            if (!value.isObject() || record.logId <= 0) {
                taking.unreadable();
                return;
            }
            const QJsonArray files = item.value(QStringLiteral("files")).toArray();
            const bool newest = kept.recent.isEmpty();
            qsizetype bytes = SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
            for (const QJsonValue &file : files) {
                const SimBoxFiles::Entry entry = entryOf(file.toObject());
                const qsizetype more = SimBoxKeptJson::bytes(SimBoxKeptJson::fileEntry(entry));
                if (newest && (record.files.size() >= SimBoxFiles::kMostRecentFiles || bytes + more > SimBoxFiles::kMostRecentBytes))
                    break;
                record.files.append(entry);
                bytes += more;
            }
            if (taking.take(bytes, record.files.size(), SimBoxFiles::kMostRecentFiles))
                kept.recent.append(record);
        });
    }
    kept.nextLogId = integer(object, "nextLogId", 1);
    return kept;
}

SimBoxUserFiles::Kept keptUserFiles(const QJsonObject &object, SimBoxStore::Reading &reading)
{
    SimBoxUserFiles::Kept kept;
    // The tags and the tagged files share their bytes; tags first, as the user made them.
    qsizetype tagBytes = 0;
    {
        Taking taking(reading, Part::Tags, SimBoxUserFiles::kMostTags, SimBoxUserFiles::kMostTagBytes);
        for (const QJsonValue &value : object.value(QStringLiteral("tags")).toArray()) {
            if (!value.isString() || kept.tags.contains(value.toString())) {
                taking.unreadable();
                continue;
            }
            const qsizetype bytes = SimBoxKeptJson::bytes(value.toString());
            if (taking.take(bytes)) {
                kept.tags.append(value.toString());
                tagBytes += bytes;
            }
        }
    }
    {
        Taking taking(reading, Part::TaggedFiles, SimBoxUserFiles::kMostTaggedPaths, SimBoxUserFiles::kMostTagBytes - tagBytes);
        const QJsonObject fileTags = object.value(QStringLiteral("fileTags")).toObject();
        for (auto it = fileTags.constBegin(); it != fileTags.constEnd(); ++it) {
            if (taking.full()) {
                taking.beyond();
                continue;
            }
            // A file keeps the tags the box knows, as many as the box takes.
            QStringList tags;
            for (const QString &tag : texts(it.value())) {
                if (kept.tags.contains(tag) && !tags.contains(tag))
                    tags.append(tag);
            }
            if (tags.isEmpty())
                taking.unreadable();
            else if (taking.take(SimBoxKeptJson::bytes(it.key(), tags)))
                kept.fileTags.insert(it.key(), tags);
        }
    }
    {
        // Oldest mark first: the newest are at the end, and are taken first.
        Taking taking(reading, Part::Favourites, SimBoxUserFiles::kMostFavorites, SimBoxUserFiles::kMostFavoriteBytes);
        const QJsonArray marks = object.value(QStringLiteral("favorites")).toArray();
        QSet<QString> marked;
        for (qsizetype at = marks.size() - 1; at >= 0; --at) {
            if (taking.full()) {
                taking.beyond();
                continue;
            }
            const QJsonValue value = marks.at(at);
            const QJsonObject item = value.toObject();
            const QString path = text(item, "path");
            const bool taken = marked.contains(path);
            marked.insert(path);
            if (!value.isObject() || path.isEmpty() || taken)
                taking.unreadable();
            else if (taking.take(SimBoxKeptJson::bytes(SimBoxKeptJson::favorite(path, integer(item, "addTime")))))
                kept.favorites.append({path, integer(item, "addTime")});
        }
        std::reverse(kept.favorites.begin(), kept.favorites.end());
    }
    return kept;
}

QJsonObject rootOf(const SimBoxStore::State &state)
{
    QJsonObject root{{QStringLiteral("format"), kFormat}};
    QJsonObject box;
    if (!state.nickname.isEmpty())
        box.insert(QStringLiteral("nickname"), state.nickname);
    if (!state.firmwareVersion.isEmpty())
        box.insert(QStringLiteral("firmwareVersion"), state.firmwareVersion);
    root.insert(QStringLiteral("box"), box);
    QJsonObject diskNames;
    for (const auto &[diskId, name] : state.diskNames)
        diskNames.insert(diskId, name);
    root.insert(QStringLiteral("diskNames"), diskNames);
    if (state.accounts)
        root.insert(QStringLiteral("accounts"), arrayOf(*state.accounts, SimBoxKeptJson::account));
    root.insert(QStringLiteral("loginHistory"), arrayOf(state.loginHistory, SimBoxKeptJson::loginRecord));
    if (state.admin)
        root.insert(QStringLiteral("admin"), QJsonObject{{QStringLiteral("ledStatus"), state.admin->ledStatus},
                                                         {QStringLiteral("fanStartTemperature"), state.admin->fanStartTemperature},
                                                         {QStringLiteral("smbStatus"), state.admin->smbStatus},
                                                         {QStringLiteral("smbUser"), state.admin->smbUser}});
    const SimBoxFiles::Kept &files = state.files;
    root.insert(QStringLiteral("files"),
                QJsonObject{{QStringLiteral("recycle"), arrayOf(files.recycle, SimBoxKeptJson::recycleEntry)},
                            {QStringLiteral("nextRecycleId"), files.nextRecycleId},
                            {QStringLiteral("surviveTime"), files.surviveTime},
                            {QStringLiteral("shares"), arrayOf(files.shares, SimBoxKeptJson::shareLink)},
                            {QStringLiteral("nextShareId"), qint64(files.nextShareId)},
                            {QStringLiteral("recent"), arrayOf(files.recent, SimBoxKeptJson::recentRecord)},
                            {QStringLiteral("nextLogId"), files.nextLogId}});
    if (state.userFiles) {
        QJsonArray favorites;
        for (const auto &mark : state.userFiles->favorites)
            favorites.append(SimBoxKeptJson::favorite(mark.first, mark.second));
        root.insert(QStringLiteral("userFiles"),
                    QJsonObject{{QStringLiteral("tags"), QJsonArray::fromStringList(state.userFiles->tags)},
                                {QStringLiteral("fileTags"), fileTagsObject(state.userFiles->fileTags)},
                                {QStringLiteral("favorites"), favorites}});
    }
    if (!state.encryptedSpace.isEmpty())
        root.insert(QStringLiteral("encryptedSpace"), QJsonObject{{QStringLiteral("password"), state.encryptedSpace}});
    return root;
}

// Writes `bytes` to a new file beside `path` (the user's alone), gives it the name and syncs
// the folder, so the new name survives a power cut as the new text does.
bool writeWhole(const QString &path, const QByteArray &bytes, QString *why)
{
    const QString fresh = path + QStringLiteral(".new-%1").arg(::getpid());
    const QByteArray native = QFile::encodeName(fresh);
    ::unlink(native.constData());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    const auto fail = [&](const QString &what) {
        if (why)
            *why = QStringLiteral("%1 %2: %3").arg(what, fresh, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    if (fd < 0)
        return fail(QStringLiteral("cannot make"));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const bool failed = fail(QStringLiteral("cannot write"));
            ::close(fd);
            ::unlink(native.constData());
            return failed;
        }
        done += written;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const bool failed = fail(QStringLiteral("cannot write"));
        ::unlink(native.constData());
        return failed;
    }
    if (::rename(native.constData(), QFile::encodeName(path).constData()) != 0) {
        const bool failed = fail(QStringLiteral("cannot rename"));
        ::unlink(native.constData());
        return failed;
    }
    // The file is whole either way; a folder that cannot be synced (some file systems refuse)
    // leaves only the name's durability to the file system.
    const int folder = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

quint64 digestOf(const QByteArray &bytes)
{
    return XXH3_64bits(bytes.constData(), size_t(bytes.size()));
}

} // namespace

SimBoxStore::SimBoxStore(QString stateFile)
    : m_stateFile(std::move(stateFile))
{
    // One at a time: a digest takes a core for a second or more, and the next is seldom
    // needed before the last one is made.
    m_digesters.setMaxThreadCount(1);
}

SimBoxStore::~SimBoxStore()
{
    // A digest not begun is needed by no save any more.
    m_digesters.clear();
    m_digesters.waitForDone();
}

void SimBoxStore::setDigestGate(std::function<void()> gate)
{
    QMutexLocker locker(&m_digestMutex);
    m_digestGate = std::move(gate);
}

void SimBoxStore::setDigestMade(std::function<void()> made)
{
    QMutexLocker locker(&m_digestMutex);
    m_onDigestMade = std::move(made);
}

bool SimBoxStore::digestAccounts(QList<SimBoxState::Account> &accounts, Waiting waiting)
{
    QMutexLocker locker(&m_digestMutex);
    for (;;) {
        bool missing = false;
        for (const SimBoxState::Account &account : std::as_const(accounts)) {
            // A password taken up from the file is there as its digest only, and stays as it was.
            if (account.password.isEmpty())
                continue;
            const auto made = m_digests.constFind(account.userName);
            if (made != m_digests.cend() && made->first == account.password)
                continue;
            missing = true;
            const QPair<QString, QString> wanted{account.userName, account.password};
            if (m_making.contains(wanted))
                continue;
            m_making.insert(wanted);
            m_digesters.start([this, wanted] {
                std::function<void()> gate;
                {
                    QMutexLocker held(&m_digestMutex);
                    gate = m_digestGate;
                }
                if (gate)
                    gate();
                const QString digest = SimBoxState::keptSecret(wanted.second);
                QMutexLocker held(&m_digestMutex);
                m_digests.insert(wanted.first, {wanted.second, digest});
                m_making.remove(wanted);
                m_digestMade.wakeAll();
                if (m_onDigestMade)
                    m_onDigestMade();
            });
        }
        if (!missing)
            break;
        if (waiting == Waiting::Never)
            return false;
        m_digestMade.wait(&m_digestMutex);
    }
    for (SimBoxState::Account &account : accounts) {
        if (!account.password.isEmpty())
            account.passwordDigest = m_digests.value(account.userName).second;
        account.password.clear();
    }
    return true;
}

SimBoxStore::Reading SimBoxStore::read(const QByteArray &bytes)
{
    Reading reading;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        reading.problems << QStringLiteral("it is not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset);
        return reading;
    }
    if (!document.isObject()) {
        reading.problems << QStringLiteral("it holds no JSON object");
        return reading;
    }
    const QJsonObject root = document.object();
    QStringList &problems = reading.problems;
    State state;
    const qint64 format = integer(root, "format", -1);
    if (format != kFormat)
        problems << QStringLiteral("its format is %1, not %2; what could be read was taken up").arg(format).arg(kFormat);
    // A part of the wrong type is said and left out; the others are taken up.
    const auto part = [&](const char *key, const char *words) -> std::optional<QJsonObject> {
        const QJsonValue value = root.value(QLatin1String(key));
        if (value.isUndefined())
            return std::nullopt;
        if (!value.isObject()) {
            problems << QStringLiteral("its %1 could not be read and were left out").arg(QLatin1String(words));
            return std::nullopt;
        }
        return value.toObject();
    };

    if (const auto kept = part("box", "box's name and firmware")) {
        state.nickname = text(*kept, "nickname");
        if (state.nickname.size() > SimBoxState::kMostNameChars) {
            problems << QStringLiteral("its box's name was longer than a name the box takes and was left out");
            state.nickname.clear();
        }
        state.firmwareVersion = text(*kept, "firmwareVersion").left(SimBoxState::kMostNameChars);
    }
    if (const auto kept = part("diskNames", "disks' names")) {
        Taking taking(reading, Part::DiskNames, kMostDisks, std::numeric_limits<qsizetype>::max());
        for (auto it = kept->constBegin(); it != kept->constEnd(); ++it) {
            const QString name = it.value().toString();
            if (!it.value().isString() || name.isEmpty() || name.size() > SimBoxState::kMostNameChars
                || it.key().size() > SimBoxState::kMostNameChars)
                taking.unreadable();
            else if (taking.take(0))
                state.diskNames.append({it.key(), name});
        }
    }
    if (root.contains(QStringLiteral("accounts"))) {
        QList<SimBoxState::Account> accounts;
        {
            Taking taking(reading, Part::Accounts, SimBoxState::kMostAccounts, SimBoxState::kMostAccountBytes);
            takeEach(root.value(QStringLiteral("accounts")).toArray(), taking, [&](const QJsonValue &value) {
                const QJsonObject item = value.toObject();
                SimBoxState::Account account;
                account.userId = integer(item, "userId");
                account.userName = text(item, "userName");
                account.passwordDigest = text(item, "passwordDigest");
                account.nickname = text(item, "nickname");
                account.image = text(item, "image");
                account.isAdmin = flag(item, "isAdmin");
                account.homePath = text(item, "homePath");
                const bool taken = std::any_of(accounts.cbegin(), accounts.cend(), [&](const SimBoxState::Account &other) {
                    return other.userId == account.userId || other.userName == account.userName;
                });
                if (!value.isObject() || account.userId <= 0 || account.userName.isEmpty()
                    || account.userName.size() > SimBoxState::kMostNameChars || taken)
                    taking.unreadable();
                else if (taking.take(SimBoxKeptJson::bytes(SimBoxKeptJson::account(account))))
                    accounts.append(account);
            });
        }
        // The box is never left without its administrator.
        if (std::any_of(accounts.cbegin(), accounts.cend(), [](const SimBoxState::Account &a) { return a.isAdmin; }))
            state.accounts = accounts;
        else
            problems << QStringLiteral("its accounts name no administrator and were left out");
    }
    if (root.contains(QStringLiteral("loginHistory"))) {
        // The box's own history: cut as the box cuts a record it writes.
        Taking taking(reading, Part::SignIns, SimBoxState::kMostLoginRecords, SimBoxState::kMostLoginBytes);
        takeEach(root.value(QStringLiteral("loginHistory")).toArray(), taking, [&](const QJsonValue &value) {
            if (!value.isObject()) {
                taking.unreadable();
                return;
            }
            const QJsonObject item = value.toObject();
            SimBoxState::LoginRecord record;
            record.userId = integer(item, "userId");
            record.userName = text(item, "userName").left(SimBoxState::kMostRecordChars);
            record.userNickname = text(item, "userNickname").left(SimBoxState::kMostRecordChars);
            record.clientModel = text(item, "clientModel").left(SimBoxState::kMostRecordChars);
            record.clientIp = text(item, "clientIp").left(SimBoxState::kMostRecordChars);
            record.loginType = integer(item, "loginType");
            record.loginTime = quint64(std::max<qint64>(0, integer(item, "loginTime")));
            record.headerPath = text(item, "headerPath").left(SimBoxState::kMostRecordChars);
            if (taking.take(SimBoxKeptJson::bytes(SimBoxKeptJson::loginRecord(record))))
                state.loginHistory.append(record);
        });
    }
    if (const auto kept = part("admin", "administration settings")) {
        SimBoxAdmin::Settings settings;
        settings.ledStatus = qint32(integer(*kept, "ledStatus", settings.ledStatus));
        settings.fanStartTemperature = qint32(integer(*kept, "fanStartTemperature", settings.fanStartTemperature));
        settings.smbStatus = qint32(integer(*kept, "smbStatus", settings.smbStatus));
        settings.smbUser = text(*kept, "smbUser").left(SimBoxState::kMostNameChars);
        state.admin = settings;
    }
    if (const auto kept = part("files", "recycle bin, share links and activity log"))
        state.files = keptFiles(*kept, reading);
    if (const auto kept = part("userFiles", "tags and favourites"))
        state.userFiles = keptUserFiles(*kept, reading);
    if (const auto kept = part("encryptedSpace", "encrypted space's settings")) {
        state.encryptedSpace = text(*kept, "password");
        if (state.encryptedSpace.size() > SimBoxKeptJson::kMostDigestChars) {
            problems << QStringLiteral("its encrypted space's password is no digest the box makes and was left out");
            state.encryptedSpace.clear();
        }
    }
    if (!reading.unreadable.isEmpty())
        problems << QStringLiteral("these could not be read and were left out: %1").arg(countsInWords(reading.unreadable));
    if (!reading.beyond.isEmpty())
        problems << QStringLiteral("it held more than the box keeps: its newest entries were taken up, and these were "
                                   "left out: %1")
                        .arg(countsInWords(reading.beyond));
    reading.state = std::move(state);
    return reading;
}

QByteArray SimBoxStore::write(const State &state)
{
    return QJsonDocument(rootOf(state)).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> SimBoxStore::writable(const State &state, QString *why)
{
    // Every list is held within its bytes as it grows, so this never leaves anything out: a
    // text past the reader's limit could only come of a fault, and is refused whole.
    QByteArray bytes = write(state);
    if (bytes.size() > kMostStateBytes) {
        if (why)
            *why = QStringLiteral("the box's state would be %1 bytes, more than its next start reads (%2); the earlier "
                                  "state stands")
                       .arg(bytes.size())
                       .arg(kMostStateBytes);
        return std::nullopt;
    }
    return bytes;
}

QString SimBoxStore::partCode(Part part)
{
    switch (part) {
    case Part::Accounts: return QStringLiteral("accounts");
    case Part::SignIns: return QStringLiteral("signIns");
    case Part::RecycleEntries: return QStringLiteral("binEntries");
    case Part::ShareLinks: return QStringLiteral("shareLinks");
    case Part::ActivityRecords: return QStringLiteral("activityRecords");
    case Part::Tags: return QStringLiteral("tags");
    case Part::TaggedFiles: return QStringLiteral("taggedFiles");
    case Part::Favourites: return QStringLiteral("favourites");
    case Part::DiskNames: return QStringLiteral("diskNames");
    }
    return {};
}

QString SimBoxStore::countsInWords(const Counts &counts)
{
    QStringList said;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const bool one = it.value() == 1;
        QString words;
        switch (it.key()) {
        case Part::Accounts: words = one ? QStringLiteral("account") : QStringLiteral("accounts"); break;
        case Part::SignIns: words = one ? QStringLiteral("sign-in record") : QStringLiteral("sign-in records"); break;
        case Part::RecycleEntries: words = one ? QStringLiteral("recycle bin entry") : QStringLiteral("recycle bin entries"); break;
        case Part::ShareLinks: words = one ? QStringLiteral("share link") : QStringLiteral("share links"); break;
        case Part::ActivityRecords: words = one ? QStringLiteral("activity record") : QStringLiteral("activity records"); break;
        case Part::Tags: words = one ? QStringLiteral("tag") : QStringLiteral("tags"); break;
        case Part::TaggedFiles: words = one ? QStringLiteral("tagged file") : QStringLiteral("tagged files"); break;
        case Part::Favourites: words = one ? QStringLiteral("favourite") : QStringLiteral("favourites"); break;
        case Part::DiskNames: words = one ? QStringLiteral("disk's name") : QStringLiteral("disks' names"); break;
        }
        said << QStringLiteral("%1 %2").arg(QLocale(QLocale::English).toString(it.value()), words);
    }
    return said.join(QStringLiteral(", "));
}

SimBoxStore::State SimBoxStore::stateOf(SimBox &box)
{
    return *stateOf(box, Waiting::ForDigests);
}

std::optional<SimBoxStore::State> SimBoxStore::stateOf(SimBox &box, Waiting waiting)
{
    SimBoxState &boxState = *box.state();
    State state;
    state.nickname = boxState.identity().nickname;
    state.firmwareVersion = boxState.firmware().version;
    for (const SimBoxState::Disk &disk : boxState.disks())
        state.diskNames.append({disk.diskId, disk.nickname});
    // A password set in this run is kept as a digest only.
    QList<SimBoxState::Account> accounts = boxState.accounts();
    if (!digestAccounts(accounts, waiting))
        return std::nullopt;
    state.accounts = accounts;
    state.loginHistory = boxState.loginHistory();
    state.admin = box.admin().settings();
    state.files = boxState.files().kept();
    state.userFiles = box.userFiles().kept();
    state.encryptedSpace = box.encryptSpace().keptPassword();
    return state;
}

QStringList SimBoxStore::apply(SimBox &box, const State &kept)
{
    QStringList problems;
    SimBoxState &state = *box.state();
    if (!kept.nickname.isEmpty())
        state.setNickname(kept.nickname);
    if (!kept.firmwareVersion.isEmpty()) {
        SimBoxState::Firmware firmware = state.firmware();
        firmware.version = kept.firmwareVersion;
        state.setFirmware(firmware);
    }
    for (const auto &[diskId, name] : kept.diskNames)
        state.renameDisk(diskId, name);
    if (kept.accounts)
        state.setAccounts(*kept.accounts);
    // Added oldest first: the history lists the newest first.
    for (auto it = kept.loginHistory.crbegin(); it != kept.loginHistory.crend(); ++it)
        state.addLoginRecord(*it);
    if (kept.admin) {
        SimBoxAdmin::Settings settings = box.admin().settings();
        settings.ledStatus = kept.admin->ledStatus;
        settings.fanStartTemperature = kept.admin->fanStartTemperature;
        settings.smbStatus = kept.admin->smbStatus;
        settings.smbUser = kept.admin->smbUser;
        box.admin().restoreKept(settings);
    }
    // Taken up even when the file had none: what the bin holds is listed in it again.
    problems << state.files().restoreKept(kept.files);
    if (kept.userFiles) {
        // Tags and favourites name paths of this box only.
        SimBoxUserFiles::Kept userFiles;
        userFiles.tags = kept.userFiles->tags;
        int dropped = 0;
        for (auto it = kept.userFiles->fileTags.cbegin(); it != kept.userFiles->fileTags.cend(); ++it) {
            // Named as the box names paths, a link on the way and all: what the user marked
            // stays marked, though nothing is reached through the link.
            if (state.files().place(it.key()).local)
                userFiles.fileTags.insert(it.key(), it.value());
            else
                ++dropped;
        }
        for (const auto &mark : kept.userFiles->favorites) {
            if (state.files().place(mark.first).local)
                userFiles.favorites.append(mark);
            else
                ++dropped;
        }
        box.userFiles().restoreKept(userFiles);
        if (dropped > 0)
            problems << (dropped == 1 ? QStringLiteral("1 tag or favourite naming no path of the box was left out")
                                      : QStringLiteral("%1 tags or favourites naming no path of the box were left out")
                                            .arg(dropped));
    }
    if (!kept.encryptedSpace.isEmpty() && !box.encryptSpace().restorePassword(kept.encryptedSpace))
        problems << QStringLiteral("the encrypted space's password could not be read: the space stays closed");
    return problems;
}

QStringList SimBoxStore::restore(SimBox &box, const QByteArray &bytes)
{
    Reading reading = read(bytes);
    if (reading.state)
        reading.problems << apply(box, *reading.state);
    return reading.problems;
}

SimBoxStore::Small SimBoxStore::smallOf(SimBox &box)
{
    const SimBoxAdmin::Settings admin = box.admin().settings();
    return {admin.ledStatus, admin.fanStartTemperature, admin.smbStatus, admin.smbUser, box.encryptSpace().keptPassword()};
}

quint64 SimBoxStore::changesOf(SimBox &box)
{
    // Each counter only goes up, so the sum moves whenever one of them does.
    return box.state()->changeCount() + box.userFiles().changeCount();
}

void SimBoxStore::removeLeftovers() const
{
    // A run cut short during a write leaves its new file; with the lock held no other run of
    // this user writes one now. Another account's file is not ours to remove.
    const QFileInfo state(m_stateFile);
    const QDir folder = state.dir();
    const QStringList names = folder.entryList({state.fileName() + QStringLiteral(".new-*")},
                                               QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QByteArray native = QFile::encodeName(folder.filePath(name));
        struct stat status {};
        if (::lstat(native.constData(), &status) == 0 && status.st_uid == ::geteuid() && !S_ISDIR(status.st_mode))
            ::unlink(native.constData());
    }
}

SimBoxStore::Loaded SimBoxStore::load(SimBox &box)
{
    removeLeftovers();
    Loaded loaded;
    const QFileInfo info(m_stateFile);
    if (!info.exists() && !info.isSymLink()) {
        loaded.problems << box.state()->files().restoreKept({});
        return loaded;
    }
    loaded.found = true;
    QString damage;
    QByteArray bytes;
    if (info.isSymLink() || !info.isFile()) {
        damage = QStringLiteral("it is not a plain file");
    } else if (info.size() > kMostReadBytes) {
        damage = QStringLiteral("it is %1 bytes, far more than any box's state").arg(info.size());
    } else {
        QFile file(m_stateFile);
        if (!file.open(QIODevice::ReadOnly)) {
            // Unreadable, yet not proven damaged: it stays where it is, and is not written over.
            loaded.problems << QStringLiteral("the box's state in %1 cannot be read (%2); the box starts with its files "
                                              "alone and keeps no other state this run")
                                   .arg(m_stateFile, file.errorString());
            loaded.problems << box.state()->files().restoreKept({});
            loaded.outcome = Outcome::Unreadable;
            m_readOnly = true;
            QMutexLocker locker(&m_keepMutex);
            m_unsaved = QStringLiteral("the state file could not be read, so it is not written over");
            return loaded;
        }
        bytes = file.read(kMostReadBytes + 1);
        QMutexLocker locker(&m_keepMutex);
        m_stateBytes = std::min<qint64>(bytes.size(), kMostWrittenBytes);
    }
    Reading reading;
    if (damage.isEmpty()) {
        reading = read(bytes);
        // Not a JSON object at all: the whole file is set aside below.
        if (!reading.state)
            damage = reading.problems.value(0);
    }
    if (!damage.isEmpty()) {
        const QString aside = m_stateFile + QStringLiteral(".damaged-")
                              + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        const bool moved = QFile::rename(m_stateFile, aside);
        loaded.problems << QStringLiteral("the box's state in %1 is damaged (%2): %3; the box starts with its files and "
                                          "a state of its own")
                               .arg(m_stateFile, damage,
                                    moved ? QStringLiteral("it was kept as ") + aside
                                          : QStringLiteral("it could not be moved aside and is not written over"));
        loaded.problems << box.state()->files().restoreKept({});
        loaded.outcome = Outcome::SetAside;
        if (moved)
            loaded.aside = aside;
        m_readOnly = !moved;
        if (m_readOnly) {
            QMutexLocker locker(&m_keepMutex);
            m_unsaved = QStringLiteral("the state file could not be read, so it is not written over");
        }
        return loaded;
    }
    QStringList problems = reading.problems;
    // A text larger than any state the box writes (an earlier writer's, indented) is said only
    // when it held more than the box keeps; its entries within the bounds are all taken up.
    if (bytes.size() > kMostStateBytes && !reading.beyond.isEmpty())
        problems.prepend(QStringLiteral("it is %1 bytes, more than a box's state (%2)").arg(bytes.size()).arg(kMostStateBytes));
    loaded.leftOut = reading.beyond;
    for (auto it = reading.unreadable.cbegin(); it != reading.unreadable.cend(); ++it)
        loaded.leftOut[it.key()] += it.value();
    problems << apply(box, *reading.state);
    for (const QString &problem : std::as_const(problems))
        loaded.problems << QStringLiteral("the box's state in %1: %2").arg(m_stateFile, problem);
    loaded.outcome = problems.isEmpty() ? Outcome::Whole : Outcome::InPart;
    // Written again at the first save unless the file is just what this box would write: a
    // file of an earlier writer (indented, or past the bounds) becomes one the reader takes.
    // A password still to be made a digest of was not in the file (it holds digests only):
    // the box differs from it, and its making is begun now, off the caller's thread.
    const quint64 changes = changesOf(box);
    const Small small = smallOf(box);
    if (const auto state = stateOf(box, Waiting::Never)) {
        if (const auto ours = writable(*state); ours && *ours == bytes) {
            m_savedChanges = changes;
            m_savedSmall = small;
            m_writtenDigest = digestOf(bytes);
        }
    }
    return loaded;
}

bool SimBoxStore::canKeep(QString *why) const
{
    qint64 stateBytes = 0;
    {
        QMutexLocker locker(&m_keepMutex);
        if (!m_unsaved.isEmpty()) {
            *why = QStringLiteral("its state could not be saved (%1)").arg(m_unsaved);
            return false;
        }
        stateBytes = m_stateBytes;
    }
    // A disk the state no longer fits on is found before a change is taken, not at the next
    // save, a few seconds after the change was answered done. The margin covers the change.
    constexpr qint64 kMargin = 64 * 1024;
    struct statvfs disk {};
    const QByteArray folder = QFile::encodeName(QFileInfo(m_stateFile).path());
    if (::statvfs(folder.constData(), &disk) != 0)
        return true; // the save says why, if it fails
    const qint64 room = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    if (room >= stateBytes + kMargin)
        return true;
    *why = QStringLiteral("the disk holding its state (%1) has %2 bytes free, fewer than its state takes (%3)")
               .arg(QFileInfo(m_stateFile).path())
               .arg(room)
               .arg(stateBytes + kMargin);
    return false;
}

bool SimBoxStore::save(SimBox &box, QString *why, Waiting waiting)
{
    QString failed;
    const bool saved = saveOnce(box, &failed, waiting);
    if (why)
        *why = failed;
    QMutexLocker locker(&m_keepMutex);
    m_unsaved = saved ? QString() : failed;
    return saved;
}

bool SimBoxStore::saveOnce(SimBox &box, QString *why, Waiting waiting)
{
    if (m_readOnly) {
        if (why)
            *why = QStringLiteral("the state file could not be read, so it is not written over");
        return false;
    }
    // Read before the state is: a change made while it is written is seen at the next save.
    const quint64 changes = changesOf(box);
    const Small small = smallOf(box);
    if (m_savedChanges == changes && m_savedSmall == small)
        return true;
    // A text that could not be written (a full disk) or is refused as too large is not built
    // again until the box changes.
    if (!m_pending || m_pending->changes != changes || m_pending->small != small) {
        m_pending.reset();
        // The file keeps what it holds until the digest is made: the account's earlier digest,
        // never its password.
        std::optional<State> state = stateOf(box, waiting);
        if (!state)
            return true;
        QString refused;
        const auto bytes = writable(*state, &refused);
        m_pending = Pending{changes, small, bytes.value_or(QByteArray()), bytes ? QString() : refused};
    }
    if (!m_pending->refused.isEmpty()) {
        if (why)
            *why = m_pending->refused;
        return false;
    }
    const quint64 digest = digestOf(m_pending->bytes);
    if (m_writtenDigest != digest) {
        if (!writeWhole(m_stateFile, m_pending->bytes, why))
            return false;
        m_writtenDigest = digest;
        QMutexLocker locker(&m_keepMutex);
        m_stateBytes = m_pending->bytes.size();
    }
    m_savedChanges = changes;
    m_savedSmall = small;
    m_pending.reset();
    return true;
}

} // namespace kv::sim
