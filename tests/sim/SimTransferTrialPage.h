#pragma once

// The words the box's web page shows for a transfer's row, had from the page's own script as it
// stands in the source tree now (read at run time, so a change to the script is judged without a
// build), run in a script engine of its own with the few stand-ins of a browser it asks for as it
// loads: it then only registers what it offers (window.kvPage), the list and the rows being drawn
// once the document is loaded, which never happens here. English, as the page speaks to a
// computer whose first language is English. The engine is made once, at the first question, and
// asked from the thread that made it (the trial's); it goes as the application object ends.

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kv::test::trial {

class TrialPage
{
public:
    // What the page's row says of `row`'s state ("failed — …" for a failed row); empty, and
    // `problem` saying why, where the script could not be read, loaded or run.
    static QString stateText(const QJsonObject &row, QString *problem);
    // The page's English text of `key`, its {0}, {1}… filled with `args`; empty, and `problem`
    // saying why, as above.
    static QString text(const QString &key, const QStringList &args, QString *problem);
};

} // namespace kv::test::trial
