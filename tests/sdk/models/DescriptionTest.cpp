/*
 * Compares the description() texts of the box, USB task and transfer task models with fixed texts,
 * character by character. Each table row pairs a function that fills a model with the text it must
 * give, and a single test walks the table. The texts are kept exactly as the models print them,
 * with their uneven underscores, spaces and line breaks, so a change to a format has to be made
 * here too.
 */
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVTransmitTaskModel.h"
#include "sdk/core/KVUSBTaskModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

// describe is a function and not a finished text, so the model is built while the test runs and a
// failure falls under that row's trace.
struct DescriptionCase
{
    const char *what;
    std::function<QString()> describe;
    const char *expected;
};

// Each model appears once nearly untouched and once with values at the edges of its types. A null
// text prints as (null), an empty one as nothing.
const DescriptionCase kDescriptions[] = {
    {"box with only an id",
     [] {
         KVDeviceInfo info;
         info.device_id = QStringLiteral("X1");
         return info.description();
     },
     "id=X1,ip==(null),mac==(null),dev_name==(null),dev_nick_name==(null)"},
    {"box with every described field; empty texts stay empty",
     [] {
         // mac is set to an empty text, which is not null, so nothing follows its equals signs.
         // The nickname is given as UTF-8 bytes on both sides, and fwVersion must not show up.
         KVDeviceInfo info;
         info.device_id = QStringLiteral("D-9");
         info.ip = QStringLiteral("10.0.0.7");
         info.mac = QStringLiteral("");
         info.dev_name = QStringLiteral("nas");
         info.device_nick_name = QString::fromUtf8("\xe5\xae\xb6");
         info.fwVersion = QStringLiteral("not described");
         return info.description();
     },
     "id=D-9,ip==10.0.0.7,mac==,dev_name==nas,dev_nick_name==\xe5\xae\xb6"},
    {"new USB task",
     [] { return KVUSBTaskModel().description(); },
     "status__0 \n is_scan_over__no\n backup_state__0\n dev_name__(null)\n dev_uuid_(null) already_cnt_dev_0\n "
     "already_bytes_dev_0 skip_cnt_dev_0 \n skip_bytes_dev_0\n tm_start_s_0\n tm_curent_s_0"},
    {"USB task with extreme numbers",
     [] {
         // The limits catch a number printed through too narrow a type; the smallest qint64, for
         // instance, must keep all its 19 digits. is_scan_over prints as yes or no, unlike
         // sourceFileIsDir below.
         KVUSBTaskModel task;
         task.status = -1;
         task.is_scan_over = true;
         task.backup_state = std::numeric_limits<qint32>::min();
         task.dev_name = QStringLiteral("stick");
         task.dev_uuid = QStringLiteral("");
         task.already_cnt_dev = std::numeric_limits<qint32>::max();
         task.already_bytes_dev = std::numeric_limits<qint64>::max();
         task.skip_cnt_dev = 3;
         task.skip_bytes_dev = std::numeric_limits<qint64>::min();
         task.tm_start_s = 1700000000;
         task.tm_curent_s = -5;
         task.scan_cnt_dev = 77; // not described
         return task.description();
     },
     "status__-1 \n is_scan_over__yes\n backup_state__-2147483648\n dev_name__stick\n dev_uuid_ already_cnt_dev_2147483647\n "
     "already_bytes_dev_9223372036854775807 skip_cnt_dev_3 \n skip_bytes_dev_-9223372036854775808\n tm_start_s_1700000000\n "
     "tm_curent_s_-5"},
    {"new transfer task",
     [] { return KVTransmitTaskModel().description(); },
     "\n errorCode___0 \n speed___0 \n taskId___0 \n taskStatus__0 \n taskType___0 \n backgroundTaskStatus__0 \n "
     "srcPath___(null) \n desPath___(null) \n handleType___0 \n sourceFileIsDir__0 \n startTime___0 \n completed_time___0 \n "
     "total_bytes___0 \n completed_bytes___0 \n total_fileCount___0 \n completed_fileCount___0 \n completed_dirs = 0 \n "
     "is_efs_task = 0 \n same_partition_move = 0 \n"},
    {"transfer task with extreme numbers",
     [] {
         // The largest unsigned values would print as -1 if they were formatted as signed.
         // sourceFileIsDir prints as 1, and the title must not appear.
         KVTransmitTaskModel task;
         task.errorCode = -10001;
         task.speed = std::numeric_limits<quint32>::max();
         task.taskId = 17;
         task.taskStatus = 4;
         task.taskType = std::numeric_limits<quint64>::max();
         task.backgroundTaskStatus = 2;
         task.srcPath = QStringLiteral("/a b/c.mkv");
         task.desPath = QStringLiteral("");
         task.handleType = 3;
         task.sourceFileIsDir = true;
         task.startTime = std::numeric_limits<qint64>::min();
         task.completed_time = 9;
         task.total_bytes = std::numeric_limits<quint64>::max();
         task.completed_bytes = 1;
         task.total_fileCount = -2;
         task.completed_fileCount = 5;
         task.completed_dirs = 6;
         task.is_efs_task = 1;
         task.same_partition_move = -1;
         task.title = QStringLiteral("not described");
         return task.description();
     },
     "\n errorCode___-10001 \n speed___4294967295 \n taskId___17 \n taskStatus__4 \n taskType___18446744073709551615 \n "
     "backgroundTaskStatus__2 \n srcPath___/a b/c.mkv \n desPath___ \n handleType___3 \n sourceFileIsDir__1 \n "
     "startTime___-9223372036854775808 \n completed_time___9 \n total_bytes___18446744073709551615 \n completed_bytes___1 \n "
     "total_fileCount___-2 \n completed_fileCount___5 \n completed_dirs = 6 \n is_efs_task = 1 \n same_partition_move = -1 \n"},
};

TEST(Descriptions, MatchTheirFixedTexts)
{
    for (const DescriptionCase &c : kDescriptions) {
        SCOPED_TRACE(c.what);
        // Compared as UTF-8 std::string, so both sides have the same encoding and a mismatch is
        // printed readably.
        EXPECT_EQ(c.describe().toStdString(), std::string(c.expected));
    }
}

} // namespace
