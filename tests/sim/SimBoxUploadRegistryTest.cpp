// The box's upload tokens: a spent upload is never taken again, at any count and across the
// box's starts, while an upload under way is always taken up; the key that signs them is the
// user's alone and never said.

#include "sim/box/SimBoxUploadRegistry.h"
#include "tests/support/FileMode.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/SeededProperty.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using kv::sim::SimBoxUploadRegistry;

struct Spent
{
    QString token;
    QString key;
};

// Every message said while it lives.
class SaidMessages
{
public:
    SaidMessages()
    {
        s_said = &m_said;
        m_earlier = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            s_said->append(text);
        });
    }
    ~SaidMessages()
    {
        qInstallMessageHandler(m_earlier);
        s_said = nullptr;
    }
    const QStringList &said() const { return m_said; }

private:
    static inline QStringList *s_said = nullptr;
    QStringList m_said;
    QtMessageHandler m_earlier = nullptr;
};

// 20,000 uploads, each spent as it lands; then the box starts again on the same state, and
// every spent upload is asked for again: none is taken, in the run that spent them (past the
// bound many times over) nor after the start. Without its partial no spent upload can show
// itself unspent: putting in place moves the partial away.
TEST(SimBoxUploadRegistry, TwentyThousandSpentUploadsAreTakenForNothingAfterAStart)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString state = folder.filePath(QStringLiteral("storage.upload-tokens"));
    std::vector<Spent> spent;
    const int uploads = 20000;
    {
        SimBoxUploadRegistry box;
        box.keepTokensIn(state);
        for (int i = 0; i < uploads; ++i) {
            const QString token = box.giveToken();
            const QString key = QStringLiteral("partial-%1").arg(i);
            ASSERT_TRUE(box.mayTake(token, key, false)) << i;
            ASSERT_TRUE(box.mayTake(token, key, true)) << i;
            box.spend(token, key);
            spent.push_back({token, key});
        }
        const auto taken = std::count_if(spent.cbegin(), spent.cend(),
                                         [&](const Spent &one) { return box.mayTake(one.token, one.key, false); });
        EXPECT_EQ(taken, 0) << "taken again in the run that spent them";
    }
    SimBoxUploadRegistry box;
    box.keepTokensIn(state);
    const auto taken = std::count_if(spent.cbegin(), spent.cend(),
                                     [&](const Spent &one) { return box.mayTake(one.token, one.key, false); });
    EXPECT_EQ(taken, 0) << "taken again after a start";
    // And the box goes on giving tokens that land.
    const QString fresh = box.giveToken();
    EXPECT_TRUE(box.mayTake(fresh, QStringLiteral("fresh"), false));
    EXPECT_EQ(std::count_if(spent.cbegin(), spent.cend(), [&](const Spent &one) { return one.token == fresh; }), 0);
}

// An upload under way, whose partial the box holds, is taken up however many uploads were
// spent since its token was given, and after the box's start; without its partial, an old one
// is not (its sender is told 409 and begins anew under a new token).
TEST(SimBoxUploadRegistry, AnUploadUnderWayIsTakenUpPastTheBoundAndAcrossAStart)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString state = folder.filePath(QStringLiteral("storage.upload-tokens"));
    QString underWay;
    {
        SimBoxUploadRegistry box;
        box.keepTokensIn(state);
        box.setMostSpentForTests(100);
        underWay = box.giveToken();
        for (int i = 0; i < 1000; ++i) {
            const QString token = box.giveToken();
            box.spend(token, QStringLiteral("other-%1").arg(i));
        }
        EXPECT_TRUE(box.mayTake(underWay, QStringLiteral("under-way"), true));
        EXPECT_FALSE(box.mayTake(underWay, QStringLiteral("under-way"), false));
    }
    SimBoxUploadRegistry box;
    box.keepTokensIn(state);
    EXPECT_TRUE(box.mayTake(underWay, QStringLiteral("under-way"), true));
    EXPECT_FALSE(box.mayTake(underWay, QStringLiteral("under-way"), false));
    // Put in place: its partial moves away, and no request of it is taken again.
    box.spend(underWay, QStringLiteral("under-way"));
    EXPECT_FALSE(box.mayTake(underWay, QStringLiteral("under-way"), false));
}

// Tokens the box did not sign are taken for nothing, whatever partial is there.
TEST(SimBoxUploadRegistry, OnlyTheBoxsOwnTokensAreTaken)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SimBoxUploadRegistry box;
    box.keepTokensIn(folder.filePath(QStringLiteral("a.upload-tokens")));
    SimBoxUploadRegistry other;
    other.keepTokensIn(folder.filePath(QStringLiteral("b.upload-tokens")));
    const QString own = box.giveToken();
    QString flipped = own;
    // Within the signature, where every bit of the character is the token's (the last one's
    // lowest bits are none of its bytes').
    flipped[flipped.size() - 4] = flipped[flipped.size() - 4] == u'A' ? u'B' : u'A';
    // The same bytes, the bits past them in the last character set: one token has one form.
    QString otherwise = own;
    {
        static const QString alphabet =
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
        otherwise.back() = alphabet.at(alphabet.indexOf(own.back()) ^ 1);
    }
    QString laterTime = own;
    laterTime[5] = laterTime[5] == u'A' ? u'B' : u'A';
    const struct Case
    {
        const char *what;
        QString token;
        bool taken;
    } cases[] = {
        {"the box's own", own, true},
        {"another box's", other.giveToken(), false},
        {"made up, of the same form", QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), false},
        {"its signature changed", flipped, false},
        {"its time changed", laterTime, false},
        {"cut short", own.left(own.size() - 1), false},
        {"of the old form, 32 long", own.left(32), false},
        {"a sender's own of old", QStringLiteral("0123456789abcdef0123456789abcdef"), false},
        {"the box's own written otherwise (its last character's spare bits set)", otherwise, false},
        {"empty", QString(), false},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        EXPECT_EQ(box.mayTake(one.token, QStringLiteral("partial"), true), one.taken);
        EXPECT_EQ(box.mayTake(one.token, QStringLiteral("partial"), false), one.taken);
    }
    // Spending one it would not take records nothing.
    box.spend(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), QStringLiteral("partial"));
    EXPECT_TRUE(box.mayTake(own, QStringLiteral("partial"), false));
}

// The key is kept in a file of the user's alone and said nowhere. A file the box cannot use
// (damaged, not its own, one others may read, no plain file) is said in words, with why, and
// replaced by a new key of the user's alone: tokens given before are then taken for nothing.
// Where none can be written, the box's tokens hold while it runs.
TEST(SimBoxUploadRegistry, AKeyFileTheBoxCannotUseIsSaidAndReplaced)
{
    const auto keyIn = [](const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("key")).toString().toLatin1();
    };
    const auto overwrite = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    };
    const struct Case
    {
        const char *what;
        std::function<bool(const QString &)> harm; // done to the kept file
        const char *said;                          // in the words; none: nothing said
    } cases[] = {
        {"as kept", [](const QString &) { return true; }, nullptr},
        {"damaged",
         [&](const QString &path) { return overwrite(path, "{\"key\":\"not base64 of a key\",\"starts\":3}"); },
         "no key this box can read"},
        {"not JSON", [&](const QString &path) { return overwrite(path, "\x01\x02garbage"); }, "no key this box can read"},
        {"empty", [&](const QString &path) { return overwrite(path, {}); }, "no key this box can read"},
        {"readable by others",
         [](const QString &path) { return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther); },
         "mode 0604"},
        {"writable by the group",
         [](const QString &path) { return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup); },
         "mode 0620"},
        {"another user's", [](const QString &path) { return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0; },
         "another user"},
        {"a link to a key",
         [](const QString &path) {
             return QFile::rename(path, path + QStringLiteral(".real")) && QFile::link(path + QStringLiteral(".real"), path);
         },
         "symbolic link"},
        {"huge", [&](const QString &path) { return overwrite(path, QByteArray(1 << 20, ' ')); }, "far more than a key"},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString state = folder.filePath(QStringLiteral("storage.upload-tokens"));
        QString before;
        {
            SimBoxUploadRegistry box;
            box.keepTokensIn(state);
            before = box.giveToken();
        }
        EXPECT_EQ(kv::test::modeOf(state), 0600);
        const QByteArray key = keyIn(state);
        ASSERT_FALSE(key.isEmpty());
        if (!one.harm(state)) {
            // Giving a file away takes root; every other row is played by anyone.
            if (::geteuid() == 0)
                ADD_FAILURE() << "could not do it";
            else
                std::printf("not played: %s (uid %d)\n", one.what, int(::geteuid()));
            continue;
        }
        // As a kill between writing the next state and its taking the name leaves it.
        QFile left(state + QStringLiteral(".new-4242"));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.close();
        SaidMessages messages;
        SimBoxUploadRegistry box;
        box.keepTokensIn(state);
        EXPECT_FALSE(left.exists()) << "a killed start's new file is left";
        const bool kept = one.said == nullptr;
        // An upload under way of before is taken up only while the key is the same one.
        EXPECT_EQ(box.mayTake(before, QStringLiteral("under-way"), true), kept);
        const QString said = messages.said().join(u'\n');
        if (kept)
            EXPECT_TRUE(said.isEmpty()) << said.toStdString();
        else
            EXPECT_TRUE(said.contains(QString::fromLatin1(one.said)) && said.contains(state)) << said.toStdString();
        // What is kept now is a plain file of the user's alone, read by the next start.
        const QFileInfo now(state);
        EXPECT_TRUE(now.isFile() && !now.isSymLink());
        EXPECT_EQ(kv::test::modeOf(state), 0600);
        EXPECT_EQ(now.ownerId(), ::geteuid());
        const QByteArray nowKey = keyIn(state);
        EXPECT_EQ(nowKey == key, kept);
        for (const QByteArray &secret : {key, nowKey})
            EXPECT_FALSE(said.contains(QString::fromLatin1(secret))) << "a key was said";
        const QString given = box.giveToken();
        SimBoxUploadRegistry next;
        next.keepTokensIn(state);
        EXPECT_TRUE(next.mayTake(given, QStringLiteral("under-way"), true));
    }

    // A folder that takes no file: said, and the tokens hold for this run.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SaidMessages messages;
    SimBoxUploadRegistry box;
    box.keepTokensIn(folder.filePath(QStringLiteral("no-such-folder/storage.upload-tokens")));
    EXPECT_EQ(messages.said().size(), 1);
    const QString token = box.giveToken();
    EXPECT_TRUE(box.mayTake(token, QStringLiteral("p"), false));
    box.spend(token, QStringLiteral("p"));
    EXPECT_FALSE(box.mayTake(token, QStringLiteral("p"), false));
}

// A box started on a full disk cannot write the count of its starts: it signs with the key it
// read all the same, so an upload under way before the start is taken up, and so are the
// uploads of its own tokens after the next start, on a disk still full. One that found no key
// writes the key it made once the disk has room again, before the next token it gives: every
// token of that run then holds after the next start, those given before too.
TEST(SimBoxUploadRegistry, AStartOnAFullDiskKeepsItsTokensForTheNextStart)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString diskFolder = folder.filePath(QStringLiteral("disk"));
    kv::test::SmallDisk disk(diskFolder, 64 * 1024);
    if (!disk.ready()) {
        ASSERT_NE(::geteuid(), 0u) << "root can always mount a small disk";
        GTEST_SKIP() << "a small disk of its own is mounted only as root";
    }
    const QString filler = diskFolder + QStringLiteral("/filler");
    // Written until the disk takes no more.
    const auto fill = [&] {
        const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'x');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    };

    const QString state = diskFolder + QStringLiteral("/storage.upload-tokens");
    QString underWay;
    {
        SimBoxUploadRegistry box;
        box.keepTokensIn(state);
        underWay = box.giveToken();
    }
    ASSERT_TRUE(fill());
    QString given;
    {
        SaidMessages messages;
        SimBoxUploadRegistry box;
        box.keepTokensIn(state);
        EXPECT_TRUE(box.mayTake(underWay, QStringLiteral("under-way"), true)) << "an upload under way before the start";
        EXPECT_FALSE(box.mayTake(underWay, QStringLiteral("under-way"), false));
        given = box.giveToken();
        EXPECT_TRUE(box.mayTake(given, QStringLiteral("given"), false));
        const QString said = messages.said().join(u'\n');
        EXPECT_TRUE(said.contains(state) && said.contains(QStringLiteral("No space left on device"))) << said.toStdString();
    }
    {
        SimBoxUploadRegistry box;
        box.keepTokensIn(state);
        EXPECT_TRUE(box.mayTake(underWay, QStringLiteral("under-way"), true));
        EXPECT_TRUE(box.mayTake(given, QStringLiteral("given"), true)) << "an upload of the start on the full disk";
        EXPECT_FALSE(box.mayTake(given, QStringLiteral("given"), false));
    }

    // No key there yet, and no room for one.
    const QString made = diskFolder + QStringLiteral("/other.upload-tokens");
    QString before;
    QString after;
    {
        SimBoxUploadRegistry box;
        box.keepTokensIn(made);
        before = box.giveToken();
        EXPECT_FALSE(QFileInfo::exists(made));
        ASSERT_TRUE(QFile::remove(filler));
        after = box.giveToken();
        EXPECT_EQ(kv::test::modeOf(made), 0600) << "written once there is room";
    }
    SimBoxUploadRegistry box;
    box.keepTokensIn(made);
    EXPECT_TRUE(box.mayTake(before, QStringLiteral("before"), true)) << "given before the key was written";
    EXPECT_TRUE(box.mayTake(after, QStringLiteral("after"), true));
    EXPECT_FALSE(box.mayTake(after, QStringLiteral("after"), false));
}

// Whatever the order of gives, writes, landings, drops and starts: no spent token is ever taken
// again, at its path or any other, a token is written at one path at most, and an upload whose
// partial the box holds always is taken.
TEST(SimBoxUploadRegistry, NoScheduleTakesASpentUploadOrRefusesOneUnderWay)
{
    enum Kind { Give, Write, WriteElsewhere, Land, Drop, Start, Ask, Kinds };
    static const char *const kNames[] = {"give", "write", "write elsewhere", "land", "drop", "start", "ask"};
    struct Step
    {
        int kind = Give;
        int which = 0; // among the uploads given so far, from the latest back
    };
    std::array<int, Kinds> drawn{};
    std::map<int, int> whichDrawn;
    const rc::detail::TestParams params = kv::test::propertyParams(60);
    const auto property = [&] {
        // Kinds by weight, and which upload over its whole range whatever the size.
        const auto steps = *rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
            rc::gen::set(&Step::kind, rc::gen::weightedElement<int>({{4, Give}, {4, Write}, {2, WriteElsewhere}, {3, Land},
                                                                       {2, Drop}, {1, Start}, {4, Ask}})),
            rc::gen::set(&Step::which, rc::gen::resize(100, rc::gen::inRange(0, 40)))));
        QTemporaryDir folder;
        RC_ASSERT(folder.isValid());
        const QString state = folder.filePath(QStringLiteral("storage.upload-tokens"));
        auto box = std::make_unique<SimBoxUploadRegistry>();
        box->keepTokensIn(state);
        box->setMostSpentForTests(4);
        struct Upload
        {
            QString token;
            QString key;
            bool partial = false;
            bool spent = false;
            bool elsewhere = false; // a partial of the token at another path
        };
        std::vector<Upload> uploads;
        // The same token's upload of another path.
        const auto other = [](const Upload &one) -> QString { return one.key + QStringLiteral("-elsewhere"); };
        const auto check = [&] {
            for (const Upload &one : uploads) {
                // A token never holds partials at two paths.
                RC_ASSERT(!(one.partial && one.elsewhere));
                if (one.spent) {
                    RC_ASSERT(!box->mayTake(one.token, one.key, one.partial));
                    RC_ASSERT(!box->mayTake(one.token, other(one), one.elsewhere));
                } else if (one.partial) {
                    RC_ASSERT(box->mayTake(one.token, one.key, true));
                }
            }
        };
        for (const Step &step : steps) {
            ++drawn[size_t(step.kind)];
            ++whichDrawn[step.which];
            Upload *one = uploads.empty() ? nullptr : &uploads[uploads.size() - 1 - size_t(step.which) % uploads.size()];
            switch (step.kind) {
            case Give:
                uploads.push_back({box->giveToken(), QStringLiteral("partial-%1").arg(uploads.size()), false, false});
                break;
            case Write:
                // A write is made only of an upload the box takes; it leaves its partial.
                if (one && box->take(one->token, one->key, one->partial))
                    one->partial = true;
                break;
            case WriteElsewhere:
                if (one && box->take(one->token, other(*one), one->elsewhere))
                    one->elsewhere = true;
                break;
            case Land:
            case Drop:
                // Putting in place moves the partial away; dropping removes it.
                if (one && box->mayTake(one->token, one->key, one->partial)) {
                    one->partial = false;
                    box->spend(one->token, one->key);
                    one->spent = true;
                }
                break;
            case Start:
                box = std::make_unique<SimBoxUploadRegistry>();
                box->keepTokensIn(state);
                box->setMostSpentForTests(4);
                break;
            case Ask:
                if (one && one->spent) {
                    RC_ASSERT(!box->mayTake(one->token, one->key, one->partial));
                    RC_ASSERT(!box->take(one->token, other(*one), one->elsewhere));
                }
                break;
            }
            check();
        }
    };
    kv::test::checkProperty("SimBoxUploadRegistry/NoScheduleTakesASpentUploadOrRefusesOneUnderWay", property, params,
                            [&] { return std::string(); });
    std::printf("drawn:");
    for (int kind = 0; kind < Kinds; ++kind)
        std::printf(" %s %d", kNames[kind], drawn[size_t(kind)]);
    std::printf("; which: %zu values from %d to %d\n", whichDrawn.size(), whichDrawn.empty() ? 0 : whichDrawn.begin()->first,
                whichDrawn.empty() ? 0 : whichDrawn.rbegin()->first);
    for (int kind = 0; kind < Kinds; ++kind)
        EXPECT_GT(drawn[size_t(kind)], 0) << kNames[kind] << " never drawn";
}

// Whatever copy of its key file a start finds (the one it wrote, or one restored from any older
// copy, as a home restored from a backup or a snapshot gives back): no token is given twice, and
// no token spent in any run is taken again, at its path or any other.
TEST(SimBoxUploadRegistry, NoCopyOfTheKeyFileGivesATokenAgain)
{
    enum Kind { Give, Land, Copy, Restore, Start, Kinds };
    static const char *const kNames[] = {"give", "land", "copy", "restore", "start"};
    struct Step
    {
        int kind = Give;
        int which = 0; // among the tokens or copies so far, from the latest back
    };
    std::array<int, Kinds> drawn{};
    int restoredOlder = 0; // restores of a copy older than the latest start
    const rc::detail::TestParams params = kv::test::propertyParams(60);
    const auto property = [&] {
        const auto steps = *rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
            rc::gen::set(&Step::kind, rc::gen::weightedElement<int>({{5, Give}, {3, Land}, {2, Copy}, {2, Restore},
                                                                       {2, Start}})),
            rc::gen::set(&Step::which, rc::gen::resize(100, rc::gen::inRange(0, 20)))));
        QTemporaryDir folder;
        RC_ASSERT(folder.isValid());
        const QString state = folder.filePath(QStringLiteral("storage.upload-tokens"));
        const auto readWhole = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        auto box = std::make_unique<SimBoxUploadRegistry>();
        box->keepTokensIn(state);
        struct Copied
        {
            QByteArray text;
            int startsAfter = 0; // starts made since it was copied
        };
        std::vector<Copied> copies;
        std::vector<Spent> given;
        std::vector<bool> spent;
        QSet<QString> seen;
        for (const Step &step : steps) {
            ++drawn[size_t(step.kind)];
            switch (step.kind) {
            case Give: {
                const QString token = box->giveToken();
                RC_ASSERT(!seen.contains(token));
                seen.insert(token);
                given.push_back({token, QStringLiteral("partial-%1").arg(given.size())});
                spent.push_back(false);
                break;
            }
            case Land:
                if (!given.empty()) {
                    const size_t at = given.size() - 1 - size_t(step.which) % given.size();
                    if (box->take(given[at].token, given[at].key, false)) {
                        box->spend(given[at].token, given[at].key);
                        spent[at] = true;
                    }
                }
                break;
            case Copy:
                copies.push_back({readWhole(state), 0});
                RC_ASSERT(!copies.back().text.isEmpty());
                break;
            case Restore:
            case Start:
                if (step.kind == Restore && !copies.empty()) {
                    const Copied &copy = copies[copies.size() - 1 - size_t(step.which) % copies.size()];
                    restoredOlder += copy.startsAfter > 0;
                    QFile::remove(state);
                    QFile file(state);
                    RC_ASSERT(file.open(QIODevice::WriteOnly));
                    RC_ASSERT(file.write(copy.text) == copy.text.size());
                    file.close();
                    RC_ASSERT(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
                }
                box = std::make_unique<SimBoxUploadRegistry>();
                box->keepTokensIn(state);
                for (Copied &copy : copies)
                    ++copy.startsAfter;
                break;
            }
            for (size_t at = 0; at < given.size(); ++at) {
                if (spent[at]) {
                    RC_ASSERT(!box->mayTake(given[at].token, given[at].key, false));
                    RC_ASSERT(!box->mayTake(given[at].token, QStringLiteral("another path"), false));
                }
            }
        }
    };
    kv::test::checkProperty("SimBoxUploadRegistry/NoCopyOfTheKeyFileGivesATokenAgain", property, params,
                            [&] { return std::string(); });
    std::printf("drawn:");
    for (int kind = 0; kind < Kinds; ++kind)
        std::printf(" %s %d", kNames[kind], drawn[size_t(kind)]);
    std::printf("; restores of a copy older than the last start: %d\n", restoredOlder);
    for (int kind = 0; kind < Kinds; ++kind)
        EXPECT_GT(drawn[size_t(kind)], 0) << kNames[kind] << " never drawn";
    EXPECT_GT(restoredOlder, 0);
}

} // namespace
