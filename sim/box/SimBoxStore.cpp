#include "sim/box/SimBoxStore.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxUserFiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr int kFormat = 1;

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

// The objects of an array member; `dropped` counts the items that are none.
QList<QJsonObject> objects(const QJsonObject &object, const char *key, int *dropped)
{
    QList<QJsonObject> list;
    for (const QJsonValue &item : object.value(QLatin1String(key)).toArray()) {
        if (item.isObject())
            list.append(item.toObject());
        else
            ++*dropped;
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

// ---- the parts

QJsonObject filesObject(const SimBoxFiles::Kept &kept)
{
    QJsonArray recycle;
    for (const SimBoxFiles::RecycleEntry &entry : kept.recycle)
        recycle.append(QJsonObject{{QStringLiteral("id"), entry.id},
                                   {QStringLiteral("name"), entry.name},
                                   {QStringLiteral("path"), entry.path},
                                   {QStringLiteral("originalPath"), entry.originalPath},
                                   {QStringLiteral("size"), qint64(entry.size)},
                                   {QStringLiteral("mtime"), qint64(entry.mtime)},
                                   {QStringLiteral("dtime"), qint64(entry.dtime)},
                                   {QStringLiteral("isDir"), entry.isDir}});
    QJsonArray shares;
    for (const SimBoxFiles::ShareLink &link : kept.shares)
        shares.append(QJsonObject{{QStringLiteral("shareId"), qint64(link.shareId)},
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
    QJsonArray recent;
    for (const SimBoxFiles::RecentRecord &record : kept.recent.first(std::min(kept.recent.size(), SimBoxStore::kMostRecentRecords))) {
        QJsonArray files;
        for (const SimBoxFiles::Entry &entry : record.files)
            files.append(entryObject(entry));
        recent.append(QJsonObject{{QStringLiteral("logId"), record.logId},
                                  {QStringLiteral("userId"), record.userId},
                                  {QStringLiteral("bucketId"), record.bucketId},
                                  {QStringLiteral("recordType"), record.recordType},
                                  {QStringLiteral("time"), record.time},
                                  {QStringLiteral("hidden"), record.hidden},
                                  {QStringLiteral("files"), files}});
    }
    return {{QStringLiteral("recycle"), recycle},
            {QStringLiteral("nextRecycleId"), kept.nextRecycleId},
            {QStringLiteral("surviveTime"), kept.surviveTime},
            {QStringLiteral("shares"), shares},
            {QStringLiteral("nextShareId"), qint64(kept.nextShareId)},
            {QStringLiteral("recent"), recent},
            {QStringLiteral("nextLogId"), kept.nextLogId}};
}

SimBoxFiles::Kept keptFiles(const QJsonObject &object, int *dropped)
{
    SimBoxFiles::Kept kept;
    for (const QJsonObject &item : objects(object, "recycle", dropped)) {
        SimBoxFiles::RecycleEntry entry;
        entry.id = integer(item, "id");
        entry.name = text(item, "name");
        entry.path = text(item, "path");
        entry.originalPath = text(item, "originalPath");
        entry.size = quint64(std::max<qint64>(0, integer(item, "size")));
        entry.mtime = quint64(std::max<qint64>(0, integer(item, "mtime")));
        entry.dtime = quint64(std::max<qint64>(0, integer(item, "dtime")));
        entry.isDir = flag(item, "isDir");
        kept.recycle.append(entry);
    }
    kept.nextRecycleId = integer(object, "nextRecycleId", 1);
    kept.surviveTime = integer(object, "surviveTime", 30);
    for (const QJsonObject &item : objects(object, "shares", dropped)) {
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
        kept.shares.append(link);
    }
    kept.nextShareId = quint64(std::max<qint64>(0, integer(object, "nextShareId", 1001)));
    for (const QJsonObject &item : objects(object, "recent", dropped)) {
        if (kept.recent.size() >= SimBoxStore::kMostRecentRecords)
            break;
        SimBoxFiles::RecentRecord record;
        record.logId = integer(item, "logId");
        record.userId = qint32(integer(item, "userId"));
        record.bucketId = qint32(integer(item, "bucketId", 1));
        record.recordType = integer(item, "recordType");
        record.time = integer(item, "time");
        record.hidden = flag(item, "hidden");
        for (const QJsonObject &file : objects(item, "files", dropped))
            record.files.append(entryOf(file));
        if (record.logId > 0)
            kept.recent.append(record);
        else
            ++*dropped;
    }
    kept.nextLogId = integer(object, "nextLogId", 1);
    return kept;
}

QJsonObject userFilesObject(const SimBoxUserFiles::Kept &kept)
{
    QJsonObject fileTags;
    for (auto it = kept.fileTags.cbegin(); it != kept.fileTags.cend(); ++it)
        fileTags.insert(it.key(), QJsonArray::fromStringList(it.value()));
    QJsonArray favorites;
    for (const auto &mark : kept.favorites)
        favorites.append(QJsonObject{{QStringLiteral("path"), mark.first}, {QStringLiteral("addTime"), mark.second}});
    return {{QStringLiteral("tags"), QJsonArray::fromStringList(kept.tags)},
            {QStringLiteral("fileTags"), fileTags},
            {QStringLiteral("favorites"), favorites}};
}

SimBoxUserFiles::Kept keptUserFiles(const QJsonObject &object, const SimBoxFiles &files, int *dropped)
{
    SimBoxUserFiles::Kept kept;
    kept.tags = texts(object.value(QStringLiteral("tags")));
    const QJsonObject fileTags = object.value(QStringLiteral("fileTags")).toObject();
    for (auto it = fileTags.constBegin(); it != fileTags.constEnd(); ++it) {
        if (files.localPath(it.key()))
            kept.fileTags.insert(it.key(), texts(it.value()));
        else
            ++*dropped;
    }
    for (const QJsonObject &item : objects(object, "favorites", dropped)) {
        const QString path = text(item, "path");
        if (files.localPath(path))
            kept.favorites.append({path, integer(item, "addTime")});
        else
            ++*dropped;
    }
    return kept;
}

QJsonObject loginObject(const SimBoxState::LoginRecord &record)
{
    return {{QStringLiteral("userId"), record.userId},
            {QStringLiteral("userName"), record.userName},
            {QStringLiteral("userNickname"), record.userNickname},
            {QStringLiteral("clientModel"), record.clientModel},
            {QStringLiteral("clientIp"), record.clientIp},
            {QStringLiteral("loginType"), record.loginType},
            {QStringLiteral("loginTime"), qint64(record.loginTime)},
            {QStringLiteral("headerPath"), record.headerPath}};
}

// Writes `bytes` to a new file beside `path` (the user's alone) and gives it the name.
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
    return true;
}

} // namespace

SimBoxStore::SimBoxStore(QString stateFile)
    : m_stateFile(std::move(stateFile))
{
}

QByteArray SimBoxStore::stateOf(SimBox &box)
{
    SimBoxState &state = *box.state();
    QJsonArray accounts;
    for (const SimBoxState::Account &account : state.accounts()) {
        // A password set in this run is kept as a digest only; one taken up stays as it was.
        QString digest = account.passwordDigest;
        if (!account.password.isEmpty()) {
            auto &made = m_digests[account.userName];
            if (made.second.isEmpty() || made.first != account.password)
                made = {account.password, SimBoxState::keptSecret(account.password)};
            digest = made.second;
        }
        accounts.append(QJsonObject{{QStringLiteral("userId"), account.userId},
                                    {QStringLiteral("userName"), account.userName},
                                    {QStringLiteral("passwordDigest"), digest},
                                    {QStringLiteral("nickname"), account.nickname},
                                    {QStringLiteral("image"), account.image},
                                    {QStringLiteral("isAdmin"), account.isAdmin},
                                    {QStringLiteral("homePath"), account.homePath}});
    }
    QJsonArray logins;
    const QList<SimBoxState::LoginRecord> history = state.loginHistory();
    for (const SimBoxState::LoginRecord &record : history.first(std::min(history.size(), kMostLoginRecords)))
        logins.append(loginObject(record));
    QJsonObject diskNames;
    for (const SimBoxState::Disk &disk : state.disks())
        diskNames.insert(disk.diskId, disk.nickname);
    const SimBoxAdmin::Settings admin = box.admin().settings();
    const QJsonObject root{
        {QStringLiteral("format"), kFormat},
        {QStringLiteral("box"), QJsonObject{{QStringLiteral("nickname"), state.identity().nickname},
                                            {QStringLiteral("firmwareVersion"), state.firmware().version}}},
        {QStringLiteral("diskNames"), diskNames},
        {QStringLiteral("accounts"), accounts},
        {QStringLiteral("loginHistory"), logins},
        {QStringLiteral("admin"), QJsonObject{{QStringLiteral("ledStatus"), admin.ledStatus},
                                              {QStringLiteral("fanStartTemperature"), admin.fanStartTemperature},
                                              {QStringLiteral("smbStatus"), admin.smbStatus},
                                              {QStringLiteral("smbUser"), admin.smbUser}}},
        {QStringLiteral("files"), filesObject(state.files().kept())},
        {QStringLiteral("userFiles"), userFilesObject(box.userFiles().kept())},
        {QStringLiteral("encryptedSpace"), QJsonObject{{QStringLiteral("password"), box.encryptSpace().keptPassword()}}},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QStringList SimBoxStore::restore(SimBox &box, const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return {QStringLiteral("it is not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset)};
    if (!document.isObject())
        return {QStringLiteral("it holds no JSON object")};
    const QJsonObject root = document.object();
    QStringList problems;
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
    SimBoxState &state = *box.state();

    if (const auto kept = part("box", "box's name and firmware")) {
        if (const QString nickname = text(*kept, "nickname"); !nickname.isEmpty())
            state.setNickname(nickname);
        if (const QString version = text(*kept, "firmwareVersion"); !version.isEmpty()) {
            SimBoxState::Firmware firmware = state.firmware();
            firmware.version = version;
            state.setFirmware(firmware);
        }
    }
    if (const auto kept = part("diskNames", "disks' names")) {
        for (auto it = kept->constBegin(); it != kept->constEnd(); ++it) {
            if (it.value().isString() && !it.value().toString().isEmpty())
                state.renameDisk(it.key(), it.value().toString());
        }
    }
    if (root.contains(QStringLiteral("accounts"))) {
        int dropped = 0;
        QList<SimBoxState::Account> accounts;
        for (const QJsonObject &item : objects(root, "accounts", &dropped)) {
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
            state.setAccounts(accounts);
        else
            problems << QStringLiteral("its accounts name no administrator and were left out");
        if (dropped > 0)
            problems << QStringLiteral("%1 accounts could not be read and were left out").arg(dropped);
    }
    if (root.contains(QStringLiteral("loginHistory"))) {
        int dropped = 0;
        QList<SimBoxState::LoginRecord> history;
        for (const QJsonObject &item : objects(root, "loginHistory", &dropped)) {
            if (history.size() >= kMostLoginRecords)
                break;
            SimBoxState::LoginRecord record;
            record.userId = integer(item, "userId");
            record.userName = text(item, "userName");
            record.userNickname = text(item, "userNickname");
            record.clientModel = text(item, "clientModel");
            record.clientIp = text(item, "clientIp");
            record.loginType = integer(item, "loginType");
            record.loginTime = quint64(std::max<qint64>(0, integer(item, "loginTime")));
            record.headerPath = text(item, "headerPath");
            history.append(record);
        }
        // Added oldest first: the history lists the newest first.
        for (auto it = history.crbegin(); it != history.crend(); ++it)
            state.addLoginRecord(*it);
        if (dropped > 0)
            problems << QStringLiteral("%1 sign-in records could not be read and were left out").arg(dropped);
    }
    if (const auto kept = part("admin", "administration settings")) {
        SimBoxAdmin::Settings settings = box.admin().settings();
        settings.ledStatus = qint32(integer(*kept, "ledStatus", settings.ledStatus));
        settings.fanStartTemperature = qint32(integer(*kept, "fanStartTemperature", settings.fanStartTemperature));
        settings.smbStatus = qint32(integer(*kept, "smbStatus", settings.smbStatus));
        settings.smbUser = text(*kept, "smbUser");
        box.admin().restoreKept(settings);
    }
    {
        // Taken up even without its part: what the bin holds is listed in it again.
        int dropped = 0;
        const auto kept = part("files", "recycle bin, share links and activity log");
        problems << state.files().restoreKept(kept ? keptFiles(*kept, &dropped) : SimBoxFiles::Kept());
        if (dropped > 0)
            problems << QStringLiteral("%1 entries of the recycle bin, share links or activity log could not be read and were left out").arg(dropped);
    }
    if (const auto kept = part("userFiles", "tags and favourites")) {
        int dropped = 0;
        box.userFiles().restoreKept(keptUserFiles(*kept, state.files(), &dropped));
        if (dropped > 0)
            problems << QStringLiteral("%1 tags or favourites naming no path of the box were left out").arg(dropped);
    }
    if (const auto kept = part("encryptedSpace", "encrypted space's settings")) {
        const QString digest = text(*kept, "password");
        if (!digest.isEmpty() && !box.encryptSpace().restorePassword(digest))
            problems << QStringLiteral("the encrypted space's password could not be read: the space stays closed");
    }
    return problems;
}

SimBoxStore::Loaded SimBoxStore::load(SimBox &box)
{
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
    } else if (info.size() > kMostStateBytes) {
        damage = QStringLiteral("it is %1 bytes, far more than a box's state").arg(info.size());
    } else {
        QFile file(m_stateFile);
        if (!file.open(QIODevice::ReadOnly)) {
            // Unreadable, yet not proven damaged: it stays where it is, and is not written over.
            loaded.problems << QStringLiteral("the box's state in %1 cannot be read (%2); the box starts with its files "
                                              "alone and keeps no other state this run")
                                   .arg(m_stateFile, file.errorString());
            loaded.problems << box.state()->files().restoreKept({});
            m_readOnly = true;
            return loaded;
        }
        bytes = file.read(kMostStateBytes + 1);
    }
    QStringList problems;
    if (damage.isEmpty()) {
        problems = restore(box, bytes);
        // Not JSON at all: the whole file is set aside below.
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (!document.isObject()) {
            damage = problems.value(0);
            problems.clear();
        }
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
        m_readOnly = !moved;
        return loaded;
    }
    for (const QString &problem : std::as_const(problems))
        loaded.problems << QStringLiteral("the box's state in %1: %2").arg(m_stateFile, problem);
    m_written = bytes;
    return loaded;
}

bool SimBoxStore::save(SimBox &box, QString *why)
{
    if (m_readOnly) {
        if (why)
            *why = QStringLiteral("the state file could not be read, so it is not written over");
        return false;
    }
    const QByteArray bytes = stateOf(box);
    if (bytes == m_written)
        return true;
    if (!writeWhole(m_stateFile, bytes, why))
        return false;
    m_written = bytes;
    return true;
}

} // namespace kv::sim
