#pragma once

#include "media/common/XXFileModel.h"

#include <QList>
#include <QObject>

namespace kv::media {

class XXMoviePlayerDelegate;

// The video window as the facade drives it. It says closed() once its window has closed;
// its holder lets it go afterwards (MediaWindowHolder), never inside the window's own close
// handling.
class MovieWindow : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void playMovies(const QList<XXFileModelPtr> &movies, qint64 index) = 0;
    // Not retained: the delegate outlives the window.
    virtual void setPlayerDelegate(XXMoviePlayerDelegate *delegate) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void close() = 0;

signals:
    void closed();
};

} // namespace kv::media
