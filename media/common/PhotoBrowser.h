#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace kv::media {

class XXNewPhotoVCDelegate;

// The photo window with its viewer, made once for the life of the application. Besides
// showing, it lends the facade the base controller's loading overlay and toast.
class PhotoBrowser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Not retained.
    virtual void setPhotoVCDelegate(XXNewPhotoVCDelegate *delegate) = 0;
    virtual void showWithIndex(qint64 index, const QString &userName) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    // Hides the window, stops what it still fetches and lets go of the pictures it showed, so
    // the next showing starts empty (a sign-out closes it this way).
    virtual void close() = 0;

    virtual void showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize) = 0;
    virtual void hiddenAmazingLoading() = 0;
    virtual void showToastWithMessage(const QString &message, double offsetFromBottom) = 0;
};

} // namespace kv::media
