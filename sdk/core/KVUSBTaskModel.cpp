/*
 * Turns the progress record of a USB backup into log text, with labels and line breaks fixed in
 * the code and null texts made visible.
 */
#include "sdk/core/KVUSBTaskModel.h"

namespace {

// Keeps a null name apart from an empty one in the log: null prints "(null)", while "" leaves
// nothing after its label.
QString orNull(const QString &text)
{
    return text.isNull() ? QStringLiteral("(null)") : text;
}

} // namespace

QString KVUSBTaskModel::description() const
{
    return QStringLiteral("status__") + QString::number(status) + QStringLiteral(" \n is_scan_over__")
        + (is_scan_over ? QStringLiteral("yes") : QStringLiteral("no")) + QStringLiteral("\n backup_state__")
        + QString::number(backup_state) + QStringLiteral("\n dev_name__") + orNull(dev_name)
        + QStringLiteral("\n dev_uuid_") + orNull(dev_uuid) + QStringLiteral(" already_cnt_dev_")
        + QString::number(already_cnt_dev) + QStringLiteral("\n already_bytes_dev_") + QString::number(already_bytes_dev)
        + QStringLiteral(" skip_cnt_dev_") + QString::number(skip_cnt_dev) + QStringLiteral(" \n skip_bytes_dev_")
        + QString::number(skip_bytes_dev) + QStringLiteral("\n tm_start_s_") + QString::number(tm_start_s)
        + QStringLiteral("\n tm_curent_s_") + QString::number(tm_curent_s);
}
