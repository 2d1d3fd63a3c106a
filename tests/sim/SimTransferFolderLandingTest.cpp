// A folder's download lands in a folder of its own: the folder of its name, or beside whatever
// of that name the download folder holds (a folder or a file of the user's, or the folder
// another download chose) the first free "name(1)", "name(2)", …, never joining a folder it did
// not make. The name is chosen once, as the task first runs: a stop and a start, or a restart
// of the client, go on in that same folder. A task an older journal holds (which chose no
// folder) lands in the folder of its name, as it did.

#include "tests/sim/SimTransferSourceFixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMap>

#include <map>
#include <string>

namespace {

class SimTransferFolderLandingTest : public TransferServiceTest
{
protected:
    // The files under `root`, hidden ones too, by path under it, each as described().
    static std::map<std::string, std::string> filesUnder(const QString &root)
    {
        std::map<std::string, std::string> found;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found[path.mid(root.size() + 1).toStdString()] = described(read(path));
        }
        return found;
    }

    // Bytes as their size and the head of their digest, so a difference reads short.
    static std::string described(const QByteArray &bytes)
    {
        return std::to_string(bytes.size()) + " bytes, "
               + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16).toStdString();
    }

    // What stands right in `folder`, hidden names too.
    static QStringList namesIn(const QString &folder)
    {
        QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        names.sort();
        return names;
    }

    // The rows' names, sorted.
    static QStringList rowNames(ServiceLife &service)
    {
        QStringList names;
        const QJsonArray rows = service.call("get_list").value(QStringLiteral("data")).toObject()
                                    .value(QStringLiteral("task_list")).toArray();
        for (const QJsonValue &row : rows)
            names.append(row.toObject().value(QStringLiteral("task_name")).toString());
        names.sort();
        return names;
    }
};

TEST_F(SimTransferFolderLandingTest, AFolderLandsInAFolderOfItsOwnAndKeepsIt)
{
    enum class Run {
        Once,
        StoppedAndStarted, // stopped as its first bytes come, then started again
        Restarted,         // stopped as its first bytes come, the client quit and started again
        TwoAtOnce,         // two downloads of the folder added in one go
        OlderJournal,      // an older journal's task, which chose no folder
    };
    struct Case
    {
        const char *what;
        QMap<QString, QByteArray> users; // the user's own, in the download folder (a name ending in '/': an empty folder)
        Run run;
        QStringList landsIn; // the folders the downloads land in, each holding the box folder's files once
    };
    const QByteArray mine = "the user's own, not the box's";
    const QStringList firstFree{QStringLiteral("pics(1)")};
    const Case cases[] = {
        {"beside a folder of its name", {{QStringLiteral("pics/a.bin"), mine}}, Run::Once, firstFree},
        {"beside a file of its name", {{QStringLiteral("pics"), mine}}, Run::Once, firstFree},
        {"beside its name and name(1)",
         {{QStringLiteral("pics/a.bin"), mine}, {QStringLiteral("pics(1)/"), {}}},
         Run::Once,
         {QStringLiteral("pics(2)")}},
        {"nothing of its name there", {}, Run::Once, {QStringLiteral("pics")}},
        {"stopped and started again", {{QStringLiteral("pics/a.bin"), mine}}, Run::StoppedAndStarted, firstFree},
        {"taken up after a restart", {{QStringLiteral("pics/a.bin"), mine}}, Run::Restarted, firstFree},
        {"two at once", {}, Run::TwoAtOnce, {QStringLiteral("pics"), QStringLiteral("pics(1)")}},
        {"two at once beside a folder of its name",
         {{QStringLiteral("pics/"), {}}},
         Run::TwoAtOnce,
         {QStringLiteral("pics(1)"), QStringLiteral("pics(2)")}},
        {"an older journal's task joins the folder of its name",
         {{QStringLiteral("pics/mine.bin"), mine}},
         Run::OlderJournal,
         {QStringLiteral("pics")}},
    };
    const QByteArray one = pattern(300 * 1024, 3);
    const QByteArray two = pattern(5, 7);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("pics/sub"))));
    write(boxFile(QStringLiteral("pics/a.bin")), one);
    write(boxFile(QStringLiteral("pics/sub/b.bin")), two);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = home() + QStringLiteral("/into%1").arg(++number);
        ASSERT_TRUE(QDir().mkpath(folder));
        std::map<std::string, std::string> expected;
        QStringList expectedNames = c.landsIn;
        for (auto it = c.users.cbegin(); it != c.users.cend(); ++it) {
            const QString path = folder + u'/' + it.key();
            expectedNames.append(it.key().section(u'/', 0, 0));
            if (it.key().endsWith(u'/')) {
                ASSERT_TRUE(QDir().mkpath(path));
                continue;
            }
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            ASSERT_NO_FATAL_FAILURE(write(path, it.value()));
            expected[it.key().toStdString()] = described(it.value());
        }
        expectedNames.removeDuplicates();
        expectedNames.sort();
        for (const QString &landing : c.landsIn) {
            expected[QString(landing + QStringLiteral("/a.bin")).toStdString()] = described(one);
            expected[QString(landing + QStringLiteral("/sub/b.bin")).toStdString()] = described(two);
        }

        auto service = life();
        service->call("init", initBody());
        QList<int> ids;
        switch (c.run) {
        case Run::Once:
            ids.append(service->addFolder(0, QStringLiteral("/pics"), folder));
            break;
        case Run::StoppedAndStarted:
        case Run::Restarted: {
            cutAsFirstBytesCome(*service, true, false);
            const int id = service->addFolder(0, QStringLiteral("/pics"), folder);
            ASSERT_GT(id, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] { return service->row(id).value(QStringLiteral("status")).toInt() == 2; }));
            service->module.setFreeSpaceProbe({});
            if (c.run == Run::Restarted) {
                service.reset();
                service = life();
                service->call("init", initBody());
            }
            const int again = c.run == Run::Restarted ? service->onlyRow().value(QStringLiteral("id")).toInt() : id;
            ASSERT_GT(again, 0);
            ASSERT_NO_FATAL_FAILURE(startAgain(*service, again));
            ids.append(again);
            break;
        }
        case Run::TwoAtOnce: {
            const QJsonObject item{{QStringLiteral("path"), QStringLiteral("/pics")}, {QStringLiteral("is_dir"), 1}};
            const QJsonArray added = service->call("add", {{QStringLiteral("task_type"), 0},
                                                           {QStringLiteral("des_path"), folder},
                                                           {QStringLiteral("task_list"), QJsonArray{item, item}}})
                                         .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
            for (const QJsonValue &id : added)
                ids.append(id.toInt(-1));
            ASSERT_EQ(ids.size(), 2);
            break;
        }
        case Run::OlderJournal: {
            // Written as older runs wrote a folder's download that had not run yet: no folder
            // chosen, nothing said of choosing one.
            service.reset();
            const QJsonObject entry{{QStringLiteral("src"), QStringLiteral("/pics")},
                                    {QStringLiteral("des"), folder},
                                    {QStringLiteral("is_dir"), true},
                                    {QStringLiteral("user_id"), QStringLiteral("ann")},
                                    {QStringLiteral("device_id"), QStringLiteral("box1")},
                                    {QStringLiteral("total"), 0},
                                    {QStringLiteral("task"), 7},
                                    {QStringLiteral("part"), QString()},
                                    {QStringLiteral("part_id"), QString()},
                                    {QStringLiteral("landed"), QString()}};
            ASSERT_NO_FATAL_FAILURE(restoreJournal(QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact)));
            service = life();
            service->call("init", initBody());
            ids.append(service->onlyRow().value(QStringLiteral("id")).toInt());
            break;
        }
        }
        for (const int id : std::as_const(ids)) {
            ASSERT_GT(id, 0);
            ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        }
        EXPECT_EQ(namesIn(folder), expectedNames);
        EXPECT_EQ(filesUnder(folder), expected);
        EXPECT_EQ(rowNames(*service), c.landsIn);
        // Kept across a restart: the rows still name the folders they landed in.
        service.reset();
        service = life();
        EXPECT_EQ(rowNames(*service), c.landsIn);
        // The next case begins with no journal.
        service.reset();
        ASSERT_TRUE(QFile::remove(data() + QStringLiteral("/kv-transfer-parts.json")));
    }
}

} // namespace
