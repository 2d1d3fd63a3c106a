#pragma once

#include <QString>

#include <memory>

// Progress of the box's backup of a USB storage device: scan, copy and skip counts and
// bytes, times and speed.
struct KVUSBTaskModel
{
    qint32 status = 0;
    qint32 backup_state = 0;
    bool is_scan_over = false;
    QString dev_name;
    QString dev_uuid;
    qint32 scan_cnt_dev = 0;
    qint64 scan_bytes_dev = 0;
    qint32 total_cnt_dev = 0;
    qint32 already_cnt_dev = 0;
    qint32 skip_cnt_dev = 0;
    qint64 skip_bytes_dev = 0;
    qint64 total_bytes_dev = 0;
    qint64 already_bytes_dev = 0;
    qint64 tm_curent_s = 0;
    qint64 tm_start_s = 0;
    qint64 remain_time = 0;
    qint64 speed_byte = 0;
    qint32 version = 0;
    qint32 cmdType = 0;
    QString srcPath;
    QString desPath;

    // Multi-line text for logs.
    QString description() const;
};

using KVUSBTaskModelPtr = std::shared_ptr<KVUSBTaskModel>;
