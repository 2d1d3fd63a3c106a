#include "app/client/KVEmbeddedWorld.h"

#include "app/client/KVRoadHome.h"
#include "app/client/KVSingleInstance.h"
#include "app/utilities/KVFunctionTools.h"

#include "config/KVConfig.h"
#include "platform/core/Folders.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "platform/peer/KVPPCEngine.h"
#include "sim/box/SimBoxRequests.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/common/SimPorts.h"
#include "sim/common/SimTls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTextStream>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

KVEmbeddedWorld::~KVEmbeddedWorld()
{
    // No save is asked from here on: the box's changes and the store's digests are no longer
    // heard, and the save scheduled goes (the last one is made below).
    if (m_store && m_world) {
        m_world->box().state()->changeBell().setListener({});
        m_store->setDigestMade({});
    }
    kv::TimerHandle scheduled;
    {
        QMutexLocker locker(&m_saveMutex);
        m_saveStopped = true;
        scheduled = std::move(m_saveTimer);
    }
    scheduled.cancel();
    m_network.reset();
    if (m_world)
        KVPPCEngine::install(nullptr);
    m_update.stop();
    if (m_world)
        m_world->stop();
    // Once nothing changes it any more: what the box holds at the quit is there at the next start,
    // a password set just before with it (its digest, made on the store's worker, waited for).
    if (m_store && m_world) {
        QString why;
        if (!m_store->save(m_world->box(), &why, kv::sim::SimBoxStore::Waiting::ForDigests)) {
            kv::SystemLog::write(QStringLiteral("kvclient: the box's state could not be saved at the quit: ") + why);
            QTextStream(stderr) << "kvclient: the box's state could not be saved at the quit: " << why << Qt::endl;
        }
    }
}

QString KVEmbeddedWorld::keptBoxFolder()
{
    return QDir(kv::Folders::applicationSupport()).filePath(QStringLiteral("kvclient/box"));
}

QString KVEmbeddedWorld::boxName()
{
    // The name the account gives the box, as a user of either language reads it.
    return KVFunctionTools::currentLanguage().startsWith(QLatin1String("zh")) ? QStringLiteral("家庭存储")
                                                                                : QStringLiteral("Home storage");
}

QString KVEmbeddedWorld::keptBoxName(const QString &folder)
{
    // A box is named once, as it is bound: the account keeps that name whatever language the
    // user reads later, and a client that stored the box's record under it (a box signed in to
    // again is not asked for anew) shows the same name as the account's list does.
    const QString path = QDir(folder).filePath(QStringLiteral("box-name"));
    QFile kept(path);
    if (kept.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = kept.read(kMostBoxNameBytes + 1);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString name = utf8.decode(bytes);
        if (!utf8.hasError() && !name.trimmed().isEmpty() && bytes.size() <= kMostBoxNameBytes)
            return name;
    }
    const QString name = boxName();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(name.toUtf8()) < 0 || !file.commit())
        kv::SystemLog::write(QStringLiteral("kvclient: the box's name could not be kept in %1").arg(path));
    return name;
}

QString KVEmbeddedWorld::claimKeptFolder(QString *why)
{
    const QString folder = keptBoxFolder();
    const QString parent = QFileInfo(folder).path();
    if (!kv::Folders::ensure(QFileInfo(parent).path())) {
        *why = QStringLiteral("cannot make ") + QFileInfo(parent).path();
        return {};
    }
    for (const QString &path : {parent, folder}) {
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            *why = QStringLiteral("cannot make %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return {};
        }
    }
    // Whoever made it, the box's folder is used only as this user's own, closed to everybody
    // else: a link or another account's folder could hand the box's files to someone else.
    const QByteArray native = QFile::encodeName(folder);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        *why = folder + QStringLiteral(" is not a folder");
        return {};
    }
    if (status.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1 belongs to user %2, not to you: give it to you (chown -R) or remove it while no "
                              "client runs")
                   .arg(folder, kv::ExclusiveFileLock::accountName(status.st_uid));
        return {};
    }
    if ((status.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        *why = QStringLiteral("%1 cannot be closed to other users: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    // One client at a time: a second one would write over the first one's state. The lock
    // dies with its holder (a kill, another host sharing the home that went away), so only a
    // client that runs keeps another out.
    auto lock = std::make_unique<kv::ExclusiveFileLock>(QDir(folder).filePath(QStringLiteral("box.lock")));
    if (!lock->tryLock()) {
        if (lock->state() == kv::ExclusiveFileLock::State::HeldElsewhere) {
            m_shown = ShownBox::EmptySecondClient;
        } else if (lock->state() == kv::ExclusiveFileLock::State::Foreign) {
            m_foreignFile = lock->path();
            m_foreignOwner = lock->ownerId();
        }
        *why = lock->problem();
        return {};
    }
    if (lock->replacedForeign())
        m_notices << QStringLiteral("%1 was user %2's (left by a run with sudo?) and no client held it: a lock of yours "
                                    "took its place")
                         .arg(lock->path(), kv::ExclusiveFileLock::accountName(lock->replacedOwner()));
    m_lock = std::move(lock);
    return folder;
}

void KVEmbeddedWorld::decideShownBox(const kv::sim::SimBoxStore::Loaded &loaded)
{
    using Outcome = kv::sim::SimBoxStore::Outcome;
    const QString stateFile = m_store->stateFile();
    m_shownWhy = loaded.problems.value(0);
    switch (loaded.outcome) {
    case Outcome::NoState:
    case Outcome::Whole:
        m_shown = ShownBox::Kept;
        m_shownWhy.clear();
        return;
    case Outcome::InPart:
        m_shown = ShownBox::KeptInPart;
        m_leftOut = loaded.leftOut;
        return;
    case Outcome::SetAside:
        // Damaged, yet left where it stands when it could not be moved: nothing is written
        // over it, so this run keeps none of the state, as with one that cannot be read.
        m_shown = loaded.aside.isEmpty() ? ShownBox::KeptUnreadable : ShownBox::KeptSetAside;
        return;
    case Outcome::Unreadable:
        m_shown = ShownBox::KeptUnreadable;
        break;
    }
    // Another account's state (as a run with sudo leaves it) is named with its mend, or every
    // start would show the box without its state and never say why.
    struct stat status {};
    if (::lstat(QFile::encodeName(stateFile).constData(), &status) == 0 && status.st_uid != ::geteuid()) {
        m_foreignFile = stateFile;
        m_foreignOwner = status.st_uid;
        m_notices << kv::ExclusiveFileLock::foreignFileText(stateFile, status.st_uid)
                         + QStringLiteral("; until then the box starts with its files alone and keeps none of its "
                                          "other state");
    }
}

QString KVEmbeddedWorld::shownBoxCode(ShownBox shown)
{
    switch (shown) {
    case ShownBox::Kept:
        return QStringLiteral("kept");
    case ShownBox::KeptInPart:
        return QStringLiteral("keptInPart");
    case ShownBox::KeptSetAside:
        return QStringLiteral("setAside");
    case ShownBox::KeptUnreadable:
        return QStringLiteral("unreadable");
    case ShownBox::EmptyAsked:
        return QStringLiteral("emptyAsked");
    case ShownBox::EmptySecondClient:
        return QStringLiteral("secondClient");
    case ShownBox::EmptyKeptUnusable:
        return QStringLiteral("keptUnusable");
    }
    return QStringLiteral("kept");
}

QString KVEmbeddedWorld::leftOutWords(bool chinese) const
{
    using Part = kv::sim::SimBoxStore::Part;
    QStringList said;
    for (auto it = m_leftOut.cbegin(); it != m_leftOut.cend(); ++it) {
        const qsizetype count = it.value();
        const QString number = QLocale(chinese ? QLocale::Chinese : QLocale::English).toString(count);
        const auto words = [&](const char *one, const char *many, const char *zh) {
            return chinese ? QString::fromUtf8(zh).arg(number)
                           : QString::fromUtf8(count == 1 ? one : many).arg(number);
        };
        switch (it.key()) {
        case Part::Accounts: said << words("%1 account", "%1 accounts", "%1 个账号"); break;
        case Part::SignIns: said << words("%1 sign-in record", "%1 sign-in records", "%1 条登录记录"); break;
        case Part::RecycleEntries: said << words("%1 recycle bin entry", "%1 recycle bin entries", "%1 个回收站项目"); break;
        case Part::ShareLinks: said << words("%1 share link", "%1 share links", "%1 个分享链接"); break;
        case Part::ActivityRecords: said << words("%1 activity record", "%1 activity records", "%1 条动态记录"); break;
        case Part::Tags: said << words("%1 tag", "%1 tags", "%1 个标签"); break;
        case Part::TaggedFiles: said << words("the tags of %1 file", "the tags of %1 files", "%1 个文件的标签"); break;
        case Part::Favourites: said << words("%1 favourite", "%1 favourites", "%1 个收藏"); break;
        case Part::DiskNames: said << words("%1 disk's name", "%1 disks' names", "%1 个磁盘名称"); break;
        }
    }
    return said.join(chinese ? QStringLiteral("、") : QStringLiteral(", "));
}

QString KVEmbeddedWorld::shownBoxLine() const
{
    const bool chinese = KVFunctionTools::currentLanguage().startsWith(QLatin1String("zh"));
    const auto say = [chinese](const char *english, const char *zh) {
        return chinese ? QString::fromUtf8(zh) : QString::fromUtf8(english);
    };
    // How to mend what stands in the way: another account's file named with its owner and the
    // command, else the reason as the log has it.
    QString mend;
    if (!m_foreignFile.isEmpty()) {
        const uid_t self = ::geteuid();
        const QString you = kv::ExclusiveFileLock::accountName(self).section(u' ', 0, 0);
        mend = say(" %1 is owned by user %2, not by you (left by a run with sudo?): remove it, or give it to you with "
                   "chown %3 %1.",
                   "%1 属于用户 %2，而不是您（以 sudo 运行时留下的？）：请删除它，或用 chown %3 %1 把它交还给您。")
                   .arg(m_foreignFile, kv::ExclusiveFileLock::accountName(m_foreignOwner), you);
    } else if (!m_shownWhy.isEmpty()) {
        mend = say(" (%1)", "（%1）").arg(m_shownWhy);
    }
    switch (m_shown) {
    case ShownBox::Kept:
        return {};
    case ShownBox::KeptInPart:
        if (!m_leftOut.isEmpty())
            return say("The kept box is shown, but part of its kept state was left out: %1.",
                       "显示的是保存的设备，但其保存的状态有一部分已略过：%1。")
                       .arg(leftOutWords(chinese))
                   + mend;
        return say("The kept box is shown, but part of its kept state could not be taken up and was left out.",
                   "显示的是保存的设备，但其保存的状态有一部分无法读取，已略过。")
               + mend;
    case ShownBox::KeptSetAside:
        // The bin's items lie among the box's files: they are listed in it again, restored to
        // the root, as their entries (and the places they came from) went with the state.
        return say("The kept box's state was damaged and set aside: its files are here, and so are the items in its "
                   "bin (restoring one puts it at the root), but its share links, tags, favourites, activity and "
                   "accounts start anew.",
                   "保存的设备状态已损坏并已移到一旁：文件和回收站里的项目都在（还原的项目会放到根目录），但分享链接、"
                   "标签、收藏、动态和账号重新开始。")
               + mend;
    case ShownBox::KeptUnreadable:
        return say("The kept box's state cannot be read: its files are here, and so are the items in its bin "
                   "(restoring one puts it at the root), but not its share links, tags or accounts, and none of them "
                   "is kept this run.",
                   "无法读取保存的设备状态：文件和回收站里的项目都在（还原的项目会放到根目录），但分享链接、标签和账号"
                   "不在，本次运行也不会保存它们。")
               + mend;
    case ShownBox::EmptyAsked:
        return say("An empty box for this run only, as asked (--empty-box): what is put on it is deleted at the quit, "
                   "and any kept box is left as it is.",
                   "按要求（--empty-box）显示仅供本次运行的空设备：退出时放在上面的内容会被删除，保存的设备（如有）保持不变。");
    case ShownBox::EmptySecondClient:
        return say("Another client holds the kept box: this is an empty box for this run only, and what is put on it "
                   "is deleted at the quit.",
                   "另一个客户端正在使用保存的设备：这是仅供本次运行的空设备，退出时放在上面的内容会被删除。");
    case ShownBox::EmptyKeptUnusable:
        return say("The kept box cannot be used: this is an empty box for this run only, and what is put on it is "
                   "deleted at the quit.",
                   "无法使用保存的设备：这是仅供本次运行的空设备，退出时放在上面的内容会被删除。")
               + mend;
    }
    return {};
}

bool KVEmbeddedWorld::saveBox(QString *why)
{
    if (!m_store || !m_world)
        return true;
    // Called on the window's thread: a password's digest takes a second or more, so it is made
    // on the store's worker and written by a later save.
    return m_store->save(m_world->box(), why, kv::sim::SimBoxStore::Waiting::Never);
}

void KVEmbeddedWorld::askSave()
{
    // Rung with the box's locks held, on whichever thread changed it: only scheduled here.
    if (m_saveAsked.exchange(true))
        return; // one is scheduled, and writes this change too
    QMutexLocker locker(&m_saveMutex);
    if (m_saveStopped)
        return;
    m_saveTimer = kv::Timers::after(kSaveDelay, [this] {
        // A change from here on asks for a save of its own: the one below may not see it.
        m_saveAsked = false;
        saveOnChanges();
        // Tried again while the state cannot be written (a full disk), until it can.
        if (m_saveFailed)
            askSave();
    });
}

bool KVEmbeddedWorld::saveIsPending() const
{
    QMutexLocker locker(&m_saveMutex);
    return m_saveTimer.isScheduled();
}

void KVEmbeddedWorld::saveOnChanges()
{
    QString why;
    if (saveBox(&why)) {
        m_saveFailed = false;
        return;
    }
    if (m_saveFailed)
        return;
    m_saveFailed = true;
    // Said once until it works again: the box goes on, with its files saved as they come.
    kv::SystemLog::write(QStringLiteral("kvclient: the box's state cannot be saved: ") + why);
    QTextStream(stderr) << "kvclient: the box's state cannot be saved: " << why << Qt::endl;
}

std::unique_ptr<KVEmbeddedWorld> KVEmbeddedWorld::start(QString *why)
{
    std::unique_ptr<KVEmbeddedWorld> embedded(new KVEmbeddedWorld);
    if (!embedded->startWorld(why))
        return nullptr;
    embedded->pointClientAtWorld();
    return embedded;
}

bool KVEmbeddedWorld::startWorld(QString *why)
{
    // Read as the client reads its settings, so a file that names only the keys it changes
    // leaves the world the application the client signs with.
    const QStringList settings = KVConfig::files();
    const auto application = kv::sim::SimWorld::readCredentials(settings);
    if (!application) {
        *why = QStringLiteral("no application id and key in ") + settings.join(QStringLiteral(", "));
        return false;
    }
    QString dataRoot;
    if (kv::objc::boolValue(KVConfig::instance().string(QStringLiteral("world/emptyBox")))) {
        m_shown = ShownBox::EmptyAsked;
        // The kept box is spoken of only when there is one: a first run asked for an empty
        // box (a first demo) has none yet.
        QStringList kept = QDir(keptBoxFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        kept.removeAll(QStringLiteral("box.lock"));
        // A road's home holds no kept box of the user's to speak of: its own line said where it runs.
        if (!KVRoadHome::active())
            m_notices << (kept.isEmpty() ? QStringLiteral("an empty box for this run only, as asked; no box is kept yet (a run "
                                                      "without --empty-box keeps one in %1)")
                                     : QStringLiteral("an empty box for this run only, as asked; the kept box in %1 is "
                                                      "left as it is"))
                         .arg(keptBoxFolder());
    } else {
        QString whyNot;
        m_shown = ShownBox::EmptyKeptUnusable;
        dataRoot = claimKeptFolder(&whyNot);
        if (dataRoot.isEmpty()) {
            m_shownWhy = whyNot;
            m_notices << (m_shown == ShownBox::EmptySecondClient
                              ? QStringLiteral("another client holds the kept box (%1): this run has an empty box of "
                                               "its own, whose files are deleted at the quit, and the kept one is left "
                                               "as it is")
                              : QStringLiteral("the kept box cannot be used (%1): this run has an empty box of its own, "
                                               "whose files are deleted at the quit, and the kept one is left as it is"))
                             .arg(whyNot);
        } else {
            m_shown = ShownBox::Kept;
        }
    }
    if (dataRoot.isEmpty()) {
        m_data = makeDataFolder();
        if (!m_data || !m_data->isValid()) {
            *why = m_data ? QStringLiteral("no folder for the box's storage could be made: %1").arg(m_data->errorString())
                          : QStringLiteral("no folder for the box's storage could be made");
            return false;
        }
        dataRoot = m_data->path();
    }
    m_world = std::make_unique<kv::sim::SimWorld>(dataRoot, *application);
    bool newBox = true;
    if (m_lock) {
        m_store = std::make_unique<kv::sim::SimBoxStore>(QDir(dataRoot).filePath(QStringLiteral("box-state.json")));
        const kv::sim::SimBoxStore::Loaded loaded = m_store->load(m_world->box());
        m_notices << loaded.problems;
        decideShownBox(loaded);
        // A change the box could not save is refused as it is asked, rather than answered done
        // and lost at the quit. The world, and the box's listeners with it, go before the store.
        m_world->box().state()->setKeepingCheck([store = m_store.get()](QString *why) { return store->canKeep(why); });
        // A box is new when it has neither a state nor a file: only then is it given its
        // first folders, and what the client cached of an earlier box forgotten.
        newBox = !loaded.found
                 && QDir(m_world->box().storageRoot()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    // The box's page asks which box it shows, to say so where the user looks.
    QVariantMap leftOut;
    for (auto it = m_leftOut.cbegin(); it != m_leftOut.cend(); ++it)
        leftOut.insert(kv::sim::SimBoxStore::partCode(it.key()), it.value());
    m_world->box().restRoute(kShownBoxOperation, [shown = shownBoxCode(m_shown), folder = keptBoxFolder(), leftOut](
                                                     const kv::sim::SimBox::RestRequest &) {
        return kv::sim::boxrequest::ok(QVariantMap{
            {QStringLiteral("shown"), shown}, {QStringLiteral("folder"), folder}, {QStringLiteral("leftOut"), leftOut}});
    });
    m_world->box().setSourceToken(freshSourceToken());
    m_world->setWechatApps(kv::sim::SimWorld::readWechatApps(settings));
    if (!m_world->start(why))
        return false;
    if (!m_update.start()) {
        *why = QStringLiteral("the update server cannot listen on 127.0.0.1: ") + kv::sim::localPortsExhaustedText();
        return false;
    }
    // The transfer service's ports are held from here on, though the service starts only at
    // sign-in: a port merely seen free now could be another account's by then, and the user
    // could not sign in. The client tries only the service's own port.
    const auto transfer = m_world->holdTransferPorts(why);
    if (!transfer)
        return false;
    KVConfig &config = KVConfig::instance();
    config.setValue(QStringLiteral("transfer/firstPort"), QString::number(transfer->server));
    config.setValue(QStringLiteral("transfer/lastPort"), QString::number(transfer->server));
    config.setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(transfer->socket));
    m_transferPorts = *transfer;

    // The account of the service token has the world's box bound, with its source token.
    kv::sim::SimCloudAccount::Box box;
    box.deviceId = m_world->box().deviceId();
    box.kid = m_world->box().sourceToken().toLongLong();
    // One name for the box wherever it is shown: the main window names it by the account's
    // nickname, the settings of the box's page by the name the box reports.
    const QString name = m_lock ? keptBoxName(dataRoot) : boxName();
    box.deviceName = name;
    box.deviceNickName = name;
    m_world->cloud().account().setBox(box);
    m_serviceToken = KVConfig::instance().string(QStringLiteral("world/serviceToken"));
    if (m_serviceToken.isEmpty())
        m_serviceToken = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_world->cloud().account().addServiceToken(m_serviceToken);
    // The network check finds the internet answering.
    m_world->cloud().http().route("GET", QStringLiteral("/generate_204"), [](const kv::sim::HttpRequest &) {
        kv::sim::HttpResponse response;
        response.status = 204;
        response.contentType.clear();
        return response;
    });
    if (newBox) {
        seedStorage();
        forgetEarlierBoxes();
    }
    if (m_store) {
        // Saved when the box changes, and when a password's digest a save could not wait for is
        // made; nothing is looked at while the box stays as it is.
        m_world->box().state()->changeBell().setListener([this] { askSave(); });
        m_store->setDigestMade([this] { askSave(); });
        // A new box is written at once, so its state stands from its first start (or as soon as
        // its administrator's password is made a digest of, a save later).
        saveOnChanges();
        if (m_saveFailed)
            askSave();
    }
    return true;
}

void KVEmbeddedWorld::forgetEarlierBoxes()
{
    // A new box has the same identity as any earlier one (an empty box of one run, or a kept
    // box whose folder was removed), so what the client cached of an earlier one (its
    // pictures' tiers, its documents) stands for files that are not there: a picture would
    // show as the earlier box held it.
    const QString earlier = QDir(KVFunctionTools::ourAppDataArea()).filePath(m_world->box().deviceId());
    if (!m_world->box().deviceId().isEmpty() && QFileInfo(earlier).isDir() && !QFileInfo(earlier).isSymLink())
        QDir(earlier).removeRecursively();
}

std::unique_ptr<QTemporaryDir> KVEmbeddedWorld::makeDataFolder()
{
    return makeRunFolder(QStringLiteral("world"));
}

std::unique_ptr<QTemporaryDir> KVEmbeddedWorld::makeRunFolder(const QString &kind)
{
    QString why;
    const QString parent = KVSingleInstance::privateFolder(&why);
    if (parent.isEmpty()) {
        // Still closed to others: a temporary folder is made with mode 0700.
        QTextStream(stderr) << "kvclient: the " << kind << " folder goes to a plain temporary folder: " << why << Qt::endl;
        return std::make_unique<QTemporaryDir>();
    }
    // A run that was killed left its folder: its process is gone, so nobody uses it.
    const QRegularExpression runFolder(QStringLiteral("^%1-(\\d+)-").arg(QRegularExpression::escape(kind)));
    const QStringList earlier = QDir(parent).entryList({kind + QStringLiteral("-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : earlier) {
        const QRegularExpressionMatch match = runFolder.match(name);
        bool number = false;
        const qint64 pid = match.hasMatch() ? match.captured(1).toLongLong(&number) : 0;
        if (!number || pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue; // still running
        QDir(QDir(parent).filePath(name)).removeRecursively();
    }
    auto folder = std::make_unique<QTemporaryDir>(
        QDir(parent).filePath(QStringLiteral("%1-%2-XXXXXX").arg(kind).arg(::getpid())));
    if (folder->isValid())
        ::chmod(QFile::encodeName(folder->path()).constData(), 0700);
    return folder;
}

QString KVEmbeddedWorld::freshSourceToken()
{
    return QString::number(QRandomGenerator::system()->bounded(100000000, 999999999));
}

void KVEmbeddedWorld::seedStorage()
{
    // A few folders and a file, so the box's page has something to list.
    const QDir storage(m_world->box().storageRoot());
    for (const char *folder : {"Documents", "Photos", "Music", "Videos"})
        storage.mkpath(QLatin1String(folder));
    QFile readme(storage.filePath(QStringLiteral("Documents/welcome.txt")));
    if (readme.open(QIODevice::WriteOnly))
        readme.write("This box lives inside the client: everything on it is simulated.\n");
}

void KVEmbeddedWorld::pointClientAtWorld()
{
    KVPPCEngine::install(m_world->peerEngine());
    m_network = std::make_unique<KVEmbeddedNetwork>();
    // Only this process, and only in the embedded world, trusts the world's authority.
    kv::sim::SimTls::trustAuthority();

    KVConfig &config = KVConfig::instance();
    const QString cloud = m_world->cloud().http().baseUrl();
    for (const char *server : {"maker.app.production", "maker.app.test", "maker.web.production", "maker.web.test",
                               "operator.stream.production", "operator.stream.test", "policy"})
        config.setValue(QStringLiteral("servers/") + QLatin1String(server), cloud);
    const QString cloudTls = m_world->cloudTls().baseUrl();
    config.setValue(QStringLiteral("servers/cloudApp.test"), cloudTls);
    config.setValue(QStringLiteral("servers/cloudApp.production"), cloudTls);
    config.setValue(QStringLiteral("servers/wechat.api"), m_world->wechat().baseUrl());
    config.setValue(QStringLiteral("servers/versionCheck"), cloud + QStringLiteral("/user/v1/versionIsCheking"));
    config.setValue(QStringLiteral("servers/update.test"), m_update.host());
    config.setValue(QStringLiteral("servers/update.production"), m_update.host());
    config.setValue(QStringLiteral("box/restPort"), QString::number(m_world->box().http().port()));
    config.setValue(QStringLiteral("box/privatePort"), QString::number(m_world->box().privateProtocolPort()));
    config.setValue(QStringLiteral("network/checkUrl"), cloud + QStringLiteral("/generate_204"));
    config.setValue(QStringLiteral("network/ipv6ProbeHost"), QStringLiteral("localhost"));
    config.setValue(QStringLiteral("network/ipv6ProbePicture"), cloudTls + QStringLiteral("/probe.png"));
}

QStringList KVEmbeddedWorld::listeningLines() const
{
    const QString cloud = m_world->cloud().http().baseUrl();
    return {
        QStringLiteral("box    ") + m_world->box().http().baseUrl() + QStringLiteral("/cloud  storage ")
            + m_world->box().storageRoot() + QStringLiteral("  private port %1").arg(m_world->box().privateProtocolPort()),
        m_store ? QStringLiteral("kept   the box's files and state in ") + QFileInfo(m_store->stateFile()).path()
                      + QStringLiteral(" (--empty-box: an empty box for one run)")
                : QStringLiteral("kept   nothing: an empty box for this run only"),
        QStringLiteral("cloud  ") + cloud,
        QStringLiteral("cloud (TLS) ") + m_world->cloudTls().baseUrl(),
        QStringLiteral("page   ") + cloud + QStringLiteral("/pcweb/web/myspace"),
        QStringLiteral("wechat ") + m_world->wechat().baseUrl(),
        QStringLiteral("update http://") + m_update.host(),
        QStringLiteral("transfer http://127.0.0.1:%1  socket ws://127.0.0.1:%2").arg(m_transferPorts.server).arg(m_transferPorts.socket),
    };
}
