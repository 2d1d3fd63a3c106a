// What the box writes in place of a password: a salted PBKDF2-HMAC-SHA256 digest that names its
// rounds, 600,000 for a new one. A digest an earlier box made with fewer rounds still lets its
// account in, and is made again with the current rounds at that sign-in, so the next save
// writes the stronger one; a digest naming rounds out of reason lets nobody in.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxStore.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace boxsecrets {
namespace {

using kv::sim::SimBox;
using kv::sim::SimBoxState;
using kv::sim::SimBoxStore;

QByteArray slurp(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SimBoxSecrets, ANewDigestTakesSixHundredThousandRounds)
{
    // One digest at the box's own rounds, the cost it takes.
    const QString digest = SimBoxState::keptSecret(QStringLiteral("ann's secret"));
    EXPECT_TRUE(digest.startsWith(QLatin1String("pbkdf2-sha256$600000$"))) << digest.toStdString();
    EXPECT_EQ(SimBoxState::roundsOf(digest), 600000);
    EXPECT_FALSE(digest.contains(QLatin1String("ann's secret")));
}

TEST(SimBoxSecrets, AnOlderDigestLetsItsAccountInAndIsWrittenAgainWithTheCurrentRounds)
{
    QString older;
    {
        SimBoxState::FewerRoundsForTests earlierBox(1000);
        older = SimBoxState::keptSecret(QStringLiteral("ann's secret"));
    }
    // The current rounds, fewer than the box's own only to keep the test short.
    SimBoxState::FewerRoundsForTests now(2000);
    QTemporaryDir folder;
    SimBox box(folder.filePath(QStringLiteral("box-storage")));
    SimBoxStore store(folder.filePath(QStringLiteral("box-state.json")));
    store.load(box);
    SimBoxState::Account admin = *box.state()->account(QStringLiteral("admin"));
    admin.password.clear();
    admin.passwordDigest = older;
    box.state()->setAccounts({admin});
    ASSERT_TRUE(store.save(box));
    ASSERT_TRUE(slurp(store.stateFile()).contains(older.toUtf8()));

    EXPECT_FALSE(box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("not the secret")));
    EXPECT_EQ(box.state()->account(QStringLiteral("admin"))->passwordDigest, older) << "rewritten on a wrong password";

    ASSERT_TRUE(box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("ann's secret")));
    const QString rewritten = box.state()->account(QStringLiteral("admin"))->passwordDigest;
    EXPECT_EQ(SimBoxState::roundsOf(rewritten), 2000);
    EXPECT_TRUE(SimBoxState::matchesKept(QStringLiteral("ann's secret"), rewritten));
    EXPECT_FALSE(SimBoxState::matchesKept(QStringLiteral("another"), rewritten));
    EXPECT_TRUE(box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("ann's secret")));
    EXPECT_EQ(box.state()->account(QStringLiteral("admin"))->passwordDigest, rewritten) << "made again at each sign-in";

    ASSERT_TRUE(store.save(box));
    const QByteArray kept = slurp(store.stateFile());
    EXPECT_TRUE(kept.contains(rewritten.toUtf8()));
    EXPECT_FALSE(kept.contains(older.toUtf8()));
    EXPECT_FALSE(kept.contains("ann's secret"));
}

TEST(SimBoxSecrets, ADigestNamingRoundsOutOfReasonLetsNobodyIn)
{
    SimBoxState::FewerRoundsForTests fewer(1000);
    const QStringList sound = SimBoxState::keptSecret(QStringLiteral("pw")).split(u'$');
    ASSERT_EQ(sound.size(), 4);
    const auto with = [&](const QString &rounds) {
        return QStringList{sound.at(0), rounds, sound.at(2), sound.at(3)}.join(u'$');
    };
    struct Case
    {
        const char *name;
        QString digest;
    };
    const Case cases[] = {
        {"too few rounds", with(QStringLiteral("999"))},
        {"too many rounds", with(QStringLiteral("1000001"))},
        {"no number", with(QStringLiteral("many"))},
        {"another kind", QStringList{QStringLiteral("pbkdf2-sha1"), sound.at(1), sound.at(2), sound.at(3)}.join(u'$')},
        {"a part missing", QStringList{sound.at(0), sound.at(1), sound.at(3)}.join(u'$')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SimBoxState::roundsOf(c.digest), 0);
        EXPECT_FALSE(SimBoxState::matchesKept(QStringLiteral("pw"), c.digest));
    }
    EXPECT_TRUE(SimBoxState::matchesKept(QStringLiteral("pw"), with(QStringLiteral("1000"))));
}

} // namespace
} // namespace boxsecrets
