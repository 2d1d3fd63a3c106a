#pragma once

#include "media/common/XXFileModel.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace kv::media {

// A cached picture whose name comes from its source's path alone (the picture cache's tiers,
// the music list's covers, the local thumbnails), with the record of what that source was
// when the picture was made. A name tells which file a picture shows, not which content: once
// the source is another (its size or modification time differ from the record's), the cached
// picture is a miss, fetched or made again and replaced; an unchanged source is answered from
// the cache as before.
//
// The record lies beside the picture, hidden, as ".<picture>.source". It names the very picture file it
// was written with (inode, length and modification time to the nanosecond), so a record beside
// any other picture (a replacement half done, a copy, a file put there by anything but this
// client) counts for nothing, as does a damaged one, a link or a file of another account.
// Picture and record are each put in place whole by a rename; readers take the picture's
// identity from the file they read.
class PictureCacheEntry
{
public:
    // What the source was: its size in bytes and its modification time (the box's seconds
    // since 1970 for a box file, milliseconds since 1970 for a local one), 0 when not known.
    struct Source
    {
        quint64 size = 0;
        quint64 mtime = 0;

        // Nothing known tells no source from another: a picture of such a source counts as
        // it is, as it did before records.
        bool known() const { return size != 0 || mtime != 0; }
        bool operator==(const Source &) const = default;
    };

    // How a picture without a record counts, as a cache from before records holds them.
    enum class Unrecorded {
        Miss,        // nothing in a thumbnail tells its source: made or fetched again
        WholeSource, // the picture is the source's own bytes: it counts when its length is the size
    };

    // The file system's word on a local file; nothing known when it cannot be read.
    static Source sourceOfLocalFile(const QString &path);
    // A record's source: a local file's own facts, else what the box said of the file.
    static Source sourceOf(const XXFileModel &model);

    // Whether a recorded source is the one asked for: what the asker knows of it (a size, a
    // time not 0) must be what the record says. A list that gives only a size thus finds the
    // picture at once; whoever learns the time later asks again and misses if it moved.
    static bool agrees(const Source &recorded, const Source &asked);

    static QString recordPathOf(const QString &picturePath);

    // Whether the picture at the path (not empty) shows the source. A picture stored without
    // knowing its source counts as one from before records.
    static bool holds(const QString &picturePath, const Source &source, Unrecorded unrecorded);
    // The picture's bytes when it shows the source; null otherwise.
    static QByteArray read(const QString &picturePath, const Source &source, Unrecorded unrecorded);
    // A picture recorded as `from` is recorded as `to` instead, the picture left as it is:
    // what is known of its source has grown, the source is the same. Only the small record
    // is written; false when the picture is recorded otherwise or the record could not be
    // written.
    static bool rerecord(const QString &picturePath, const Source &from, const Source &to);
    // Puts the picture and its record in place, each whole, replacing what was there; false
    // when either could not be written (a picture without its record is a miss later).
    static bool write(const QString &picturePath, const QByteArray &data, const Source &source);

    static constexpr qint64 kMaxRecordBytes = 1024;
    // A record is kept in memory once its file was last changed longer ago than this: two
    // changes within one tick of a coarse file system clock could leave one stamp.
    static constexpr qint64 kSettledRecordAgeMs = 2000;
};

} // namespace kv::media
