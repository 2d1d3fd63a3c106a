// Every code the transfer service can end a task with has words of its own in both
// languages: the codes are read from the service's own declaration, so a code added there
// without words is caught here.

#include "app/utilities/KVFunctionTools.h"

#include "platform/core/UserDefaults.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// The service's codes by name, as it declares them.
QList<std::pair<QString, qint64>> serviceCodes()
{
    QFile header(QStringLiteral(KV_SOURCE_DIR "/sim/transfer/SimTransferCodes.h"));
    if (!header.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(header.readAll());
    QList<std::pair<QString, qint64>> codes;
    static const QRegularExpression code(QStringLiteral(R"(static constexpr qint32 (k\w+) = (\d+);)"));
    for (QRegularExpressionMatchIterator it = code.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        codes.append({match.captured(1), match.captured(2).toLongLong()});
    }
    return codes;
}

// Answers to the client's own requests (a service that did not start, an unknown task or
// operation, a body too large), which no task row carries; and a pause, which is no failure.
QSet<QString> codesNoTaskEndsWith()
{
    return {QStringLiteral("kPortUnavailable"), QStringLiteral("kNotStarted"),      QStringLiteral("kNoSuchTask"),
            QStringLiteral("kNoSuchOperation"), QStringLiteral("kBodyTooLarge"),    QStringLiteral("kCancelled")};
}

TEST(TransferFailureWords, EveryCodeATaskCanFailWithHasWordsInBothLanguages)
{
    const QSet<QString> noTaskEndsWith = codesNoTaskEndsWith();
    const QList<std::pair<QString, qint64>> codes = serviceCodes();
    ASSERT_GE(codes.size(), 20) << "the service's codes were not found";
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
    const QString folder = QStringLiteral("/home/ann/Downloads");
    for (const char *language : {"en", "zh-Hans"}) {
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromLatin1(language)});
        const QString unknown = tools.transferFailureText(1, folder).chopped(3);
        QSet<QString> said;
        for (const auto &[name, code] : codes) {
            if (noTaskEndsWith.contains(name))
                continue;
            SCOPED_TRACE(name.toStdString() + " " + std::to_string(code) + " " + language);
            const QString words = tools.transferFailureText(code, folder);
            EXPECT_FALSE(words.isEmpty());
            EXPECT_FALSE(words.startsWith(unknown)) << words.toStdString();
            EXPECT_FALSE(words.startsWith(QStringLiteral("DL_"))) << "no text for its key: " << words.toStdString();
            EXPECT_FALSE(said.contains(words)) << "another code has the same words: " << words.toStdString();
            said.insert(words);
        }
    }
    kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
}

// The box's page words a failed row's cause from its own table: a code the service gained
// without a case there reads "error 10330" in the transfer panel.
TEST(TransferFailureWords, ThePageHasACaseForEveryCodeATaskCanFailWith)
{
    QFile page(QStringLiteral(KV_SOURCE_DIR "/sim/box/web/myspace.js"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString script = QString::fromUtf8(page.readAll());
    const qsizetype start = script.indexOf(QStringLiteral("function failureText("));
    ASSERT_GE(start, 0) << "the page's failure words were not found";
    const QString table = script.mid(start, script.indexOf(QStringLiteral("default:"), start) - start);
    const QSet<QString> noTaskEndsWith = codesNoTaskEndsWith();
    const QList<std::pair<QString, qint64>> codes = serviceCodes();
    ASSERT_GE(codes.size(), 20) << "the service's codes were not found";
    for (const auto &[name, code] : codes) {
        if (noTaskEndsWith.contains(name))
            continue;
        EXPECT_TRUE(table.contains(QStringLiteral("case %1:").arg(code))) << name.toStdString() << " " << code;
    }
}

} // namespace
