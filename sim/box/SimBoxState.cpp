/*
 * Holds the simulated box's settings, accounts, disks and sign-in history behind one mutex and
 * hands callers copies, so nobody reads a list while another thread changes it. Setters that touch
 * what the box keeps on its disks end in changed(), which raises the change count and rings the
 * bell a saver listens to. Signing in goes from authenticate() through a PBKDF2 digest to
 * matchesKept(); that slow work, like the call to the keeping check, runs with the mutex released.
 * The mutex is not recursive, so a method holding it must not call another that locks it.
 */
#include "sim/box/SimBoxState.h"

#include "sim/box/SimBoxKeptJson.h"
#include "sim/box/SimBoxPasswordChecks.h"

#include <QCryptographicHash>
#include <QMutexLocker>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <atomic>

namespace kv::sim {

namespace {

constexpr int kSecretKeyBytes = 32;
// The fewest and most rounds a digest may name: a damaged one costs at most a few good ones.
constexpr int kFewestRounds = 1000;
constexpr int kMostRounds = 1000000;

// Process-wide, not per box: a lowered round count holds for every SimBoxState in the process.
// Relaxed order is enough, as no other data is published through either number.
std::atomic<int> g_rounds{SimBoxState::kSecretRounds};
std::atomic<quint64> g_digests{0};

int currentRounds()
{
    return g_rounds.load(std::memory_order_relaxed);
}

// A name the password checks take is one an account may have.
static_assert(SimBoxState::kMostNameChars == SimBoxPasswordChecks::kMostNameChars);

// What a name no account has is tried against, so that it costs what a real one costs: a digest
// of the rounds the box makes now, of nothing (its key matches no secret but by chance).
QString dummyDigest()
{
    // Twelve 32-bit words are 48 random bytes: the first 16 serve as salt, the other 32 as key. No
    // PBKDF2 runs here, so an unknown name costs one derivation, the one in matchesKept().
    quint32 words[4 + kSecretKeyBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char *>(words), sizeof words);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(currentRounds())
        .arg(QString::fromLatin1(bytes.left(16).toBase64()), QString::fromLatin1(bytes.mid(16).toBase64()));
}

QByteArray keyOf(const QString &secret, const QByteArray &salt, int rounds)
{
    g_digests.fetch_add(1, std::memory_order_relaxed);
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, secret.toUtf8(), salt, rounds, kSecretKeyBytes);
}

} // namespace

// Defined here because the header only declares SimBoxPasswordChecks, and destroying the
// unique_ptr needs the whole type.
SimBoxState::~SimBoxState() = default;

SimBoxState::SimBoxState()
    : m_passwordChecks(std::make_unique<SimBoxPasswordChecks>())
{
    // The files ring the same bell as this state, so whoever listens to it hears of a change in
    // either.
    m_files.setChangeBell(m_bell);
    Account admin;
    admin.userId = 1;
    admin.userName = QStringLiteral("admin");
    admin.password = QStringLiteral("simadmin");
    admin.nickname = QStringLiteral("Administrator");
    admin.isAdmin = true;
    admin.homePath = QStringLiteral("/SIMDISK1/.HOMES/admin");
    m_accounts.append(admin);

    Disk disk;
    disk.totalSize = 2000ULL * 1000 * 1000 * 1000;
    disk.freeSize = 1500ULL * 1000 * 1000 * 1000;
    disk.isSysDisk = 1;
    disk.diskName = QStringLiteral("sda");
    disk.diskPath = QStringLiteral("/SIMDISK1");
    disk.fsType = QStringLiteral("ext4");
    disk.dev = QStringLiteral("/dev/sda1");
    disk.nickname = QStringLiteral("Disk 1");
    disk.diskId = QStringLiteral("SIMDISK1");
    m_disks.append(disk);

    Space space;
    space.path = QStringLiteral("/SIMDISK1");
    space.name = QStringLiteral("Disk 1");
    space.size = static_cast<qint64>(disk.totalSize);
    space.availableSize = static_cast<qint64>(disk.freeSize);
    space.bucketId = 1;
    space.totalSize = disk.totalSize;
    space.freeSize = disk.freeSize;
    space.isSysDisk = 1;
    space.diskName = disk.diskName;
    space.diskPath = disk.diskPath;
    space.fsType = disk.fsType;
    space.dev = disk.dev;
    space.nickname = disk.nickname;
    space.diskId = disk.diskId;
    m_spaces.append(space);

    // Copied from the identity's defaults at construction; later changes to the identity do not
    // reach this entry, which stays until setLanBoxes() replaces the list.
    LanBox self;
    self.ip = m_identity.ip;
    self.mac = m_identity.mac;
    self.devName = m_identity.deviceName;
    self.devUUID = m_identity.deviceId;
    self.deviceType = m_identity.deviceType;
    self.tutkUUID = m_identity.tutkUuid;
    self.devNickname = m_identity.nickname;
    self.bcCode = m_identity.bcCode;
    m_lanBoxes.append(self);
}

SimBoxState::Identity SimBoxState::identity() const
{
    QMutexLocker locker(&m_mutex);
    return m_identity;
}

void SimBoxState::setIdentity(const Identity &identity)
{
    QMutexLocker locker(&m_mutex);
    m_identity = identity;
    changed();
}

bool SimBoxState::setNickname(const QString &nickname)
{
    if (nickname.size() > kMostNameChars)
        return false;
    QMutexLocker locker(&m_mutex);
    m_identity.nickname = nickname;
    changed();
    return true;
}

QList<SimBoxState::Account> SimBoxState::accounts() const
{
    QMutexLocker locker(&m_mutex);
    return m_accounts;
}

namespace {

// What the accounts take in the state file: a password set in this run is written as a digest
// made later, measured at the longest the box makes.
qsizetype accountBytes(const QList<SimBoxState::Account> &accounts)
{
    qsizetype bytes = 0;
    // Taken by value: the filler digest set below is for measuring and must not reach the caller's
    // list.
    for (SimBoxState::Account account : accounts) {
        if (!account.password.isEmpty())
            account.passwordDigest = QString(SimBoxKeptJson::kMostDigestChars, u'd');
        bytes += SimBoxKeptJson::bytes(SimBoxKeptJson::account(account));
    }
    return bytes;
}

// Within the bounds, and each account one the box's reader takes back: named, numbered, and
// neither shared with another.
bool accountsFit(const QList<SimBoxState::Account> &accounts)
{
    QSet<qint64> ids;
    QSet<QString> names;
    for (const SimBoxState::Account &account : accounts) {
        if (account.userId <= 0 || account.userName.isEmpty() || account.userName.size() > SimBoxState::kMostNameChars
            || ids.contains(account.userId) || names.contains(account.userName))
            return false;
        ids.insert(account.userId);
        names.insert(account.userName);
    }
    // The count is tested first, so a list of 101 accounts is refused without turning each one
    // into JSON.
    return accounts.size() <= SimBoxState::kMostAccounts && accountBytes(accounts) <= SimBoxState::kMostAccountBytes;
}

} // namespace

bool SimBoxState::setAccounts(const QList<Account> &accounts)
{
    if (!accountsFit(accounts))
        return false;
    QMutexLocker locker(&m_mutex);
    m_accounts = accounts;
    changed();
    return true;
}

std::optional<SimBoxState::Account> SimBoxState::account(const QString &userName) const
{
    QMutexLocker locker(&m_mutex);
    for (const Account &account : m_accounts) {
        if (account.userName == userName)
            return account;
    }
    return std::nullopt;
}

std::optional<SimBoxState::Account> SimBoxState::accountById(qint64 userId) const
{
    QMutexLocker locker(&m_mutex);
    for (const Account &account : m_accounts) {
        if (account.userId == userId)
            return account;
    }
    return std::nullopt;
}

std::optional<SimBoxState::Account> SimBoxState::authenticate(const QString &userName, const QString &password)
{
    // What comes back is a copy, so the account may change while the digests below are worked out;
    // the rewrite further down allows for that.
    auto found = account(userName);
    if (!found) {
        matchesKept(password, dummyDigest());
        return std::nullopt;
    }
    const bool kept = found->password.isEmpty() && !found->passwordDigest.isEmpty();
    // A password held as it was set (the box's first one, one set in this run) is tried through
    // a digest of it all the same: the same cost and the same compare in full as a kept one, so
    // the answer's time tells nothing of how far a guess matched, nor which kind it is.
    const bool matches = matchesKept(password, kept ? found->passwordDigest : plainDigest(userName, found->password));
    if (!matches)
        return std::nullopt;
    // With 600000 rounds now, a digest naming 100000 is made again at the first successful
    // sign-in, when the plain password is at hand.
    if (kept && roundsOf(found->passwordDigest) < currentRounds()) {
        // Made by an earlier box with fewer rounds: written again as the box makes one now,
        // unless the password changed meanwhile.
        const QString digest = keptSecret(password);
        QMutexLocker locker(&m_mutex);
        for (Account &account : m_accounts) {
            // Both tests ask whether the account is still as it was read at the start:
            // setPassword() clears the digest, and another sign-in may already have written a
            // newer one. Without them a digest of the old password could be put back over the
            // change.
            if (account.userName == userName && account.password.isEmpty()
                && account.passwordDigest == found->passwordDigest) {
                account.passwordDigest = digest;
                found->passwordDigest = digest;
                changed();
            }
        }
    }
    return found;
}

// Call it without the mutex held, as it locks twice. An entry is reused only while both the
// password and the round count still match, so setPassword() has nothing to clear here: a changed
// password misses and its new digest replaces the entry.
QString SimBoxState::plainDigest(const QString &userName, const QString &plain)
{
    {
        QMutexLocker locker(&m_mutex);
        if (const auto made = m_plainDigests.constFind(userName);
            made != m_plainDigests.cend() && made->first == plain && roundsOf(made->second) == currentRounds())
            return made->second;
    }
    // Made once per password (off the lock: it is slow), then every attempt costs one digest.
    const QString digest = keptSecret(plain);
    QMutexLocker locker(&m_mutex);
    // Two threads that miss together each make a digest; the later insert stays, and either one is
    // valid for the password.
    m_plainDigests.insert(userName, {plain, digest});
    // Only accounts that are still there, so it never holds more than the accounts.
    if (m_plainDigests.size() > m_accounts.size()) {
        // Removed accounts leave their entries behind until the map outgrows the account list:
        // with 2 accounts, a third entry starts the sweep.
        QSet<QString> names;
        for (const Account &account : std::as_const(m_accounts))
            names.insert(account.userName);
        m_plainDigests.removeIf([&](decltype(m_plainDigests)::iterator entry) { return !names.contains(entry.key()); });
    }
    return digest;
}

bool SimBoxState::removeAccount(const QString &userName)
{
    QMutexLocker locker(&m_mutex);
    const bool removed = m_accounts.removeIf([&](const Account &account) { return account.userName == userName; }) > 0;
    if (removed)
        changed();
    return removed;
}

bool SimBoxState::setPassword(const QString &userName, const QString &password)
{
    QMutexLocker locker(&m_mutex);
    for (Account &account : m_accounts) {
        if (account.userName == userName) {
            // The old digest goes with the old password; authenticate() then tries the new one
            // through plainDigest().
            account.password = password;
            account.passwordDigest.clear();
            changed();
            return true;
        }
    }
    return false;
}

bool SimBoxState::setAccountImage(qint64 userId, const QString &image)
{
    QMutexLocker locker(&m_mutex);
    // Worked on a copy, which accountsFit() measures as a whole: a picture path that would push
    // the accounts past their byte bound leaves the real list untouched.
    QList<Account> changedAccounts = m_accounts;
    for (Account &account : changedAccounts) {
        if (account.userId == userId) {
            account.image = image;
            if (!accountsFit(changedAccounts))
                return false;
            m_accounts = changedAccounts;
            changed();
            return true;
        }
    }
    return false;
}

bool SimBoxState::adminPasswordIsSet() const
{
    QMutexLocker locker(&m_mutex);
    return std::any_of(m_accounts.cbegin(), m_accounts.cend(),
                       [](const Account &account) {
                           return account.isAdmin && !(account.password.isEmpty() && account.passwordDigest.isEmpty());
                       });
}

void SimBoxState::setAdminPassword(const QString &password)
{
    QMutexLocker locker(&m_mutex);
    // Goes through the whole list without stopping at the first match, so all administrators get
    // the same password.
    for (Account &account : m_accounts) {
        if (account.isAdmin) {
            account.password = password;
            account.passwordDigest.clear();
        }
    }
    changed();
}

QList<SimBoxState::LoginRecord> SimBoxState::loginHistory() const
{
    QMutexLocker locker(&m_mutex);
    return m_loginHistory;
}

void SimBoxState::addLoginRecord(const LoginRecord &record)
{
    // The texts come from the client that signed in: cut, so one record never crowds out the
    // rest of the history.
    LoginRecord kept = record;
    for (QString *text : {&kept.userName, &kept.userNickname, &kept.clientModel, &kept.clientIp, &kept.headerPath})
        text->truncate(kMostRecordChars);
    QMutexLocker locker(&m_mutex);
    m_loginHistory.prepend(kept); // newest first, as a history page lists them
    // A running total spares measuring the whole history at each sign-in. The record is measured
    // after its texts are cut, just as it will be when it leaves, so additions and subtractions
    // agree. With 500 short records held, the 501st comes in and the oldest goes out with its
    // bytes.
    m_loginBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::loginRecord(kept));
    // The box's own record rotates, the oldest going first.
    while (m_loginHistory.size() > kMostLoginRecords || m_loginBytes > kMostLoginBytes) {
        m_loginBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::loginRecord(m_loginHistory.constLast()));
        m_loginHistory.removeLast();
    }
    changed();
}

QList<SimBoxState::Space> SimBoxState::spaces() const
{
    QMutexLocker locker(&m_mutex);
    return m_spaces;
}

void SimBoxState::setSpaces(const QList<Space> &spaces)
{
    QMutexLocker locker(&m_mutex);
    m_spaces = spaces;
}

bool SimBoxState::isBucket(qint64 bucketId) const
{
    QMutexLocker locker(&m_mutex);
    return std::any_of(m_spaces.cbegin(), m_spaces.cend(),
                       [bucketId](const Space &space) { return space.bucketId == bucketId; });
}

QList<SimBoxState::Disk> SimBoxState::disks() const
{
    QMutexLocker locker(&m_mutex);
    return m_disks;
}

void SimBoxState::setDisks(const QList<Disk> &disks)
{
    QMutexLocker locker(&m_mutex);
    m_disks = disks;
    changed();
}

bool SimBoxState::renameDisk(const QString &diskId, const QString &nickname)
{
    if (nickname.size() > kMostNameChars)
        return false;
    QMutexLocker locker(&m_mutex);
    bool found = false;
    for (Disk &disk : m_disks) {
        if (disk.diskId == diskId) {
            disk.nickname = nickname;
            found = true;
        }
    }
    // Spaces carry their own copy of the disk's nickname, matched by diskId; without this loop the
    // two lists would disagree. The result depends on the disks alone.
    for (Space &space : m_spaces) {
        if (space.diskId == diskId)
            space.nickname = nickname;
    }
    if (found)
        changed();
    return found;
}

qint32 SimBoxState::status() const
{
    QMutexLocker locker(&m_mutex);
    return m_status;
}

qint32 SimBoxState::diskMode() const
{
    QMutexLocker locker(&m_mutex);
    return m_diskMode;
}

void SimBoxState::setStatus(qint32 status, qint32 diskMode)
{
    QMutexLocker locker(&m_mutex);
    m_status = status;
    m_diskMode = diskMode;
}

SimBoxState::Firmware SimBoxState::firmware() const
{
    QMutexLocker locker(&m_mutex);
    return m_firmware;
}

void SimBoxState::setFirmware(const Firmware &firmware)
{
    QMutexLocker locker(&m_mutex);
    m_firmware = firmware;
    changed();
}

void SimBoxState::installLatestFirmware()
{
    QMutexLocker locker(&m_mutex);
    m_firmware.version = m_firmware.latestVersion;
    // Only the status for an update on offer is cleared; a box waiting for its disks (3001) stays
    // so.
    if (m_status == 1000)
        m_status = 0;
    changed();
}

QList<SimBoxState::LogReport> SimBoxState::logReports() const
{
    QMutexLocker locker(&m_mutex);
    return m_logReports;
}

void SimBoxState::addLogReport(const LogReport &report)
{
    QMutexLocker locker(&m_mutex);
    m_logReports.append(report);
}

QList<SimBoxState::LanBox> SimBoxState::lanBoxes() const
{
    QMutexLocker locker(&m_mutex);
    return m_lanBoxes;
}

void SimBoxState::setLanBoxes(const QList<LanBox> &boxes)
{
    QMutexLocker locker(&m_mutex);
    m_lanBoxes = boxes;
}


QString SimBoxState::keptSecret(const QString &secret)
{
    // A fresh salt of 16 bytes for each call: two digests of one secret differ as text and can be
    // checked only through matchesKept().
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray salt(reinterpret_cast<const char *>(words), sizeof words);
    // Read once, so the number written in the text is the one the key is derived with, even if the
    // setting changes meanwhile.
    const int rounds = currentRounds();
    // Prefix and "$" (14), 600000 (6), the salt (24) and the key (44), with two more separators,
    // make 90 characters. Base64 has no "$", so roundsOf() can split on it.
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(rounds)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(keyOf(secret, salt, rounds).toBase64()));
}

int SimBoxState::roundsOf(const QString &digest)
{
    const QStringList parts = digest.split(u'$');
    if (parts.size() != 4 || parts.at(0) != QLatin1String("pbkdf2-sha256"))
        return 0;
    bool number = false;
    const int rounds = parts.at(1).toInt(&number);
    // A digest naming 600000 gives 600000; 999, 1000001 or text that is no number gives 0, which
    // matchesKept() takes as no digest at all.
    return number && rounds >= kFewestRounds && rounds <= kMostRounds ? rounds : 0;
}

quint64 SimBoxState::digestsForTests()
{
    return g_digests.load(std::memory_order_relaxed);
}

// The count is clamped to 1000 through 600000, so asking for 10 gives 1000. The earlier value is
// put back on destruction, so nested ones must end in the reverse order of their making, as scoped
// locals do.
SimBoxState::FewerRoundsForTests::FewerRoundsForTests(int rounds)
    : m_earlier(g_rounds.exchange(std::clamp(rounds, kFewestRounds, kSecretRounds)))
{
}

SimBoxState::FewerRoundsForTests::~FewerRoundsForTests()
{
    g_rounds.store(m_earlier);
}

bool SimBoxState::matchesKept(const QString &secret, const QString &digest)
{
    const int rounds = roundsOf(digest);
    if (rounds == 0)
        return false;
    const QStringList parts = digest.split(u'$');
    const auto salt = QByteArray::fromBase64Encoding(parts.at(2).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto key = QByteArray::fromBase64Encoding(parts.at(3).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The key's length is settled before the loop below reads 32 bytes of it, and a digest with
    // broken Base64 is turned away before any derivation is spent on it.
    if (!salt || !key || salt.decoded.isEmpty() || key.decoded.size() != kSecretKeyBytes)
        return false;
    const QByteArray made = keyOf(secret, salt.decoded, rounds);
    // Compared in full whatever the first difference.
    unsigned char differs = 0;
    // Differing bits are gathered by OR and never cleared: 0x5A against 0x58 sets 0x02, and the
    // result stays non-zero however the remaining bytes compare.
    for (int i = 0; i < kSecretKeyBytes; ++i)
        differs |= static_cast<unsigned char>(made[i] ^ key.decoded.at(i));
    return differs == 0;
}

void SimBoxState::setKeepingCheck(KeepingCheck check)
{
    QMutexLocker locker(&m_mutex);
    m_keepingCheck = std::move(check);
}

bool SimBoxState::keepsChanges(QString *why) const
{
    KeepingCheck check;
    {
        QMutexLocker locker(&m_mutex);
        // Copied so that it can be called with the mutex released: a check that reads this state
        // would otherwise lock it a second time and hang.
        check = m_keepingCheck;
    }
    QString said;
    // With no check set, changes count as kept. The caller's text is written only on a refusal,
    // and a null `why` is allowed.
    if (!check || check(&said))
        return true;
    if (why)
        *why = QStringLiteral("the box cannot keep this change now, so nothing was changed: ") + said;
    return false;
}

} // namespace kv::sim
