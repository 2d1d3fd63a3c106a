#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace kv {

// The user defaults: a small persistent key-value store in the preferences folder
// (Folders::preferences()). Never holds secrets; those go to the SecretStore.
class UserDefaults
{
public:
    static UserDefaults &standard();
    // Drops the open store so the next use opens it under the current Folders root.
    static void resetStandard();

    QVariant value(const QString &key, const QVariant &fallback = {}) const;
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    void synchronize();

    explicit UserDefaults(const QString &filePath);
    ~UserDefaults();

private:
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace kv
