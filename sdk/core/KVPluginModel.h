#pragma once

#include <QString>

#include <memory>

// One plug-in (an application installed on the box); the flags are non-zero when set.
struct KVPluginModel
{
    QString name;
    QString display_name;
    QString plugin_id;
    QString download_url;
    QString icon_url;
    QString pc_homepage;
    QString phone_homepage;
    QString team;
    qint64 install_flag = 0;
    qint64 master_only = 0;
    qint64 running_flag = 0;
    qint64 upgrade_flag = 0;
    QString upgrade_ver;
    QString version;
    qint64 version_code = 0;
};

using KVPluginModelPtr = std::shared_ptr<KVPluginModel>;
