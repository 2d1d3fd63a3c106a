/*
 * Answers the REST calls of a password-protected folder tree kept under one hidden box folder. The
 * constructor registers handlers that work on one Shared record, which the public methods read and
 * set too. The space is closed while the digest is empty, then open, then logged in; folder
 * listing, creation, renaming and search need the last, while consume checks its own query.
 * Digests are slow to make, so the password handlers look at the state, release the mutex for the
 * hashing, and look again before they store anything.
 */
#include "sim/box/SimBoxEncryptSpace.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxMedia.h"
#include "sim/box/SimBoxPasswordChecks.h"
#include "sim/box/SimBoxRequests.h"

#include <QCryptographicHash>
#include <QDir>
#include <QMutex>
#include <QUrl>

namespace kv::sim {

using namespace boxrequest;

// Held by shared pointer in the handlers, so it lives as long as any of them. The mutex guards
// everything but box, which is set once in the constructor and is not owned.
struct SimBoxEncryptSpace::Shared
{
    SimBox *box = nullptr;
    mutable QMutex mutex;
    // While empty, consume accepts any user value, though the parameter must still be present.
    QString user;
    // The salted digest of the password's encrypted form (SimBoxState::keptSecret), so the
    // box's disk never holds what a client sends; empty while the space is not open.
    QString password;
    // One flag for the whole space, not one per connection. Opening does not set it; closing,
    // resetting and restoring a password clear it.
    bool loggedIn = false;
    QString code = QStringLiteral("246810");
};

namespace {

const QString kRoot = QStringLiteral("/.efs");
// The space has one password, tried as one account.
const QString kSpaceAccount = QStringLiteral("encrypted space");

HttpResponse fail(int code, const QString &message)
{
    return SimBox::errorAnswer(code, message);
}

HttpResponse bad(const char *what)
{
    return fail(SimBoxEncryptSpace::kErrorParameter, QStringLiteral("invalid ") + QLatin1String(what));
}

QString text(const QVariantMap &body, const char *key)
{
    return body.value(QLatin1String(key)).toString();
}

// The box path of a space path; nothing for one that does not start at the space's root. Only
// while a SimBoxFiles::SpaceAccess lives does the box's files reach it.
std::optional<QString> boxPathOf(const QString &spacePath)
{
    if (!spacePath.startsWith(u'/'))
        return std::nullopt;
    // "/a/b" becomes "/.efs/a/b". The root is a case of its own because plain joining would give
    // "/.efs/" with a trailing slash.
    return spacePath == QLatin1String("/") ? kRoot : kRoot + spacePath;
}

QString spacePathOf(const QString &boxPath)
{
    // The reverse of boxPathOf(), for paths already known to lie under kRoot: dropping its 5
    // characters turns "/.efs/a.txt" into "/a.txt", and "/.efs" into nothing, which stands for
    // "/".
    const QString rest = boxPath.mid(kRoot.size());
    return rest.isEmpty() ? QStringLiteral("/") : rest;
}

QVariantMap row(const SimBoxFiles::Entry &entry)
{
    QVariantMap map{{QStringLiteral("name"), entry.name},
                    {QStringLiteral("path"), spacePathOf(entry.path)},
                    {QStringLiteral("size"), entry.size},
                    {QStringLiteral("mtime"), entry.mtime},
                    {QStringLiteral("is_dir"), entry.isDir ? 1 : 0}};
    // The type comes from the name alone, and the two extra fields carry fixed values; the file
    // itself is not opened.
    const qint32 type = SimBoxFiles::typeOfName(entry.name);
    if (!entry.isDir && type == 1)
        map.insert(QStringLiteral("duration"), 12);
    if (!entry.isDir && type == 3)
        map.insert(QStringLiteral("lp_value"), 0);
    return map;
}

} // namespace

// Gives the form in which the routes expect "pwd": 32 hash bytes as 44 base64 characters. It has
// no random part, so the same plain password gives the same text each time; the salt is added
// later by keptSecret().
QString SimBoxEncryptSpace::encryptedPassword(const QString &plainPassword)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(QByteArray("sim-efs:") + plainPassword.toUtf8()), QCryptographicHash::Sha256).toBase64());
}

SimBoxEncryptSpace::SimBoxEncryptSpace(SimBox &box)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->box = &box;
    // The handlers capture this pointer and not `this`, so they do not depend on the
    // SimBoxEncryptSpace object staying alive.
    const std::shared_ptr<Shared> s = m_shared;
    // The space's password is tried, and its digests made, off the thread that answers the
    // box's calls; the routes hold the checks, so they go (waiting for their workers) with them.
    const auto checks = std::make_shared<SimBoxPasswordChecks>();
    const auto files = [s]() -> SimBoxFiles & { return s->box->state()->files(); };
    // Routes ask for source token access by default. Only consume passes another value, and it
    // compares the token itself.
    const auto route = [&box](const char *operation, SimBox::RestHandler handler,
                              SimBox::Access access = SimBox::Access::SourceToken) {
        box.restRoute(QLatin1String(operation), std::move(handler), access);
    };
    // A call on the space's files needs it open and a user logged in.
    const auto loggedIn = [s]() -> std::optional<HttpResponse> {
        QMutexLocker locker(&s->mutex);
        if (s->password.isEmpty() || !s->loggedIn)
            return fail(kErrorState, QStringLiteral("encrypted space locked"));
        return std::nullopt;
    };

    route("/v1/efs/space/get", [s](const SimBox::RestRequest &) {
        QMutexLocker locker(&s->mutex);
        return ok(QVariantMap{{QStringLiteral("status"), s->password.isEmpty() ? 0 : 1},
                              {QStringLiteral("is_login"), s->loggedIn}});
    });
    route("/v1/efs/space/open", [s, files, checks](const SimBox::RestRequest &request) {
        if (!isText(request.body, "pwd") || text(request.body, "pwd").isEmpty())
            return bad("pwd");
        {
            QMutexLocker locker(&s->mutex);
            // Refuses early, before the cost of a digest. The job tests again because two open
            // calls can both pass here; the first to finish sets the password and the other is
            // told the space is already open.
            if (!s->password.isEmpty())
                return fail(kErrorState, QStringLiteral("already open"));
        }
        return checks->make([s, files, password = text(request.body, "pwd")] {
            const QString digest = SimBoxState::keptSecret(password);
            QMutexLocker locker(&s->mutex);
            if (!s->password.isEmpty())
                return fail(kErrorState, QStringLiteral("already open"));
            s->password = digest;
            // Called with the mutex held, so nothing it sets off may call keptPassword() or
            // isOpen() on this thread: QMutex is not recursive and would deadlock.
            s->box->state()->noteChange();
            const SimBoxFiles::SpaceAccess access;
            if (const auto local = files().localPath(kRoot))
                QDir().mkpath(*local);
            return ok();
        });
    });
    // Login and modify share one handler because both must first prove the current password, and
    // both are tried under kSpaceAccount. An empty "pwd" passes the body check and is left to the
    // comparison; an empty "new_pwd" is refused, as it must never become the password.
    for (const char *operation : {"/v1/efs/space/login", "/v1/efs/space/modify"}) {
        const bool modify = QLatin1String(operation).endsWith(QLatin1String("modify"));
        route(operation, [s, modify, checks](const SimBox::RestRequest &request) {
            if (!isText(request.body, "pwd") || (modify && (!isText(request.body, "new_pwd")
                                                            || text(request.body, "new_pwd").isEmpty())))
                return bad("pwd");
            QString digest;
            {
                QMutexLocker locker(&s->mutex);
                if (s->password.isEmpty())
                    return fail(kErrorState, QStringLiteral("not open"));
                // A snapshot: the comparison runs on this copy without the lock, and the copy
                // later shows whether the password was replaced in between.
                digest = s->password;
            }
            const QString password = text(request.body, "pwd");
            const QString newPassword = modify ? text(request.body, "new_pwd") : QString();
            return checks->check(
                kSpaceAccount, true, [password, digest] { return SimBoxState::matchesKept(password, digest); },
                [s, modify, password, newPassword, digest](bool right) {
                    if (!right)
                        return fail(kErrorPassword, QStringLiteral("wrong password"));
                    // Stays empty when there is nothing to store, which is the usual login. It is
                    // filled before the lock is taken, so other calls do not wait for the hashing.
                    QString made;
                    if (modify) {
                        made = SimBoxState::keptSecret(newPassword);
                    } else if (SimBoxState::roundsOf(digest) < SimBoxState::kSecretRounds) {
                        // Made by an earlier box with fewer rounds: made again as the box makes one
                        // now, while the password is at hand.
                        const QString remade = SimBoxState::keptSecret(password);
                        // Stored only when it really has more rounds. If the old digest had 1000
                        // and the remade one also 1000, the old one stays and no change is noted.
                        if (SimBoxState::roundsOf(remade) > SimBoxState::roundsOf(digest))
                            made = remade;
                    }
                    QMutexLocker locker(&s->mutex);
                    // The verdict is about the snapshot, so it counts only while that digest is
                    // still in place. Of two modify calls that both started from digest A, the
                    // first stores B and the second stops here instead of overwriting it. A space
                    // closed meanwhile has an empty password and stops here too, so it is not
                    // reopened.
                    if (s->password != digest)
                        return fail(kErrorPassword, QStringLiteral("the password changed meanwhile"));
                    if (!made.isEmpty()) {
                        s->password = made;
                        s->box->state()->noteChange();
                    }
                    // Modify leaves the login as it was: a logged-in space stays so under the new
                    // password.
                    if (!modify)
                        s->loggedIn = true;
                    return ok();
                });
        });
    }
    route("/v1/efs/space/logout", [s](const SimBox::RestRequest &) {
        QMutexLocker locker(&s->mutex);
        s->loggedIn = false;
        return ok();
    });
    // Replaces the password without asking for the old one and ends the login, so the file calls
    // are refused until a login with the new password.
    route("/v1/efs/space/reset", [s, checks](const SimBox::RestRequest &request) {
        if (!isText(request.body, "pwd") || text(request.body, "pwd").isEmpty())
            return bad("pwd");
        {
            QMutexLocker locker(&s->mutex);
            if (s->password.isEmpty())
                return fail(kErrorState, QStringLiteral("not open"));
        }
        return checks->make([s, password = text(request.body, "pwd")] {
            const QString digest = SimBoxState::keptSecret(password);
            QMutexLocker locker(&s->mutex);
            // The space may have been closed while the digest was made; storing it then would open
            // the space again.
            if (s->password.isEmpty())
                return fail(kErrorState, QStringLiteral("not open"));
            s->password = digest;
            s->loggedIn = false;
            s->box->state()->noteChange();
            return ok();
        });
    });
    route("/v1/efs/space/bind", [](const SimBox::RestRequest &) { return ok(QVariantMap{{QStringLiteral("bind"), 1}}); });
    route("/v1/efs/space/close_by_verifycode", [s](const SimBox::RestRequest &request) {
        if (!isText(request.body, "area") || !isText(request.body, "phone") || !isText(request.body, "verify"))
            return bad("body");
        QMutexLocker locker(&s->mutex);
        if (s->password.isEmpty())
            return fail(kErrorState, QStringLiteral("not open"));
        if (text(request.body, "verify") != s->code)
            return fail(kErrorPassword, QStringLiteral("wrong code"));
        // Clearing the digest is what closes the space. The folder and its files stay on disk, so
        // a later open finds them under whatever password it sets.
        s->password.clear();
        s->loggedIn = false;
        s->box->state()->noteChange();
        return ok();
    });
    route("/v1/users/user/send_verify", [](const SimBox::RestRequest &request) {
        // Signed like every other box call, on its own interface and through the gateway alike.
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        if (!isText(request.body, "area") || !isText(request.body, "phone"))
            return bad("body");
        // Nothing is sent or stored: the code that close_by_verifycode compares with is the one
        // already in Shared.
        return ok();
    });

    route("/v1/efs/file/querydir", [files, loggedIn](const SimBox::RestRequest &request) {
        const QVariantMap &body = request.body;
        if (!isText(body, "path") || !isInteger(body, "offset") || !isInteger(body, "len") || !isInteger(body, "sort_type"))
            return bad("body");
        if (auto refusal = loggedIn())
            return *refusal;
        // Must be alive before the first use of the path and until the last one, hence a local
        // that lasts to the end of the handler. The other file handlers do the same.
        const SimBoxFiles::SpaceAccess access;
        const auto boxPath = boxPathOf(text(body, "path"));
        const auto entries = boxPath ? files().list(*boxPath, static_cast<qint32>(body.value(QStringLiteral("sort_type")).toLongLong()))
                                     : std::nullopt;
        if (!entries)
            return fail(kErrorNotFound, QStringLiteral("no such folder"));
        // Negative values count as 0. With 10 entries, offset 8 and len 5, the loop gives entries
        // 8 and 9 while total_count stays 10; an offset past the end gives an empty list, not an
        // error.
        const qint64 offset = std::max<qint64>(0, body.value(QStringLiteral("offset")).toLongLong());
        const qint64 len = std::max<qint64>(0, body.value(QStringLiteral("len")).toLongLong());
        QVariantList rows;
        for (qint64 i = offset; i < entries->size() && rows.size() < len; ++i)
            rows.append(row(entries->at(i)));
        return ok(QVariantMap{{QStringLiteral("total_count"), entries->size()}, {QStringLiteral("file_list"), rows}});
    });
    route("/v1/efs/file/mkdir", [files, loggedIn](const SimBox::RestRequest &request) {
        if (!isText(request.body, "path"))
            return bad("path");
        if (auto refusal = loggedIn())
            return *refusal;
        const SimBoxFiles::SpaceAccess access;
        const auto boxPath = boxPathOf(text(request.body, "path"));
        // A path that does not start with "/" is given the result BadPath, so it ends in the same
        // answer as a path createFolder() turns down.
        const auto result = boxPath ? files().createFolder(*boxPath) : SimBoxFiles::Result::BadPath;
        if (result == SimBoxFiles::Result::Exists)
            return fail(kErrorExists, QStringLiteral("exists"));
        return result == SimBoxFiles::Result::Ok ? ok() : bad("path");
    });
    route("/v1/efs/file/rename", [files, loggedIn](const SimBox::RestRequest &request) {
        if (!isText(request.body, "src_path") || !isText(request.body, "des_path"))
            return bad("body");
        if (auto refusal = loggedIn())
            return *refusal;
        const SimBoxFiles::SpaceAccess access;
        const auto source = boxPathOf(text(request.body, "src_path"));
        const QString destination = text(request.body, "des_path");
        // Only the last part of the destination is used: "/a/new.txt" gives "new.txt". Without a
        // slash lastIndexOf() is -1 and the whole text is the name; a trailing slash gives an
        // empty name, which is left to isValidName().
        const QString newName = destination.mid(destination.lastIndexOf(u'/') + 1);
        if (!source || !SimBoxFiles::isValidName(newName))
            return bad("path");
        const auto result = files().rename(*source, newName);
        if (result == SimBoxFiles::Result::NotFound)
            return fail(kErrorNotFound, QStringLiteral("no such file"));
        if (result == SimBoxFiles::Result::Exists)
            return fail(kErrorExists, QStringLiteral("exists"));
        return result == SimBoxFiles::Result::Ok ? ok() : bad("path");
    });
    route("/v1/efs/file/search", [files, loggedIn](const SimBox::RestRequest &request) {
        if (!isText(request.body, "path") || !isText(request.body, "search_key") || !isInteger(request.body, "search_type"))
            return bad("body");
        if (auto refusal = loggedIn())
            return *refusal;
        const SimBoxFiles::SpaceAccess access;
        const auto boxPath = boxPathOf(text(request.body, "path"));
        // Tested before the walk so that a missing folder is answered as not found and not as a
        // search without hits.
        if (!boxPath || !files().entry(*boxPath))
            return fail(kErrorNotFound, QStringLiteral("no such folder"));
        const QString key = text(request.body, "search_key");
        QVariantList rows;
        for (const SimBoxFiles::Entry &entry : files().walk(*boxPath)) {
            // An empty key is contained in every name, so it lists all that walk() returns.
            if (entry.name.contains(key, Qt::CaseInsensitive))
                rows.append(row(entry));
        }
        return ok(QVariantMap{{QStringLiteral("file_list"), rows}});
    });
    // Takes its parameters from the query instead of a JSON body, and is registered with open
    // access, so the checks are made here in order: space open, token, signature, user, path. It
    // does not look at loggedIn.
    route(
        "/v1/efs/file/consume",
        [s, files](const SimBox::RestRequest &request) {
            const QUrlQuery query = request.http.query();
            const auto value = [&query](const char *key) {
                // Decodes percent escapes fully, so "%2Fa%20b" is compared and looked up as "/a
                // b".
                return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
            };
            QString user;
            {
                QMutexLocker locker(&s->mutex);
                if (s->password.isEmpty())
                    return fail(kErrorState, QStringLiteral("not open"));
                // Copied so that the mutex is not held while the file is served.
                user = s->user;
            }
            const QString token = s->box->sourceToken();
            // The empty test matters: a missing "kid" reads as empty text and would otherwise
            // equal a token that is not set.
            if (token.isEmpty() || value("kid") != token)
                return SimBox::errorAnswer(SimBox::kErrorSourceToken, QStringLiteral("invalid kid"));
            if (value("ssig") != SimBox::kSignaturePlaceholder)
                return SimBox::errorAnswer(SimBox::kErrorPlaceholder, QStringLiteral("invalid ssig"));
            if (!query.hasQueryItem(QStringLiteral("user")) || (!user.isEmpty() && value("user") != user))
                return fail(kErrorState, QStringLiteral("unknown user"));
            const auto boxPath = boxPathOf(value("path"));
            if (!boxPath)
                return bad("path");
            const SimBoxFiles::SpaceAccess access;
            return s->box->media().serveBoxFile(request.http, *boxPath);
        },
        SimBox::Access::Open);
}

void SimBoxEncryptSpace::setUser(const QString &user)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->user = user;
}

// Opens the space directly, without a request. The plain password first gets the form a client
// sends, so a login with encryptedPassword() of the same text matches. A password already set is
// replaced, and loggedIn is left alone.
void SimBoxEncryptSpace::openWithPassword(const QString &plainPassword)
{
    const SimBoxFiles::SpaceAccess access;
    if (const auto local = m_shared->box->state()->files().localPath(kRoot))
        QDir().mkpath(*local);
    QMutexLocker locker(&m_shared->mutex);
    m_shared->password = SimBoxState::keptSecret(encryptedPassword(plainPassword));
    m_shared->box->state()->noteChange();
}

// Gives the digest, not the password; it is empty while the space is closed. restorePassword()
// takes the same text back.
QString SimBoxEncryptSpace::keptPassword() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->password;
}

bool SimBoxEncryptSpace::restorePassword(const QString &digest)
{
    // Only a digest the box could have made: anything else would leave the space open to no
    // password at all, or to one nobody knows.
    if (!digest.startsWith(QLatin1String("pbkdf2-sha256$")) || digest.count(u'$') != 3)
        return false;
    QMutexLocker locker(&m_shared->mutex);
    m_shared->password = digest;
    m_shared->loggedIn = false;
    return true;
}

bool SimBoxEncryptSpace::isOpen() const
{
    QMutexLocker locker(&m_shared->mutex);
    return !m_shared->password.isEmpty();
}

bool SimBoxEncryptSpace::isLoggedIn() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->loggedIn;
}

QString SimBoxEncryptSpace::verificationCode() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->code;
}

QString SimBoxEncryptSpace::localRoot() const
{
    // Reads the path without creating the folder; the result is empty when the box's files give no
    // local path.
    const SimBoxFiles::SpaceAccess access;
    return m_shared->box->state()->files().localPath(kRoot).value_or(QString());
}

} // namespace kv::sim
