/*
 * Hands each call straight on to the application utilities and keeps no state of its own.
 */
#include "app/client/KVMediaShellAdapter.h"

#include "app/utilities/KVFunctionTools.h"

QImage KVMediaShellAdapter::imageNamed(const QString &name)
{
    return KVFunctionTools::imageNamed(name);
}

QString KVMediaShellAdapter::localizedStringFromKeyString(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

bool KVMediaShellAdapter::isStream(const QString &path)
{
    return KVFunctionTools::isStream(path);
}

QString KVMediaShellAdapter::formattedFileSize(quint64 bytes)
{
    return KVFunctionTools::formattedFileSize(bytes);
}

// Gives out a reference to the downloader reached through the shared tools object, so callers use
// it without owning it.
kv::WebImageDownloader &KVMediaShellAdapter::webImageDownloader()
{
    return KVFunctionTools::shareFunctionTools()->webImageDownloader();
}

// No token or count comes back, so the call that ends keep-awake cannot be matched here to the one
// that began it.
void KVMediaShellAdapter::computerKeepWake()
{
    KVFunctionTools::computerKeepWake();
}

void KVMediaShellAdapter::destoryComputerKeepWakeAssertionID()
{
    KVFunctionTools::destoryComputerKeepWakeAssertionID();
}

// The path is asked for again at each call and not stored here, as the cache folders depend on the
// current box and account.
QString KVMediaShellAdapter::orignImageCacheFolderPath()
{
    return KVFunctionTools::orignImageCacheFolderPath();
}

QString KVMediaShellAdapter::middleImageCacheFolderPath()
{
    return KVFunctionTools::middleImageCacheFolderPath();
}

QString KVMediaShellAdapter::smallImageCacheFolderPath()
{
    return KVFunctionTools::smallImageCacheFolderPath();
}

QString KVMediaShellAdapter::documentFileCacheFolderPath()
{
    return KVFunctionTools::documentFileCacheFolderPath();
}

QString KVMediaShellAdapter::downloadPath()
{
    return KVFunctionTools::downloadPath();
}
