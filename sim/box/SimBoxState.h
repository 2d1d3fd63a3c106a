#pragma once

#include "sim/box/SimBoxDigestCache.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxUploadRegistry.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kv::sim {

class SimBoxPasswordChecks;

// What the simulated box knows about itself: its identity and network settings, its user
// accounts and login history, its disks and spaces, its firmware and status, the log
// reports sent to it and the boxes visible beside it on the local network. The box's REST
// interface and the simulated peer engine answer from this one state, so a change made
// through one is seen through the other. Every member is safe to call from any thread.
class SimBoxState
{
public:
    struct Identity
    {
        QString deviceId = QStringLiteral("SIMBOX0001");
        QString deviceName = QStringLiteral("SimBox");
        QString modelName = QStringLiteral("SimBox S1");
        QString deviceModel = QStringLiteral("S1");
        QString deviceType = QStringLiteral("S1");
        QString customCode = QStringLiteral("SIM");
        QString versionCode = QStringLiteral("100");
        QString mac = QStringLiteral("02:00:00:00:00:01");
        QString ip = QStringLiteral("127.0.0.1");
        QString wanWiredIp = QStringLiteral("127.0.0.1");
        QString wanWiredMask = QStringLiteral("255.0.0.0");
        QString dns1 = QStringLiteral("127.0.0.53");
        QString dns2;
        QString gateway = QStringLiteral("127.0.0.1");
        QString nickname = QStringLiteral("Simulated box");
        QString tutkUuid = QStringLiteral("SIMTUNNEL0000000001");
        QString bcCode = QStringLiteral("SIMBC001");
        QString stmVer = QStringLiteral("1.0");
        qint32 versionFlag = 0;
        bool reachesInternet = true; // whether the box itself reaches the internet
        bool onLocalNetwork = true;  // whether the box answers on the local network at all
    };

    struct Account
    {
        qint64 userId = 0;
        QString userName;
        QString password;
        QString nickname;
        QString image; // path of the head picture on the box, empty when none
        bool isAdmin = false;
        QString homePath; // the account's own space on the box
        // A password taken up from the box's disks: only its salted digest (keptSecret()),
        // with `password` empty. Setting a password drops it.
        QString passwordDigest;
    };

    struct LoginRecord
    {
        qint64 userId = 0;
        QString userName;
        QString userNickname;
        QString clientModel;
        QString clientIp;
        qint64 loginType = 0;
        quint64 loginTime = 0; // seconds since 1970
        QString headerPath;
    };

    // One storage space as the box lists it for a user.
    struct Space
    {
        QString path;
        QString name;
        qint64 size = 0;
        qint64 availableSize = 0;
        bool isDir = true;
        qint32 bucketId = 0;
        quint64 totalSize = 0;
        quint64 freeSize = 0;
        qint32 rw = 1;
        qint32 diskType = 0;
        qint32 isExtDisk = 0;
        qint32 isSysDisk = 0;
        qint32 auth = 1;
        QString diskName;
        QString diskPath;
        QString fsType;
        QString dev;
        QString nickname;
        QString diskId;
    };

    // One physical disk.
    struct Disk
    {
        quint64 totalSize = 0;
        quint64 freeSize = 0;
        qint32 rw = 1;
        qint32 diskType = 0;
        qint32 isExtDisk = 0;
        qint32 isSysDisk = 0;
        qint32 isFormat = 1;
        qint32 isMounted = 1;
        qint32 auth = 1;
        QString diskName;
        QString diskPath;
        QString fsType;
        QString dev;
        QString nickname;
        QString diskId;
        bool faulty = false;
    };

    struct Firmware
    {
        QString product = QStringLiteral("S1");
        QString version = QStringLiteral("1.0.0");
        QString latestVersion = QStringLiteral("1.0.0"); // equal to version: nothing on offer
        qint64 latestSize = 0;
        QString description;
        bool forceUpdate = false;
    };

    struct LogReport
    {
        QString description;
        QString contact;
        QString deviceIp;
    };

    // A box visible on the local network (the simulated box itself is one of them).
    struct LanBox
    {
        QString ip;
        QString mac;
        QString devName;
        QString devUUID;
        QString deviceType;
        QString tutkUUID;
        QString devNickname;
        QString bcCode;
    };

    // A box with one administrator account ("admin"), one system disk with its space and
    // itself as the one box on the local network.
    SimBoxState();
    ~SimBoxState();

    Identity identity() const;
    void setIdentity(const Identity &identity);
    // False, changing nothing, for a name longer than kMostNameChars.
    bool setNickname(const QString &nickname);
    // The most characters of a name the user gives the box or a disk.
    static constexpr qsizetype kMostNameChars = 255;

    QList<Account> accounts() const;
    // False, changing nothing, past the accounts' bounds (kMostAccounts, kMostAccountBytes),
    // or for accounts the box could not take back from its disks (without a name, or one longer
    // than kMostNameChars, without a positive id, or sharing one): no account is dropped to make room for another.
    bool setAccounts(const QList<Account> &accounts);
    std::optional<Account> account(const QString &userName) const;
    std::optional<Account> accountById(qint64 userId) const;
    // The account when name and password match, else nothing; a name no account has costs a
    // digest all the same, so the time of the answer tells nothing of which accounts exist. A
    // kept digest made with fewer
    // rounds than the box makes now is made again from the password that matched it.
    std::optional<Account> authenticate(const QString &userName, const QString &password);
    // Where the accounts' passwords are tried, whichever road asks (the REST interface, the
    // peer engine's sign-in): one book of wrong attempts per account and one set of workers
    // for the whole box. Work given to it may use this state by plain reference: the state
    // lets it end (or drops it unbegun) before anything else of it goes.
    SimBoxPasswordChecks &passwordChecks() { return *m_passwordChecks; }
    bool removeAccount(const QString &userName);
    bool setPassword(const QString &userName, const QString &password);
    // False past the accounts' bytes, as for no such account.
    bool setAccountImage(qint64 userId, const QString &image);

    // The administrator's password counts as set once it is not empty.
    bool adminPasswordIsSet() const;
    void setAdminPassword(const QString &password);

    // Newest first. The box writes this history for itself, so it rotates: the newest
    // kMostLoginRecords within kMostLoginBytes are kept, each text of a record cut to
    // kMostRecordChars.
    QList<LoginRecord> loginHistory() const;
    void addLoginRecord(const LoginRecord &record);
    static constexpr qsizetype kMostLoginRecords = 500;
    static constexpr qsizetype kMostLoginBytes = 1024 * 1024;
    static constexpr qsizetype kMostRecordChars = 256;
    // The accounts are the user's: past these the next one is refused (kErrorAccountsFull).
    static constexpr qsizetype kMostAccounts = 100;
    static constexpr qsizetype kMostAccountBytes = 1024 * 1024;
    static constexpr int kErrorAccountsFull = 10414;

    QList<Space> spaces() const;
    void setSpaces(const QList<Space> &spaces);
    // Whether the id names one of the box's spaces; the engine refuses any other bucket.
    bool isBucket(qint64 bucketId) const;
    QList<Disk> disks() const;
    void setDisks(const QList<Disk> &disks);
    // False for no such disk, or a name longer than kMostNameChars.
    bool renameDisk(const QString &diskId, const QString &nickname);

    // The box's status code: 0 normal, 3001 disks waiting for initialisation (with the
    // disk mode), 1000 a firmware update on offer.
    qint32 status() const;
    qint32 diskMode() const;
    void setStatus(qint32 status, qint32 diskMode = 0);

    Firmware firmware() const;
    void setFirmware(const Firmware &firmware);
    // Installs the latest firmware: the version becomes the latest one.
    void installLatestFirmware();

    QList<LogReport> logReports() const;
    void addLogReport(const LogReport &report);

    QList<LanBox> lanBoxes() const;
    void setLanBoxes(const QList<LanBox> &boxes);

    // What a box writes on its disks in place of a password: a salted, slow digest of it
    // ("pbkdf2-sha256$<rounds>$<salt>$<key>", kSecretRounds of PBKDF2-HMAC-SHA256), so its
    // state files give nobody the password.
    static QString keptSecret(const QString &secret);
    // Whether a secret is the one a digest was made of; false for anything but such a digest.
    // A digest names its own rounds, so one made with fewer still matches.
    static bool matchesKept(const QString &secret, const QString &digest);
    // The rounds a digest names; 0 for anything but such a digest.
    static int roundsOf(const QString &digest);
    static constexpr int kSecretRounds = 600000;
    // How many digests were worked out in this process (made or tried), for tests that show
    // what a call cost.
    static quint64 digestsForTests();
    // Tests that make many digests and are not about their cost make them with fewer rounds
    // while one of these lives; the box itself never does.
    class FewerRoundsForTests
    {
    public:
        explicit FewerRoundsForTests(int rounds);
        ~FewerRoundsForTests();
        FewerRoundsForTests(const FewerRoundsForTests &) = delete;
        FewerRoundsForTests &operator=(const FewerRoundsForTests &) = delete;

    private:
        int m_earlier;
    };

    // Goes up with every change of what the box keeps on its disks of this state (names,
    // accounts, sign-ins, firmware version, the files' bin, links and log), so a keeper can
    // tell an unchanged box without looking at all of it.
    quint64 changeCount() const { return m_changes.load(std::memory_order_acquire) + m_files.changeCount(); }
    // Rung at every change that moves changeCount(), and by the parts of the box whose kept
    // settings lie beside this state (noteChange()), so a keeper saves when the box changed
    // rather than looking at it now and then.
    SimBoxChangeBell &changeBell() { return *m_bell; }
    void noteChange() const { m_bell->ring(); }

    // Whether a change to what the box keeps (share links, favourites, tags, the recycle bin
    // and what goes into it, names, settings, accounts, the activity log) would be kept now;
    // why not in words. Asked by every road that makes such a change (the REST interface, the
    // engine) before it makes it, and answered by whoever saves the box's state; without one,
    // every change is kept. A change refused so is answered kErrorNotKept with the words.
    using KeepingCheck = std::function<bool(QString *why)>;
    void setKeepingCheck(KeepingCheck check);
    bool keepsChanges(QString *why) const;
    static constexpr int kErrorNotKept = 41065; // the box's writing of a file failed

    // The box's files, recycle bin, share links and activity log.
    SimBoxFiles &files() { return m_files; }
    const SimBoxFiles &files() const { return m_files; }
    // What the transfer port keeps between its connections: the digests of the files' settled
    // versions, and the unfinished uploads with the tokens that landed.
    SimBoxDigestCache &digestCache() { return m_digestCache; }
    SimBoxUploadRegistry &uploadRegistry() { return m_uploadRegistry; }

private:
    // A digest of an account's password held as it was set, made once and kept while it is the
    // password: what an attempt at it is tried against.
    QString plainDigest(const QString &userName, const QString &plain);

    mutable QMutex m_mutex;
    Identity m_identity;
    QList<Account> m_accounts;
    QList<LoginRecord> m_loginHistory;
    QList<Space> m_spaces;
    QList<Disk> m_disks;
    qint32 m_status = 0;
    qint32 m_diskMode = 0;
    Firmware m_firmware;
    QList<LogReport> m_logReports;
    QList<LanBox> m_lanBoxes;
    SimBoxFiles m_files; // guarded by its own lock
    SimBoxDigestCache m_digestCache;       // likewise
    SimBoxUploadRegistry m_uploadRegistry; // likewise
    qsizetype m_loginBytes = 0; // what the history takes in the state file
    std::atomic<quint64> m_changes{0};
    std::shared_ptr<SimBoxChangeBell> m_bell = std::make_shared<SimBoxChangeBell>();
    KeepingCheck m_keepingCheck; // under m_mutex
    // The digests plain passwords are tried through, by account: the password each was made of
    // and the digest (under m_mutex).
    QHash<QString, QPair<QString, QString>> m_plainDigests;
    // Last: goes first, so no digest under way outlives what it reads.
    std::unique_ptr<SimBoxPasswordChecks> m_passwordChecks;

    void changed()
    {
        m_changes.fetch_add(1, std::memory_order_release);
        m_bell->ring();
    }
};

} // namespace kv::sim
