/*
 * Pins down how a file is sorted into music, movie or photo, and what a file record holds. The
 * name tests go through the extension alone; the acceptance test adds the record's type code,
 * which can settle the matter before the name is looked at. The record tests cover a new record's
 * values, its description text and the sharing of one record between lists.
 */
#include "media/common/CrossAssistTool.h"
#include "media/common/XXFileModel.h"

#include <QList>

#include <gtest/gtest.h>

using kv::media::CrossAssistTool;
using kv::media::XXFileModel;

namespace {

// One name with the answer expected from each of the three kind checks.
struct KindCase
{
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores, as GoogleTest demands.
    const char *label;
    QString name;
    bool music;
    bool movie;
    bool photo;
};

class KindTest : public ::testing::TestWithParam<KindCase>
{
};

} // namespace

TEST_P(KindTest, ExtensionDecidesTheKind)
{
    // All three checks run for each row, so a name that wrongly counts as a second kind fails too.
    const KindCase &row = GetParam();
    EXPECT_EQ(CrossAssistTool::isSupportMusicType(row.name), row.music);
    EXPECT_EQ(CrossAssistTool::isSupportMovieType(row.name), row.movie);
    EXPECT_EQ(CrossAssistTool::isSupportPhotoType(row.name), row.photo);
}

// The rows fix the edges of the extension rule: letter case is ignored, the text after the last
// dot decides (archive.tar.ts is a movie through ts), a dot in a folder name does not count, and a
// trailing space makes "mp4 " an unknown extension.
INSTANTIATE_TEST_SUITE_P(
    Names, KindTest,
    ::testing::Values(
        KindCase{"UpperCaseMovie", QStringLiteral("Clip.MKV"), false, true, false},
        KindCase{"MixedCaseMusic", QStringLiteral("song.Mp3"), true, false, false},
        KindCase{"UpperCasePhoto", QStringLiteral("photo.HEIC"), false, false, true},
        KindCase{"EndsInDot", QStringLiteral("a."), false, false, false},
        KindCase{"NoDot", QStringLiteral("README"), false, false, false},
        KindCase{"Nil", QString(), false, false, false},
        KindCase{"Empty", QStringLiteral(""), false, false, false},
        KindCase{"LastExtensionOnly", QStringLiteral("archive.tar.ts"), false, true, false},
        KindCase{"RingTone", QStringLiteral("ring.m4r"), true, false, false},
        KindCase{"TransportStream", QStringLiteral("show.tp"), false, true, false},
        KindCase{"Flash", QStringLiteral("old.swf"), false, true, false},
        KindCase{"Targa", QStringLiteral("sprite.tga"), false, false, true},
        KindCase{"Vector", QStringLiteral("logo.svg"), false, false, true},
        KindCase{"WebPIsNone", QStringLiteral("pic.webp"), false, false, false},
        KindCase{"DotInFolderOnly", QStringLiteral("/box/music.mp3/track"), false, false, false},
        KindCase{"PathWithFolders", QStringLiteral("/box/2024/IMG_0001.JPG"), false, false, true},
        KindCase{"JustADotAndExtension", QStringLiteral(".mp3"), true, false, false},
        KindCase{"ExtensionWithSpace", QStringLiteral("clip.mp4 "), false, false, false},
        KindCase{"DottedOnly", QStringLiteral("..."), false, false, false}),
    [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.label); });

TEST(AcceptanceRule, OwnKindCodeAtOnceOtherwiseTheName)
{
    struct Row
    {
        qint64 fileType;
        QString name;
        bool movie, music, photo;
    };
    // Codes 2, 3 and 1 are accepted by the movie, music and photo checks whatever the name says. A
    // check that does not find its own code goes by the name, so two can accept one record:
    // cover.jpg with code 3 is music by code and photo by name.
    const std::vector<Row> rows = {
        {2, QStringLiteral("no extension"), true, false, false},  // the video window's own code
        {3, QStringLiteral("cover.jpg"), false, true, true},      // music's own code; the name is a photo
        {1, QString(), false, false, true},                       // photo's own code, nil name
        {0, QStringLiteral("film.AVI"), true, false, false},
        {4, QStringLiteral("voice.wav"), false, true, false},
        {7, QStringLiteral("notes.txt"), false, false, false},
    };
    for (const Row &row : rows) {
        XXFileModel model;
        model.fileType = row.fileType;
        model.name = row.name;
        // Adds the record's path, name and type to a failure message, since the rows share the
        // same assertions.
        SCOPED_TRACE(model.description().toStdString());
        EXPECT_EQ(CrossAssistTool::acceptsMovie(model), row.movie);
        EXPECT_EQ(CrossAssistTool::acceptsMusic(model), row.music);
        EXPECT_EQ(CrossAssistTool::acceptsPhoto(model), row.photo);
    }
}

TEST(FileModel, NewRecordAndDescription)
{
    XXFileModel model;
    EXPECT_TRUE(model.path.isNull());
    EXPECT_FALSE(model.name.isNull()); // init sets the empty text
    EXPECT_TRUE(model.name.isEmpty());
    EXPECT_EQ(model.fileType, 0);
    EXPECT_TRUE(model.diskPath.isNull());
    EXPECT_FALSE(model.isSecretFile);
    EXPECT_EQ(model.locationType, 0);
    EXPECT_EQ(model.downloadPhotoType, 0);
    EXPECT_EQ(model.portValue, 0);
    EXPECT_EQ(model.fileSize, 0u);
    EXPECT_FALSE(model.isSelected);
    EXPECT_FALSE(model.isPlaying);
    // The null path prints as (null), while the empty name prints as nothing and leaves just the
    // two spaces before type. A name that started out null would be a different state from the one
    // checked above.
    EXPECT_EQ(model.description(), QStringLiteral("path___(null)   name____  type___0"));

    model.path = QStringLiteral("http://127.0.0.2/file/a.mkv");
    model.name = QStringLiteral("a.mkv");
    model.fileType = 2;
    EXPECT_EQ(model.description(), QStringLiteral("path___http://127.0.0.2/file/a.mkv   name____a.mkv  type___2"));
}

TEST(FileModel, RecordsAreSharedNotCopied)
{
    const auto record = std::make_shared<XXFileModel>();
    const QList<kv::media::XXFileModelPtr> facadeList{record};
    // Copying the list copies the shared pointers and not the records, so a flag set through one
    // list has to show in the other.
    const QList<kv::media::XXFileModelPtr> windowList = facadeList;
    windowList.constFirst()->isPlaying = true;
    windowList.constFirst()->downloadPhotoType = 2;
    EXPECT_TRUE(facadeList.constFirst()->isPlaying);
    EXPECT_EQ(facadeList.constFirst()->downloadPhotoType, 2);
}
