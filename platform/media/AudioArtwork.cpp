/*
 * Reads the embedded picture of an audio file through TagLib. artworkOf opens the file, finds its
 * concrete type and asks the matching helpers for a picture, and take merges their answers. A null
 * array stands for "no picture" all the way through, so a helper that finds nothing never wipes
 * out what an earlier one found.
 */
#include "platform/media/AudioArtwork.h"

#include <QFile>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace kv {

namespace {

// Makes a deep copy, because the vector's memory belongs to TagLib objects that are gone once
// artworkOf returns.
QByteArray bytesOf(const TagLib::ByteVector &vector)
{
    return QByteArray(vector.data(), qsizetype(vector.size()));
}

// The first picture frame of an ID3v2 tag; null when it has none.
QByteArray fromId3v2(TagLib::ID3v2::Tag *tag)
{
    if (!tag)
        return {};
    const TagLib::ID3v2::FrameList frames = tag->frameList("APIC");
    for (TagLib::ID3v2::Frame *frame : frames) {
        // The list is chosen by frame ID, not by class, so the cast skips any frame TagLib did not
        // build as an attached picture.
        if (auto *picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame *>(frame))
            return bytesOf(picture->picture());
    }
    return {};
}

// Shared by FLAC picture blocks and Xiph comments, since TagLib presents both as lists of
// FLAC::Picture. An empty list gives a null array.
QByteArray fromPictures(const TagLib::List<TagLib::FLAC::Picture *> &pictures)
{
    for (TagLib::FLAC::Picture *picture : pictures) {
        if (picture)
            return bytesOf(picture->data());
    }
    return {};
}

QByteArray fromXiph(TagLib::Ogg::XiphComment *comment)
{
    return comment ? fromPictures(comment->pictureList()) : QByteArray();
}

QByteArray fromMp4(TagLib::MP4::Tag *tag)
{
    // The key is checked first, so item() is asked only for an entry that exists.
    if (!tag || !tag->contains("covr"))
        return {};
    const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
    // Returns in its first pass, so only the first cover counts; an empty list falls through to
    // the null array.
    for (const TagLib::MP4::CoverArt &cover : covers)
        return bytesOf(cover.data());
    return {};
}

// A later format's picture replaces what an earlier one gave.
void take(QByteArray &bytes, const QByteArray &found)
{
    // Tests for null rather than empty: null alone means that this format gave nothing.
    if (!found.isNull())
        bytes = found;
}

} // namespace

QByteArray AudioArtwork::artworkOf(const QString &path)
{
    if (path.isEmpty())
        return {};
    // No audio properties: only the tags are read.
    TagLib::FileRef ref(QFile::encodeName(path).constData(), false);
    // The FileRef owns the file, and the file owns its tags, so every pointer taken below is valid
    // only while ref lives.
    TagLib::File *file = ref.file();
    if (!file || !file->isValid())
        return {};
    QByteArray bytes;
    // The branch follows the type TagLib settled on, not the name of the path. A type without a
    // branch leaves bytes null.
    if (auto *mpeg = dynamic_cast<TagLib::MPEG::File *>(file)) {
        take(bytes, fromId3v2(mpeg->ID3v2Tag()));
    } else if (auto *mp4 = dynamic_cast<TagLib::MP4::File *>(file)) {
        take(bytes, fromMp4(mp4->tag()));
    } else if (auto *flac = dynamic_cast<TagLib::FLAC::File *>(file)) {
        // FLAC is the one type here with three places to look, and the order of these calls
        // decides the winner. With picture A in the ID3v2 tag, none in the Xiph comment and B in a
        // picture block, bytes becomes A, stays A, then ends as B.
        take(bytes, fromId3v2(flac->ID3v2Tag()));
        take(bytes, fromXiph(flac->xiphComment()));
        take(bytes, fromPictures(flac->pictureList()));
    } else if (auto *vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File *>(file)) {
        take(bytes, fromXiph(vorbis->tag()));
    } else if (auto *opus = dynamic_cast<TagLib::Ogg::Opus::File *>(file)) {
        take(bytes, fromXiph(opus->tag()));
    } else if (auto *speex = dynamic_cast<TagLib::Ogg::Speex::File *>(file)) {
        take(bytes, fromXiph(speex->tag()));
    } else if (auto *oggFlac = dynamic_cast<TagLib::Ogg::FLAC::File *>(file)) {
        take(bytes, fromXiph(oggFlac->tag()));
    } else if (auto *wav = dynamic_cast<TagLib::RIFF::WAV::File *>(file)) {
        take(bytes, fromId3v2(wav->ID3v2Tag()));
    } else if (auto *aiff = dynamic_cast<TagLib::RIFF::AIFF::File *>(file)) {
        take(bytes, fromId3v2(aiff->tag()));
    }
    return bytes;
}

} // namespace kv
