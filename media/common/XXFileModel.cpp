#include "media/common/XXFileModel.h"

namespace kv::media {

namespace {

// "%@" of a text: nil prints as "(null)".
QString objectText(const QString &text)
{
    return text.isNull() ? QStringLiteral("(null)") : text;
}

} // namespace

QString XXFileModel::description() const
{
    return QStringLiteral("path___") + objectText(path) + QStringLiteral("   name____") + objectText(name)
        + QStringLiteral("  type___") + QString::number(fileType);
}

} // namespace kv::media
