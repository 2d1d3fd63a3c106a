#pragma once

#include "platform/flutter/StandardMessageCodec.h"

#include <QVariant>

class QWidget;

// Makes the box's page view for the Flutter interface: every creation answers the shared
// platform view's deviceView. Its creation arguments travel in the standard message codec.
// Nothing registers it yet; a Flutter host that embeds the page registers it under a view
// type of its choosing.
class KVDevicePlatformViewFactory
{
public:
    QWidget *createWithViewIdentifier(qint64 viewIdentifier, const QVariant &arguments);
    const kv::flutter::StandardMessageCodec &createArgsCodec() const;
};
