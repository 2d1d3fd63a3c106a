// The media windows on a computer without any sound output (no sound card, no sound server):
// the sound library's own lines go to the log and never to the console, and each window says
// "no sound output" in words, once, in the interface's language. Each case runs in a process
// of its own (this binary again), since the engine chooses its outputs once per process and
// the rest of this suite plays through its dummy output.

#include "media/common/XXNoSoundOutputLabel.h"
#include "media/music/XXMusicController.h"
#include "media/music/XXMusicWindowController.h"
#include "platform/media/LibVlc.h"
#include "tests/media/video/MoviePlayerTestKit.h"
#include "tests/support/HungChild.h"
#include "tests/support/gui/TestMedia.h"
#include "ui/resources/UIResourceBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <memory>

namespace kv::media::test {
namespace {

const char *const kWindowVariable = "KV_NO_SOUND_WINDOW";
const char *const kLanguageVariable = "KV_NO_SOUND_LANGUAGE";
const char *const kShotVariable = "KV_NO_SOUND_SHOT";

// The window's visible labels that say the words.
QList<QLabel *> labelsSaying(QWidget *window, const QString &words)
{
    QList<QLabel *> saying;
    for (QLabel *label : window->findChildren<QLabel *>())
        if (label->isVisible() && label->text() == words)
            saying.append(label);
    return saying;
}

// Light pixels of the window's picture where the label lies: its words are drawn.
int lightPixelsUnder(QWidget *window, const QLabel *label)
{
    const QImage picture = window->grab().toImage();
    const QRect area(label->mapTo(window, QPoint(0, 0)), label->size());
    int light = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            light += picture.valid(x, y) && qGray(picture.pixel(x, y)) > 180;
    return light;
}

// The child: one window plays a song with the engine's own choice of outputs, until the engine
// has given up on its sound output several times; then it reports what the window shows and
// what reached the log, and saves a picture of the window.
TEST(DISABLED_NoSoundOutputChild, OneWindowPlaysASong)
{
    const QString kind = qEnvironmentVariable(kWindowVariable);
    ASSERT_TRUE(kind == QLatin1String("music") || kind == QLatin1String("video")) << kind.toStdString();
    kv::LibVlc::setSharedArguments({QStringLiteral("--vout=dummy")});
    const QString song = kv::test::TestMedia::shared().wav();
    ASSERT_FALSE(song.isEmpty());
    auto model = std::make_shared<XXFileModel>();
    model->path = song;
    model->name = QStringLiteral("tone.wav");
    model->fileType = kind == QLatin1String("music") ? kFileTypeMusic : kFileTypeMovie;

    int notices = 0;
    auto token = NotificationCenter::defaultCenter().observe(kv::LibVlc::kNoSoundOutputNotification,
                                                             [&](const Notification &) { ++notices; });
    MovieWindowWorld world; // the seam, the audio output and the log of either window
    world.services.shell->setLanguages({qEnvironmentVariable(kLanguageVariable)});
    std::shared_ptr<XXMusicWindowController> music;
    QWidget *window = nullptr;
    if (kind == QLatin1String("music")) {
        music = std::make_shared<XXMusicWindowController>(QList<XXFileModelPtr>{model}, 0);
        music->makeKeyAndOrderFront();
        window = music->window();
    } else {
        world.open({model});
        window = world.window()->window();
    }
    ASSERT_NE(window, nullptr);
    // The engine tries its output again with every block of sound; several notices show the
    // words are said once however often it fails.
    ASSERT_TRUE(kv::test::waitUntil([&] { return notices >= 3; }, 30000)) << "notices: " << notices;
    const QString words = XXNoSoundOutputLabel::words();
    int alsaLines = 0;
    for (const QString &line : world.log.lines())
        if (line.startsWith(QStringLiteral("ALSA: ")))
            ++alsaLines;
    const QList<QLabel *> saying = labelsSaying(window, words);
    QTextStream(stdout) << "no-sound: labels=" << saying.size() << " words=" << words << " log-alsa=" << alsaLines
                        << " drawn=" << (saying.isEmpty() ? 0 : lightPixelsUnder(window, saying.first())) << Qt::endl;
    const QString shot = qEnvironmentVariable(kShotVariable);
    if (!shot.isEmpty())
        window->grab().save(shot);
    if (music)
        music->close();
    music.reset();
}

TEST(NoSoundOutput, TheWindowsSayItOnceAndTheConsoleStaysClean)
{
    const struct
    {
        const char *window;
        const char *language;
    } cases[] = {{"music", "en"}, {"music", "zh-Hans"}, {"video", "en"}, {"video", "zh-Hans"}};
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // No sound server answers, and the sound library's settings name no card.
    const QString noCards = scratch.filePath(QStringLiteral("asound.conf"));
    {
        QFile empty(noCards);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    const QString shots = qEnvironmentVariable("KV_TEST_SHOTS");
    const QRegularExpression libraryLine(QStringLiteral("ALSA lib|^\\[[0-9a-f]{8,}\\]|libVLC|alsa|pulse|audio output"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const auto &row : cases) {
        SCOPED_TRACE(std::string(row.window) + " " + row.language);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + scratch.filePath(QStringLiteral("no-pulse")));
        env.insert(QStringLiteral("ALSA_CONFIG_PATH"), noCards);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QLatin1String(kWindowVariable), QLatin1String(row.window));
        env.insert(QLatin1String(kLanguageVariable), QLatin1String(row.language));
        env.remove(QStringLiteral("GTEST_FILTER"));
        env.remove(QStringLiteral("GTEST_SHUFFLE"));
        env.remove(QStringLiteral("GTEST_REPEAT"));
        if (!shots.isEmpty())
            env.insert(QLatin1String(kShotVariable), QDir(shots).filePath(QStringLiteral("no-sound-%1-%2.png")
                                                                               .arg(QLatin1String(row.window),
                                                                                    QLatin1String(row.language))));
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=DISABLED_NoSoundOutputChild.*")});
        ASSERT_TRUE(child.waitForStarted(10000));
        // A hang guard only (a child takes seconds, under the sanitizers too); one that hangs
        // says where, before it is killed.
        const kv::test::ChildWait wait = kv::test::waitForChild(child, 120000);
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        ASSERT_TRUE(wait.ended) << wait.hang.toStdString() << "output:\n"
                                << output.toStdString() << errors.toStdString();
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString() << errors.right(3000).toStdString();

        const QString words = kv::UIResourceBundle().localizedString(QStringLiteral("DL_Media_No_Sound_Output"),
                                                                     {QLatin1String(row.language)});
        EXPECT_TRUE(output.contains(QStringLiteral("no-sound: labels=1 words=") + words + u' '))
            << output.toStdString();
        const QRegularExpressionMatch drawn = QRegularExpression(QStringLiteral(" drawn=(\\d+)")).match(output);
        EXPECT_GT(drawn.captured(1).toInt(), 20) << "the words are drawn: " << output.toStdString();
        // What the sound library printed went to the log instead.
        EXPECT_FALSE(output.contains(QStringLiteral("log-alsa=0"))) << output.toStdString();
        for (const QString &line : QString(output + u'\n' + errors).split(u'\n')) {
            // The child's own report, and the system log, which a test binary prints with
            // "kv: " in front where the client writes its log file.
            if (line.startsWith(QStringLiteral("no-sound: ")) || line.startsWith(QStringLiteral("kv: ")))
                continue;
            EXPECT_FALSE(line.contains(libraryLine)) << line.toStdString();
        }
    }
}

} // namespace
} // namespace kv::media::test
