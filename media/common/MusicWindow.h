#pragma once

#include "media/common/XXFileModel.h"

#include <QList>
#include <QObject>
#include <QString>

namespace kv::media {

// The music window as the facade drives it; closed() as for MovieWindow.
class MusicWindow : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void playMusics(const QList<XXFileModelPtr> &musics, qint64 index) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void close() = 0;
    // The content controller's toast, the given number of points above the window's bottom.
    virtual void showToastWithMessage(const QString &message, double offsetFromBottom) = 0;

signals:
    void closed();
};

} // namespace kv::media
