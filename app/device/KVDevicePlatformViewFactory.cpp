/*
 * Passes each creation request to the shared platform view, so repeated requests get the same
 * widget; the view identifier is ignored.
 */
#include "app/device/KVDevicePlatformViewFactory.h"

#include "app/device/KVDevicePlatformView.h"

QWidget *KVDevicePlatformViewFactory::createWithViewIdentifier(qint64, const QVariant &arguments)
{
    return KVDevicePlatformView::shareInstance()->createWithArguments(arguments);
}

const kv::flutter::StandardMessageCodec &KVDevicePlatformViewFactory::createArgsCodec() const
{
    static const kv::flutter::StandardMessageCodec codec;
    return codec;
}
