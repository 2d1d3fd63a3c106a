#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class KVDeviceManager;

// The kit-wide tools: the SDK variant and environment, the device-manager accessor,
// hashing, Base64, the body signature, JSON with the kit's one formatting style, the kit's
// folders, network checks, transfer source-path names and the size-capped log files.
class KVSDKTools
{
public:
    // 0 selects KVDeviceManager, 1 KVDeviceProManager.
    static void setSdkVersion(quint32 version);
    static quint32 getSdkVersion();
    // 0 the test servers, 1 the production servers.
    static void setEnvironment(quint32 environment);
    static quint32 getEnvironment();

    // The device manager of the chosen variant; nullptr for any other variant.
    static KVDeviceManager *singleDeviceManager();

    // Hashes, codes, random texts.
    static QString md5ForString(const QString &text);
    static QString md5ForData(const QByteArray &data);
    static QByteArray hmacSHA256DataWithSecret(const QString &secret, const QString &content);
    static QString hmacSHA256StringWithSecret(const QString &secret, const QString &content);
    static QString base64EncodeWithData(const QByteArray &data);
    static QString base64EncodeWithString(const QString &text); // nil for nil
    static QString base64Dencode(const QString &text);          // nil for nil
    static QString randomLarge20Less40LengthString();
    static QString uuid();
    QString ToHex(quint16 number) const;

    // The body signature: PBKDF2-HMAC-SHA256 over prefix + body + secret + timestamp, salted
    // with the secret, (timestamp mod 99) + 1 rounds, Base64 with "-" and "_"; "" on failure.
    static QString signRequestParaWithAppSecret(const QString &secret, const QString &requestBodyStr,
                                                qint64 timestamp);

    // JSON. Every JSON body the kit sends is jsonDictionaryToData() of its parameters.
    // nullopt when the object cannot be serialised.
    static std::optional<QByteArray> jsonDictionaryToData(const QVariant &object);
    // "" for an empty list or dictionary or on failure; else the same bytes as
    // jsonDictionaryToData(), as text.
    static QString convertToJSONData(const QVariant &object);
    // The JSON text of a dictionary; nil for anything else.
    static QString dicToJsonString(const QVariant &object);
    // The parsed dictionary; nullopt for nil, non-JSON, or JSON that is not a dictionary.
    static std::optional<QVariantMap> jsonDataToDictionary(const QByteArray &data);
    // The parsed top-level value, whatever its kind; invalid when not JSON.
    static QVariant jsonToDictionary(const QString &text);

    // Text of a zero-terminated string from the peer engine: "" for none or empty; the
    // longest leading part that is valid UTF-8 when the text is cut inside a character;
    // nil when nothing at its start decodes.
    static QString dmFormatChar(const char *bytes);

    // Folders, created when missing.
    static QString cacheDirPathForOurIpodFile();
    static QString cacheDirPathForOurLivePhotoFile();
    static QString cacheDirPathForHeadPortraitFile();
    static QString cacheLogDir();
    static QString cacheFileDBFolderPath();
    static QString documentDirPathForOurApplicaton();
    static QString downloadFileDirPath();
    static QString cacheDirPath(); // not created

    // Network checks. These block their caller: never call them on the main thread.
    static bool isNetworkCanUse();
    static bool determineIsIpv6();
    // Reachability of the all-zero IPv4 address, read synchronously; first starts the
    // IPv6 anomaly check in the background.
    static bool networkEnabled();
    // Logs when reachability says "no network" on an IPv6 network that still answers.
    static void ipv6AbnormalDetection();
    // The broadcast address of the local network (what the box login sends).
    static QString deviceIp();

    // Transfer source paths of photo-library and media-library sources.
    static bool srcPathIsNormalTaskAssetSource(const QString &path);
    static QString srcPathWithNormalTaskAssetIdentifier(const QString &identifier, const QString &assetName);
    static QString normalTaskAssetIdentifierWithSrcPath(const QString &path);
    static bool srcPathIsBackupTaskAssetSource(const QString &path);
    static QString srcPathWithBackupTaskAssetIdentifier(const QString &identifier, const QString &assetName);
    static QString backupTaskAssetIdentifierWithSrcPath(const QString &path);
    static bool srcPathIsNormalTaskMediaSource(const QString &path);
    static QString srcPathWithNormalTaskMediaIdentifier(const QString &identifier, const QString &assetName,
                                                        qint64 releaseTime);
    static QString normalTaskMediaIdentifierWithSrcPath(const QString &path);
    static QString srcPathToIdentify(const QString &path);

    // Size-capped log files in cacheLogDir(): "TUTK.txt", "KorviCloudUserLog.txt",
    // "KorviCloudTransmit.txt". Each line is "yyyy-MM-dd HH:mm:ss  text\n", redacted.
    static void writeTutkInfoToDownloadDir(const QString &text);
    static void deleteTutkFileToDownloadDir();
    static void judgeTutkFileDownloadDirLogSize();
    static void writeFileToDownloadDir(const QString &text);
    static void deleteFileToDownloadDir();
    static void judgeFileDownloadDirLogSize();
    static void writeTransmitFileToDownloadDir(const QString &text);
    static void deleteTransmitFileToDownloadDir();
    static void judgeTransmitFileDownloadDirLogSize();
    // Free bytes for ordinary users on the file system that holds the log folder; 0 when
    // it cannot be queried.
    static qint64 freeDiskSpaceInBytes();
    // Uncapped writers, active only for versions that are not three dot-separated parts.
    static void writeLogToDeskTop(const QString &text);
    static void writeCustomInfo(const QString &fileName, const QString &text);

    // Replaces how free space is measured (tests simulate a full disk); empty restores it.
    static void setFreeDiskSpaceProvider(std::function<qint64()> provider);
};
