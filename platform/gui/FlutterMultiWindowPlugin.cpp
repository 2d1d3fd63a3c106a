/*
 * Opens further top-level Flutter windows and keeps track of those still alive. createWindow runs
 * the stored callback on each new controller before showing it, and windows() first drops the
 * entries whose widget has been deleted.
 */
#include "platform/gui/FlutterMultiWindowPlugin.h"

#include "platform/gui/FlutterViewController.h"

#include <QList>

namespace kv {

namespace {

// Main thread only, as every window.
FlutterMultiWindowPlugin::WindowCreatedCallback &callbackSlot()
{
    static FlutterMultiWindowPlugin::WindowCreatedCallback callback;
    return callback;
}

// A QPointer turns null when its window deletes itself on closing, so a stale entry never dangles.
QList<QPointer<FlutterViewController>> &openWindows()
{
    static QList<QPointer<FlutterViewController>> windows;
    return windows;
}

} // namespace

void FlutterMultiWindowPlugin::setOnWindowCreatedCallback(WindowCreatedCallback callback)
{
    // An empty callback is accepted and makes createWindow skip that step.
    callbackSlot() = std::move(callback);
}

FlutterViewController *FlutterMultiWindowPlugin::createWindow()
{
    auto *controller = new FlutterViewController;
    controller->setAttribute(Qt::WA_DeleteOnClose);
    controller->resize(640, 480);
    if (callbackSlot())
        callbackSlot()(*controller);
    openWindows().append(controller);
    controller->show();
    return controller;
}

std::vector<FlutterViewController *> FlutterMultiWindowPlugin::windows()
{
    std::vector<FlutterViewController *> open;
    openWindows().removeAll(nullptr);
    for (const auto &window : openWindows())
        open.push_back(window.data());
    return open;
}

} // namespace kv
