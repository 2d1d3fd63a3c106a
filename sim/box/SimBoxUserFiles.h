#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

namespace kv::sim {

class SimBox;

// The box's user file services beside "/cloud": the signed-in user's tags
// ("/device/v1/users/user/tags…", ".../files…", and the second family under
// "/v1/device/users/user/…") and favourites ("/device/v1/users/user/favorite_files"), kept
// in memory over the box's own files. Tags and favourites name existing box paths; a batch
// takes at most 100 paths. Favourites remember when each mark was set ("add_time").
//
// Tests can make the batch calls (files add_tags, favourite add and delete) answer a
// scripted code per request, in order, and hold every answer of these services a while, so
// a second request sent before the first is answered shows in the server's connections.
class SimBoxUserFiles
{
public:
    explicit SimBoxUserFiles(SimBox &box);

    QStringList tags() const;
    QStringList tagsOf(const QString &path) const;
    QStringList favorites() const; // paths, oldest mark first
    // The time a mark was set, for tests that need a known one; false, marking nothing, past
    // the favourites' bounds.
    bool setFavorite(const QString &path, qint64 addTime);

    // What the box keeps on its disks: the tags, each path's tags and the favourites with the
    // time each was marked.
    struct Kept
    {
        QStringList tags;
        QHash<QString, QStringList> fileTags;
        QList<QPair<QString, qint64>> favorites; // oldest mark first
    };
    Kept kept() const;
    void restoreKept(Kept kept);
    // Goes up with every change of what kept() returns.
    quint64 changeCount() const;

    // What the box keeps is bounded, in entries and in the bytes they take in its state file:
    // a tag past the most is refused, as is a tag on a file past the most tagged files, and a
    // favourite past the most (kErrorTagsFull, kErrorFavoritesFull, with words). Nothing the
    // user marked is dropped to make room.
    static constexpr qsizetype kMostTags = 1000;
    static constexpr qsizetype kMostTaggedPaths = 5000;
    static constexpr qsizetype kMostTagBytes = 6LL * 1024 * 1024; // the tags and the tagged files
    static constexpr qsizetype kMostFavorites = 5000;
    static constexpr qsizetype kMostFavoriteBytes = 4LL * 1024 * 1024;
    static constexpr int kErrorTagsFull = 10412;
    static constexpr int kErrorFavoritesFull = 10413;
    static QString tagsFullWords();
    static QString favoritesFullWords();

    // Codes the next batch requests answer, one each (0 succeeds); others succeed.
    void scriptBatchCodes(const QList<int> &codes);
    void setAnswerDelayMs(int delayMs);

    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorNotFound = 10405;
    static constexpr int kErrorExists = 10408;
    static constexpr int kMaxBatch = 100;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
