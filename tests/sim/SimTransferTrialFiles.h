#pragma once

// The trial's files as the system names them: paths are bytes (a name need not be UTF-8), read
// and written with the system's calls, and their contents told apart by a fingerprint.

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace kv::test::trial {

struct TrialFiles
{
    // The sizes the trial's files take: empty, one byte, small, middling and large.
    static constexpr qint64 kSizes[] = {0, 1, 64 * 1024 + 7, 1024 * 1024 + 3, 3 * 1024 * 1024 + 11};

    // Bytes made from a seed: the same seed gives the same bytes, in any process.
    static QByteArray contentOf(qint64 size, quint32 seed);
    // What tells two contents apart here: their size and two hashes of their bytes.
    static QByteArray fingerprint(const QByteArray &content);
    // The fingerprint of the plain file at `path` now (links followed); empty when none can be read.
    static QByteArray fingerprintOf(const QByteArray &path);
    // Whether a file, folder or link of any kind is at `path`.
    static bool exists(const QByteArray &path);
    // Writes `content` at `at` of an open descriptor, whole.
    static bool writeAt(int fd, const QByteArray &content, qint64 at);
    // Writes a file whole (created, or truncated first); false when it could not be.
    static bool writeWhole(const QByteArray &path, const QByteArray &content);
    // Every file (not folder) below `folder`, links too, however named, sorted.
    static QList<QByteArray> filesUnder(const QByteArray &folder);
    // Copies the folder `from` into the folder `to` (made), all it holds: files with their bytes,
    // modes and times, folders, links as links; not the names at its top in `leftOut`. False when
    // something could not be copied.
    static bool copyTree(const QByteArray &from, const QByteArray &to, const QList<QByteArray> &leftOut = {});
    // The names in the folder `folder` (not "." and ".."), as the disk holds them.
    static QList<QByteArray> namesIn(const QByteArray &folder);
    // Removes what is at `path`, a folder with all it holds.
    static void removeAll(const QByteArray &path);
    // When what is at `path` was made (its birth time where the file system keeps one, else its
    // change time; a link itself), in ms since the epoch; -1 when nothing is there.
    static qint64 madeMs(const QByteArray &path);
    // The last component of a path.
    static QByteArray lastName(const QByteArray &path);
    // A landing name with its "(n)" taken off: "x(2).bin" -> "x.bin", "sub(1)" -> "sub".
    static QByteArray baseName(const QByteArray &name);
    // A path for a story: bytes that are not printable shown as \xNN, a long run cut short.
    static QString shown(const QByteArray &path);
};

} // namespace kv::test::trial
