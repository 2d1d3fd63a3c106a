#pragma once

#include "platform/core/Error.h"

#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

// What the page bridge needs of a web view: evaluating a script in its page and telling
// where its main frame is. Both run on the main thread only; the bridge moves there first.
class ScriptHost
{
public:
    // The script's value (invalid when it had none) or the error it ended with.
    using Completion = std::function<void(const QVariant &result, const std::optional<kv::Error> &error)>;

    // The domain of errors that scripts end with; the description holds the script's message.
    static const QString errorDomain;

    virtual ~ScriptHost() = default;

    // Evaluates the script in the page's main frame, in the page's own script world, and
    // hands the completion its outcome.
    virtual void evaluate(const QString &script, Completion completion) = 0;
    // The address of the document in the main frame now.
    virtual QUrl currentUrl() const = 0;

    // Whether the main frame shows a page of the box's web application: its origin (scheme,
    // host and port) is the web domain's. Only such a page may drive the bridge or read its
    // answers; any page the view was led to from there may not.
    bool showsBoxPage() const;

    // Whether two addresses share an origin; an address without a scheme or host has none.
    static bool sameOrigin(const QUrl &a, const QUrl &b);
};
