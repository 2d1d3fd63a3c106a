#pragma once

#include <QString>

#include <optional>

// The suffix table that classifies files by name. The file record, the plug-in task and the
// transfer task each read it with their own differences, so it lives apart from all three.
namespace kv::filetype {

struct Match
{
    quint64 code = 0;
    QString icon;
};

enum class ArchiveRow {
    With7z,    // the file record's table
    Without7z, // the plug-in and transfer task tables
};

// First row whose suffix ends the lower-cased name; nothing when no row matches (also for
// a nil or empty name).
std::optional<Match> match(const QString &name, ArchiveRow archiveRow);

// The last component of a slash-separated path: trailing slashes do not count, and a path
// made of slashes only is "/".
QString lastPathComponent(const QString &path);

} // namespace kv::filetype
