#include "sim/box/SimBoxStore.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace kv::sim {

namespace {

constexpr int kFormat = 1;
// A box has a few disks; a file naming more is not one it wrote.
constexpr qsizetype kMostDisks = 64;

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

QJsonObject entryObject(const SimBoxFiles::Entry &entry)
{
    return {{QStringLiteral("name"), entry.name},
            {QStringLiteral("path"), entry.path},
            {QStringLiteral("isDir"), entry.isDir},
            {QStringLiteral("size"), qint64(entry.size)},
            {QStringLiteral("mtime"), qint64(entry.mtime)},
            {QStringLiteral("subFileCount"), entry.subFileCount}};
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

// ---- the parts, as the file holds them

QJsonArray recycleArray(const QList<SimBoxFiles::RecycleEntry> &recycle)
{
    QJsonArray array;
    for (const SimBoxFiles::RecycleEntry &entry : recycle)
        array.append(QJsonObject{{QStringLiteral("id"), entry.id},
                                 {QStringLiteral("name"), entry.name},
                                 {QStringLiteral("path"), entry.path},
                                 {QStringLiteral("originalPath"), entry.originalPath},
                                 {QStringLiteral("size"), qint64(entry.size)},
                                 {QStringLiteral("mtime"), qint64(entry.mtime)},
                                 {QStringLiteral("dtime"), qint64(entry.dtime)},
                                 {QStringLiteral("isDir"), entry.isDir}});
    return array;
}

QJsonArray sharesArray(const QList<SimBoxFiles::ShareLink> &shares)
{
    QJsonArray array;
    for (const SimBoxFiles::ShareLink &link : shares)
        array.append(QJsonObject{{QStringLiteral("shareId"), qint64(link.shareId)},
                                 {QStringLiteral("shareUserId"), qint64(link.shareUserId)},
                                 {QStringLiteral("shareUrl"), link.shareUrl},
                                 {QStringLiteral("sharePw"), link.sharePw},
                                 {QStringLiteral("shareExpect"), qint64(link.shareExpect)},
                                 {QStringLiteral("shareCreateTime"), qint64(link.shareCreateTime)},
                                 {QStringLiteral("shareHasPw"), link.shareHasPw},
                                 {QStringLiteral("shareStatus"), link.shareStatus},
                                 {QStringLiteral("shareName"), link.shareName},
                                 {QStringLiteral("paths"), QJsonArray::fromStringList(link.paths)},
                                 {QStringLiteral("type"), link.type},
                                 {QStringLiteral("shareKey"), link.shareKey}});
    return array;
}

QJsonArray recentArray(const QList<SimBoxFiles::RecentRecord> &records)
{
    QJsonArray array;
    for (const SimBoxFiles::RecentRecord &record : records) {
        QJsonArray files;
        for (const SimBoxFiles::Entry &entry : record.files)
            files.append(entryObject(entry));
        array.append(QJsonObject{{QStringLiteral("logId"), record.logId},
                                 {QStringLiteral("userId"), record.userId},
                                 {QStringLiteral("bucketId"), record.bucketId},
                                 {QStringLiteral("recordType"), record.recordType},
                                 {QStringLiteral("time"), record.time},
                                 {QStringLiteral("hidden"), record.hidden},
                                 {QStringLiteral("files"), files}});
    }
    return array;
}

QJsonArray loginsArray(const QList<SimBoxState::LoginRecord> &history)
{
    QJsonArray array;
    for (const SimBoxState::LoginRecord &record : history)
        array.append(QJsonObject{{QStringLiteral("userId"), record.userId},
                                 {QStringLiteral("userName"), record.userName},
                                 {QStringLiteral("userNickname"), record.userNickname},
                                 {QStringLiteral("clientModel"), record.clientModel},
                                 {QStringLiteral("clientIp"), record.clientIp},
                                 {QStringLiteral("loginType"), record.loginType},
                                 {QStringLiteral("loginTime"), qint64(record.loginTime)},
                                 {QStringLiteral("headerPath"), record.headerPath}});
    return array;
}

QJsonObject fileTagsObject(const QHash<QString, QStringList> &fileTags)
{
    QJsonObject object;
    for (auto it = fileTags.cbegin(); it != fileTags.cend(); ++it)
        object.insert(it.key(), QJsonArray::fromStringList(it.value()));
    return object;
}

QJsonArray favoritesArray(const QList<QPair<QString, qint64>> &favorites)
{
    QJsonArray array;
    for (const auto &mark : favorites)
        array.append(QJsonObject{{QStringLiteral("path"), mark.first}, {QStringLiteral("addTime"), mark.second}});
    return array;
}

// The newest items of an array member, at most `most`; `dropped` counts the items that are no
// object, `beyond` those past the most.
QList<QJsonObject> objects(const QJsonObject &object, const char *key, int *dropped, qsizetype most, qsizetype *beyond)
{
    QList<QJsonObject> list;
    const QJsonArray array = object.value(QLatin1String(key)).toArray();
    for (const QJsonValue &item : array) {
        if (list.size() >= most) {
            *beyond += 1;
            continue;
        }
        if (item.isObject())
            list.append(item.toObject());
        else
            ++*dropped;
    }
    return list;
}

// Read from a file that was in the user's hands: what a box's own run could not have made
// is dropped here already (the box checks the rest against its disk).
bool soundRecycleEntry(const SimBoxFiles::RecycleEntry &entry)
{
    return entry.id > 0 && SimBoxFiles::isValidName(entry.name)
           && entry.path == QStringLiteral("/.recycle/%1/%2").arg(entry.id).arg(entry.name);
}

SimBoxFiles::Kept keptFiles(const QJsonObject &object, int *dropped, qsizetype *beyond)
{
    SimBoxFiles::Kept kept;
    for (const QJsonObject &item : objects(object, "recycle", dropped, SimBoxFiles::kMostRecycleEntries, beyond)) {
        SimBoxFiles::RecycleEntry entry;
        entry.id = integer(item, "id");
        entry.name = text(item, "name");
        entry.path = text(item, "path");
        entry.originalPath = text(item, "originalPath");
        entry.size = quint64(std::max<qint64>(0, integer(item, "size")));
        entry.mtime = quint64(std::max<qint64>(0, integer(item, "mtime")));
        entry.dtime = quint64(std::max<qint64>(0, integer(item, "dtime")));
        entry.isDir = flag(item, "isDir");
        if (soundRecycleEntry(entry))
            kept.recycle.append(entry);
        else
            ++*dropped;
    }
    kept.nextRecycleId = integer(object, "nextRecycleId", 1);
    kept.surviveTime = integer(object, "surviveTime", 30);
    qsizetype sharedPaths = 0;
    for (const QJsonObject &item : objects(object, "shares", dropped, SimBoxFiles::kMostShareLinks, beyond)) {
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
        sharedPaths += link.paths.size();
        if (sharedPaths > SimBoxFiles::kMostSharedPaths && !kept.shares.isEmpty()) {
            ++*beyond;
            continue;
        }
        kept.shares.append(link);
    }
    kept.nextShareId = quint64(std::max<qint64>(0, integer(object, "nextShareId", 1001)));
    qsizetype named = 0;
    for (const QJsonObject &item : objects(object, "recent", dropped, SimBoxFiles::kMostRecentRecords, beyond)) {
        SimBoxFiles::RecentRecord record;
        record.logId = integer(item, "logId");
        record.userId = qint32(integer(item, "userId"));
        record.bucketId = qint32(integer(item, "bucketId", 1));
        record.recordType = integer(item, "recordType");
        record.time = integer(item, "time");
        record.hidden = flag(item, "hidden");
        if (record.logId <= 0) {
            ++*dropped;
            continue;
        }
        if (named >= SimBoxFiles::kMostRecentFiles) {
            ++*beyond;
            continue;
        }
        qsizetype left = 0;
        for (const QJsonObject &file : objects(item, "files", dropped, SimBoxFiles::kMostRecentFiles - named, &left))
            record.files.append(entryOf(file));
        // A record whose files would pass the bound is left out whole, as the box drops one,
        // unless it is the newest, which keeps the first of its files.
        if (left > 0 && !kept.recent.isEmpty()) {
            ++*beyond;
            named = SimBoxFiles::kMostRecentFiles;
            continue;
        }
        *beyond += left;
        named += record.files.size();
        kept.recent.append(record);
    }
    kept.nextLogId = integer(object, "nextLogId", 1);
    return kept;
}

SimBoxUserFiles::Kept keptUserFiles(const QJsonObject &object, int *dropped, qsizetype *beyond)
{
    SimBoxUserFiles::Kept kept;
    kept.tags = texts(object.value(QStringLiteral("tags")));
    if (kept.tags.size() > SimBoxUserFiles::kMostTags) {
        *beyond += kept.tags.size() - SimBoxUserFiles::kMostTags;
        kept.tags.resize(SimBoxUserFiles::kMostTags);
    }
    const QJsonObject fileTags = object.value(QStringLiteral("fileTags")).toObject();
    for (auto it = fileTags.constBegin(); it != fileTags.constEnd(); ++it) {
        if (kept.fileTags.size() >= SimBoxUserFiles::kMostTaggedPaths) {
            ++*beyond;
            continue;
        }
        QStringList tags = texts(it.value());
        if (tags.size() > SimBoxUserFiles::kMostTags) {
            *beyond += tags.size() - SimBoxUserFiles::kMostTags;
            tags.resize(SimBoxUserFiles::kMostTags);
        }
        if (tags.isEmpty())
            ++*dropped;
        else
            kept.fileTags.insert(it.key(), tags);
    }
    // Oldest mark first: the newest are at the end.
    QList<QJsonObject> marks = objects(object, "favorites", dropped, std::numeric_limits<qsizetype>::max(), beyond);
    if (marks.size() > SimBoxUserFiles::kMostFavorites) {
        *beyond += marks.size() - SimBoxUserFiles::kMostFavorites;
        marks.remove(0, marks.size() - SimBoxUserFiles::kMostFavorites);
    }
    for (const QJsonObject &item : std::as_const(marks)) {
        const QString path = text(item, "path");
        if (path.isEmpty())
            ++*dropped;
        else
            kept.favorites.append({path, integer(item, "addTime")});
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
    if (state.accounts) {
        QJsonArray accounts;
        for (const SimBoxState::Account &account : *state.accounts)
            accounts.append(QJsonObject{{QStringLiteral("userId"), account.userId},
                                        {QStringLiteral("userName"), account.userName},
                                        {QStringLiteral("passwordDigest"), account.passwordDigest},
                                        {QStringLiteral("nickname"), account.nickname},
                                        {QStringLiteral("image"), account.image},
                                        {QStringLiteral("isAdmin"), account.isAdmin},
                                        {QStringLiteral("homePath"), account.homePath}});
        root.insert(QStringLiteral("accounts"), accounts);
    }
    root.insert(QStringLiteral("loginHistory"), loginsArray(state.loginHistory));
    if (state.admin)
        root.insert(QStringLiteral("admin"), QJsonObject{{QStringLiteral("ledStatus"), state.admin->ledStatus},
                                                         {QStringLiteral("fanStartTemperature"), state.admin->fanStartTemperature},
                                                         {QStringLiteral("smbStatus"), state.admin->smbStatus},
                                                         {QStringLiteral("smbUser"), state.admin->smbUser}});
    const SimBoxFiles::Kept &files = state.files;
    root.insert(QStringLiteral("files"), QJsonObject{{QStringLiteral("recycle"), recycleArray(files.recycle)},
                                                     {QStringLiteral("nextRecycleId"), files.nextRecycleId},
                                                     {QStringLiteral("surviveTime"), files.surviveTime},
                                                     {QStringLiteral("shares"), sharesArray(files.shares)},
                                                     {QStringLiteral("nextShareId"), qint64(files.nextShareId)},
                                                     {QStringLiteral("recent"), recentArray(files.recent)},
                                                     {QStringLiteral("nextLogId"), files.nextLogId}});
    if (state.userFiles)
        root.insert(QStringLiteral("userFiles"),
                    QJsonObject{{QStringLiteral("tags"), QJsonArray::fromStringList(state.userFiles->tags)},
                                {QStringLiteral("fileTags"), fileTagsObject(state.userFiles->fileTags)},
                                {QStringLiteral("favorites"), favoritesArray(state.userFiles->favorites)}});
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
    // Entries past the bounds: the newest are taken up, the oldest left out.
    qsizetype beyond = 0;

    if (const auto kept = part("box", "box's name and firmware")) {
        state.nickname = text(*kept, "nickname");
        state.firmwareVersion = text(*kept, "firmwareVersion");
    }
    if (const auto kept = part("diskNames", "disks' names")) {
        for (auto it = kept->constBegin(); it != kept->constEnd(); ++it) {
            if (state.diskNames.size() >= kMostDisks) {
                ++beyond;
                continue;
            }
            if (it.value().isString() && !it.value().toString().isEmpty())
                state.diskNames.append({it.key(), it.value().toString()});
        }
    }
    if (root.contains(QStringLiteral("accounts"))) {
        int dropped = 0;
        QList<SimBoxState::Account> accounts;
        for (const QJsonObject &item : objects(root, "accounts", &dropped, SimBoxState::kMostAccounts, &beyond)) {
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
            if (account.userId <= 0 || account.userName.isEmpty() || taken)
                ++dropped;
            else
                accounts.append(account);
        }
        // The box is never left without its administrator.
        if (std::any_of(accounts.cbegin(), accounts.cend(), [](const SimBoxState::Account &a) { return a.isAdmin; }))
            state.accounts = accounts;
        else
            problems << QStringLiteral("its accounts name no administrator and were left out");
        if (dropped > 0)
            problems << (dropped == 1 ? QStringLiteral("1 account could not be read and was left out")
                                      : QStringLiteral("%1 accounts could not be read and were left out").arg(dropped));
    }
    if (root.contains(QStringLiteral("loginHistory"))) {
        int dropped = 0;
        for (const QJsonObject &item : objects(root, "loginHistory", &dropped, SimBoxState::kMostLoginRecords, &beyond)) {
            SimBoxState::LoginRecord record;
            record.userId = integer(item, "userId");
            record.userName = text(item, "userName");
            record.userNickname = text(item, "userNickname");
            record.clientModel = text(item, "clientModel");
            record.clientIp = text(item, "clientIp");
            record.loginType = integer(item, "loginType");
            record.loginTime = quint64(std::max<qint64>(0, integer(item, "loginTime")));
            record.headerPath = text(item, "headerPath");
            state.loginHistory.append(record);
        }
        if (dropped > 0)
            problems << (dropped == 1 ? QStringLiteral("1 sign-in record could not be read and was left out")
                                      : QStringLiteral("%1 sign-in records could not be read and were left out").arg(dropped));
    }
    if (const auto kept = part("admin", "administration settings")) {
        SimBoxAdmin::Settings settings;
        settings.ledStatus = qint32(integer(*kept, "ledStatus", settings.ledStatus));
        settings.fanStartTemperature = qint32(integer(*kept, "fanStartTemperature", settings.fanStartTemperature));
        settings.smbStatus = qint32(integer(*kept, "smbStatus", settings.smbStatus));
        settings.smbUser = text(*kept, "smbUser");
        state.admin = settings;
    }
    {
        int dropped = 0;
        if (const auto kept = part("files", "recycle bin, share links and activity log"))
            state.files = keptFiles(*kept, &dropped, &beyond);
        if (dropped > 0)
            problems << (dropped == 1 ? QStringLiteral("1 entry of the recycle bin, share links or activity log could not be "
                                                       "read and was left out")
                                      : QStringLiteral("%1 entries of the recycle bin, share links or activity log could "
                                                       "not be read and were left out")
                                            .arg(dropped));
    }
    if (const auto kept = part("userFiles", "tags and favourites")) {
        int dropped = 0;
        state.userFiles = keptUserFiles(*kept, &dropped, &beyond);
        if (dropped > 0)
            problems << QStringLiteral("%1 tags or favourites could not be read and were left out").arg(dropped);
    }
    if (const auto kept = part("encryptedSpace", "encrypted space's settings"))
        state.encryptedSpace = text(*kept, "password");
    if (beyond > 0)
        problems << QStringLiteral("it held more than the box keeps: its newest entries were taken up and %1 of the oldest "
                                   "left out")
                        .arg(beyond);
    reading.state = std::move(state);
    return reading;
}

QByteArray SimBoxStore::write(const State &state)
{
    return QJsonDocument(rootOf(state)).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> SimBoxStore::fitted(State state, QString *why, QStringList *left)
{
    QByteArray bytes = write(state);
    // The lists that grow, each with what it holds in the text and how to leave out its
    // oldest half; the largest gives way first.
    struct Trimmable
    {
        const char *words;
        std::function<qsizetype()> size;
        std::function<qsizetype()> bytes;
        std::function<void()> halve;
    };
    SimBoxUserFiles::Kept noUserFiles;
    SimBoxUserFiles::Kept &user = state.userFiles ? *state.userFiles : noUserFiles;
    const auto jsonSize = [](const auto &value) { return qsizetype(QJsonDocument(value).toJson(QJsonDocument::Compact).size()); };
    const std::array<Trimmable, 7> lists = {{
        {"activity records", [&] { return state.files.recent.size(); }, [&] { return jsonSize(recentArray(state.files.recent)); },
         [&] { state.files.recent.resize(state.files.recent.size() / 2); }},
        {"sign-in records", [&] { return state.loginHistory.size(); }, [&] { return jsonSize(loginsArray(state.loginHistory)); },
         [&] { state.loginHistory.resize(state.loginHistory.size() / 2); }},
        {"favourites", [&] { return user.favorites.size(); }, [&] { return jsonSize(favoritesArray(user.favorites)); },
         [&] { user.favorites.remove(0, user.favorites.size() - user.favorites.size() / 2); }},
        {"share links", [&] { return state.files.shares.size(); }, [&] { return jsonSize(sharesArray(state.files.shares)); },
         [&] { state.files.shares.resize(state.files.shares.size() / 2); }},
        {"recycle bin entries", [&] { return state.files.recycle.size(); },
         [&] { return jsonSize(recycleArray(state.files.recycle)); },
         [&] { state.files.recycle.resize(state.files.recycle.size() / 2); }},
        {"tagged files", [&] { return qsizetype(user.fileTags.size()); }, [&] { return jsonSize(fileTagsObject(user.fileTags)); },
         [&] {
             QStringList paths = user.fileTags.keys();
             std::sort(paths.begin(), paths.end());
             for (qsizetype i = paths.size() / 2; i < paths.size(); ++i)
                 user.fileTags.remove(paths.at(i));
         }},
        {"tags", [&] { return user.tags.size(); }, [&] { return jsonSize(QJsonArray::fromStringList(user.tags)); },
         [&] { user.tags.resize(user.tags.size() / 2); }},
    }};
    QHash<const char *, qsizetype> dropped;
    while (bytes.size() > kMostWrittenBytes) {
        const Trimmable *largest = nullptr;
        qsizetype most = 0;
        for (const Trimmable &list : lists) {
            if (list.size() == 0)
                continue;
            const qsizetype size = list.bytes();
            if (!largest || size > most) {
                largest = &list;
                most = size;
            }
        }
        if (!largest)
            break;
        const qsizetype before = largest->size();
        largest->halve();
        dropped[largest->words] += before - largest->size();
        bytes = write(state);
    }
    if (left) {
        for (const Trimmable &list : lists) {
            if (const qsizetype count = dropped.value(list.words); count > 0)
                *left << QStringLiteral("the %1 oldest %2 were left out to keep the state small").arg(count).arg(QLatin1String(list.words));
        }
    }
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
            if (state.files().localPath(it.key()))
                userFiles.fileTags.insert(it.key(), it.value());
            else
                ++dropped;
        }
        for (const auto &mark : kept.userFiles->favorites) {
            if (state.files().localPath(mark.first))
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
            return loaded;
        }
        bytes = file.read(kMostReadBytes + 1);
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
        return loaded;
    }
    QStringList problems = reading.problems;
    if (bytes.size() > kMostStateBytes)
        problems.prepend(QStringLiteral("it is %1 bytes, more than a box's state (%2): its newest entries were taken up")
                             .arg(bytes.size())
                             .arg(kMostStateBytes));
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
        if (const auto ours = fitted(*state); ours && *ours == bytes) {
            m_savedChanges = changes;
            m_savedSmall = small;
            m_writtenDigest = digestOf(bytes);
        }
    }
    return loaded;
}

bool SimBoxStore::save(SimBox &box, QString *why, Waiting waiting)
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
        const auto bytes = fitted(std::move(*state), &refused);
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
    }
    m_savedChanges = changes;
    m_savedSmall = small;
    m_pending.reset();
    return true;
}

} // namespace kv::sim
