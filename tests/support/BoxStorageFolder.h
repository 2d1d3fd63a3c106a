#pragma once

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

namespace kv::test {

// A box's storage folder for a test, inside a temporary folder of its own. A box keeps files
// beside its storage folder (its upload tokens' key, its partial uploads): beside a temporary
// folder itself they would stay behind in the machine's temporary folder as the test ends;
// here they go with the temporary folder. Named as a temporary folder is, so a fixture holds
// one in its stead.
class BoxStorageFolder
{
public:
    BoxStorageFolder()
    {
        if (m_folder.isValid())
            QDir(m_folder.path()).mkdir(QStringLiteral("storage"));
    }

    bool isValid() const { return m_folder.isValid() && QFileInfo(path()).isDir(); }
    QString path() const { return m_folder.filePath(QStringLiteral("storage")); }
    QString filePath(const QString &name) const { return path() + u'/' + name; }

private:
    QTemporaryDir m_folder;
};

} // namespace kv::test
