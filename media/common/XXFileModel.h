#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace kv::media {

// The one record every media window is handed per file. Records are shared, never copied,
// between the web page facade and the windows: a flag a window sets (isPlaying, isSelected,
// downloadPhotoType) is seen by every holder of the same record. Windows and the facade
// touch records on the GUI thread only.
struct XXFileModel
{
    QString path;                 // HTTP address on the box or a local path; null = nil
    QString name = QStringLiteral(""); // display name; its extension decides the kind
    qint64 fileType = 0;          // 2 video, 3 music, 1 photo
    QString diskPath;             // path on the box, key of the picture cache
    bool isSecretFile = false;    // lies in the box's encrypted space
    qint64 locationType = 0;      // 1 this computer, 0 the box
    qint64 downloadPhotoType = 0; // picture tier: 0 full, 1 middle, 2 small
    QString ipAddress;
    qint32 portValue = 0;
    quint64 fileSize = 0;
    quint64 mtime = 0;            // modification time on the box, seconds since 1970; 0 unknown
    bool isSelected = false;
    bool isPlaying = false;
    QString thumbImgPath;

    // "path___%@   name____%@  type___%ld": a log aid.
    QString description() const;
};

using XXFileModelPtr = std::shared_ptr<XXFileModel>;

// Kind codes each window accepts without looking at the name.
inline constexpr qint64 kFileTypePhoto = 1;
inline constexpr qint64 kFileTypeMovie = 2;
inline constexpr qint64 kFileTypeMusic = 3;

} // namespace kv::media
