// The client's last words, said as it ends with _exit (its X display lost, whether its own end
// or the watch ends it): transfer failures counted and not yet said reach its log file.

#include "app/client/KVStartupCheck.h"
#include "app/device/KVFailedTransfers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "tests/support/ForkedChild.h"

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

QVariantMap failedUpload(qint64 id, qint64 code)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("task_name"), QStringLiteral("IMG_%1.jpg").arg(id)},
            {QStringLiteral("des"), QStringLiteral("/Photos")},
            {QStringLiteral("status"), KVFailedTransfers::kTaskFailedStatus},
            {QStringLiteral("err_no"), code},
            {QStringLiteral("type"), 1}};
}

// Failures past the first few of the minute, two told apart only by their code, are counted
// and the count is not yet due; the client ends with _exit right after its last words.
TEST(ClientLastWords, TransferFailuresCountedAndNotYetSaidReachTheLog)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    const int code = kv::test::codeOfChildEndingWithExit([&] {
        if (KVStartupCheck::routeDetails(QProcessEnvironment(), path).logFile != path)
            return 10;
        // Never destroyed, as the client's own is not: nothing says its counts but the end.
        auto *failures = new KVFailedTransfers;
        for (int i = 0; i < KVFailedTransfers::kMostInFull; ++i)
            if (!failures->take(failedUpload(1 + i, 10322)))
                return 11;
        if (failures->take(failedUpload(100, 10320)) || failures->take(failedUpload(101, 10322)))
            return 12;
        KVStartupCheck::flushLog();
        return 3;
    });
    ASSERT_EQ(code, 3) << "10: no log; 11: a first failure was not told; 12: a failure past them was told";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    EXPECT_TRUE(log.contains(" warning kv: 2 more transfers failed, counted rather than written one by one: 1 upload with "
                             "10320, 1 upload with 10322\n"))
        << log.constData();
}

} // namespace
