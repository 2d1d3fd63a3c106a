/*
 * Puts the box's administration calls into SimBox's route table and answers them from two stores:
 * SimBoxState, which holds identity, disks, accounts and firmware, and a small block of settings
 * kept here for LED, fan, SMB and a few counters. A call reaches a handler through
 * SimBox::handleRest(), which has by then checked the source token and, for the operations
 * changesWhatIsKept() lists, that the change can be kept. The handler then checks its own body
 * fields, reads or changes one of the stores and answers. Changes to the kept settings ring the
 * state's noteChange(), and restoreKept() puts such settings back.
 */
#include "sim/box/SimBoxAdmin.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxPasswordChecks.h"
#include "sim/box/SimBoxRequests.h"

#include <QJsonDocument>
#include <QMutex>
#include <QUrlQuery>
#include <QVariantList>

namespace kv::sim {

using namespace boxrequest;

namespace {

// The box reports capacities in KiB.
qint64 kib(quint64 bytes)
{
    // Rounds down to whole KiB, so 1535 bytes give 1. The division comes before the cast: it
    // brings the largest quint64 down below 2^54, which a qint64 holds without turning negative.
    return static_cast<qint64>(bytes / 1024);
}

} // namespace

// The settings and their lock in one heap block, owned jointly by SimBoxAdmin and the route
// handlers that capture it. handleRest() runs a copy of the handler outside the box's own lock,
// and that copy keeps this block alive by itself.
struct SimBoxAdmin::Shared
{
    // Guards settings. It is not recursive, so code that runs while it is held, such as a change
    // given to withSettings, must not call settings() or withSettings again.
    mutable QMutex mutex;
    Settings settings;
};

// Hands out a copy taken under the lock, so the fields belong to one moment and the caller may
// read them at leisure. Changing the copy changes nothing here.
SimBoxAdmin::Settings SimBoxAdmin::settings() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->settings;
}

// Copies just these four fields and leaves the reboot, shutdown and token refresh counters as they
// are in this run. It does not call noteChange(), so putting settings back does not itself count
// as a change. A new setting that has to survive needs a line here as well as a setter that goes
// through changeSettings.
void SimBoxAdmin::restoreKept(const Settings &kept)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->settings.ledStatus = kept.ledStatus;
    m_shared->settings.fanStartTemperature = kept.fanStartTemperature;
    m_shared->settings.smbStatus = kept.smbStatus;
    m_shared->settings.smbUser = kept.smbUser;
}

// The handlers capture the state and the settings block by shared pointer, never this object or
// the box. None of the registrations names an access, so they all get the default, SourceToken,
// and no handler has to look at "kid" itself. The box's state must exist before this runs.
SimBoxAdmin::SimBoxAdmin(SimBox &box)
    : m_shared(std::make_shared<Shared>())
{
    const std::shared_ptr<SimBoxState> state = box.state();
    // A local copy for the lambdas to capture; naming m_shared inside them would capture this
    // instead and tie the handlers to the life of the SimBoxAdmin object.
    const std::shared_ptr<Shared> shared = m_shared;
    using Request = SimBox::RestRequest;
    // Runs a change or a read under the lock and passes its result on. The plain auto return type
    // makes that result a copy, finished before the lock is released, so no reference into the
    // settings gets out.
    const auto withSettings = [shared](auto change) {
        QMutexLocker locker(&shared->mutex);
        return change(shared->settings);
    };
    // What the state file keeps of the settings changes: the state's bell is rung, once the
    // settings' lock is let go.
    const auto changeSettings = [withSettings, state](auto change) {
        // The result of the change is dropped. Because the lock is free again before noteChange(),
        // whoever is told of the change could read settings() on the same thread without waiting
        // for itself.
        withSettings(change);
        state->noteChange();
    };

    // ---- details and nickname ----
    box.restRoute(QStringLiteral("/v1/device/dev/get_info"), [state](const Request &) {
        const SimBoxState::Identity id = state->identity();
        quint64 total = 0;
        quint64 free = 0;
        for (const SimBoxState::Disk &disk : state->disks()) {
            // Disks that are not mounted add nothing to either sum, though get_list still shows
            // them.
            if (disk.isMounted == 1) {
                total += disk.totalSize;
                free += disk.freeSize;
            }
        }
        const SimBoxState::Firmware firmware = state->firmware();
        QVariantMap data;
        data.insert(QStringLiteral("device_id"), id.deviceId);
        data.insert(QStringLiteral("device_name"), id.deviceName);
        data.insert(QStringLiteral("device_model"), id.deviceModel);
        data.insert(QStringLiteral("model_name"), id.modelName);
        data.insert(QStringLiteral("custom_code"), id.customCode);
        data.insert(QStringLiteral("version_code"), id.versionCode);
        data.insert(QStringLiteral("mac"), id.mac);
        data.insert(QStringLiteral("wan_wired_ip"), id.wanWiredIp);
        data.insert(QStringLiteral("wan_wired_mask"), id.wanWiredMask);
        data.insert(QStringLiteral("dns1"), id.dns1);
        data.insert(QStringLiteral("dns2"), id.dns2);
        data.insert(QStringLiteral("gateway"), id.gateway);
        data.insert(QStringLiteral("fw_version"), firmware.version);
        data.insert(QStringLiteral("mcu_version"), id.stmVer);
        // The bytes are added up first and rounded once: two disks of 1536 bytes give 3 KiB, where
        // rounding each disk first would give 2.
        data.insert(QStringLiteral("total_capacity"), kib(total));
        data.insert(QStringLiteral("free_capacity"), kib(free));
        data.insert(QStringLiteral("upgrade_time"), 0);
        data.insert(QStringLiteral("version_flag"), 0);
        data.insert(QStringLiteral("virtual_ip"), id.ip);
        return ok(data);
    });
    box.restRoute(QStringLiteral("/v1/device/dev/get_nick"), [state](const Request &) {
        return ok(QVariantMap{{QStringLiteral("nick_name"), state->identity().nickname}});
    });
    box.restRoute(QStringLiteral("/v1/device/dev/admin_set_nick"), [state](const Request &request) {
        // An empty name gets the same refusal as a missing one, so it never reaches the state.
        if (!isText(request.body, "nickName") || request.body.value(QStringLiteral("nickName")).toString().isEmpty())
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("nickName missing"));
        // A false from setNickname() is reported as a name over the length limit; if the state
        // gains another reason to refuse, this message has to change with it.
        if (!state->setNickname(request.body.value(QStringLiteral("nickName")).toString()))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("nickName is longer than %1 characters")
                                                            .arg(SimBoxState::kMostNameChars));
        return ok();
    });

    // ---- monitoring, reboot, shutdown ----
    box.restRoute(QStringLiteral("/v1/device/dev/get_monitor_danger_list"), [state](const Request &) {
        QVariantList dangers;
        for (const SimBoxState::Disk &disk : state->disks()) {
            // The same faulty flag sets "status" in get_monitor_disk_info, so the two calls agree
            // on which disks are in trouble. With no faulty disk the list is empty, which is still
            // a successful answer.
            if (disk.faulty)
                dangers.append(QVariantMap{{QStringLiteral("dev"), disk.dev}, {QStringLiteral("type"), 1}});
        }
        return ok(QVariantMap{{QStringLiteral("danger_list"), dangers}});
    });
    box.restRoute(QStringLiteral("/v1/device/dev/get_monitor_sys_disk_capacity"), [state](const Request &) {
        for (const SimBoxState::Disk &disk : state->disks()) {
            if (disk.isSysDisk == 1)
                return ok(QVariantMap{{QStringLiteral("total_capacity"), kib(disk.totalSize)},
                                      {QStringLiteral("available_capacity"), kib(disk.freeSize)}});
        }
        // Without a system disk the answer is two zeros and not an error. With several flagged,
        // the loop above has already answered for the first.
        return ok(QVariantMap{{QStringLiteral("total_capacity"), 0}, {QStringLiteral("available_capacity"), 0}});
    });
    box.restRoute(QStringLiteral("/v1/device/dev/get_monitor_disk_info"), [state](const Request &) {
        QVariantList list;
        for (const SimBoxState::Disk &disk : state->disks()) {
            QVariantMap entry;
            // Capacities leave here in bytes, without kib(): a disk of 1048576 bytes reads 1048576
            // here but 1024 in get_list and get_monitor_sys_disk_capacity.
            entry.insert(QStringLiteral("available_capacity"), static_cast<qint64>(disk.freeSize));
            entry.insert(QStringLiteral("total_capacity"), static_cast<qint64>(disk.totalSize));
            entry.insert(QStringLiteral("model"), disk.diskName);
            entry.insert(QStringLiteral("status"), disk.faulty ? 1 : 0);
            entry.insert(QStringLiteral("type"), disk.diskType);
            entry.insert(QStringLiteral("temperature_status"), 0);
            entry.insert(QStringLiteral("temperature"), QStringLiteral("38"));
            list.append(entry);
        }
        return ok(QVariantMap{{QStringLiteral("list"), list}});
    });
    // Fixed figures that do not follow any real load, so repeated calls give the same answer.
    box.restRoute(QStringLiteral("/v1/device/dev/get_performance_parameter"), [](const Request &) {
        return ok(QVariantMap{{QStringLiteral("cpu_usage"), 12}, {QStringLiteral("memory_usage"), 34}});
    });
    // Nothing restarts: the call is counted and the box goes on answering. It uses withSettings
    // and not changeSettings because the counter is not among the fields restoreKept() brings
    // back. The shutdown call below works the same way.
    box.restRoute(QStringLiteral("/v1/device/dev/admin_reboot"), [withSettings](const Request &) {
        withSettings([](Settings &s) { return ++s.reboots; });
        return ok();
    });
    box.restRoute(QStringLiteral("/v1/device/dev/admin_shutdown"), [withSettings](const Request &) {
        withSettings([](Settings &s) { return ++s.shutdowns; });
        return ok();
    });

    // ---- LED and fan ----
    box.restRoute(QStringLiteral("/v1/device/dev/get_led_control"), [withSettings](const Request &) {
        const qint32 value = withSettings([](Settings &s) { return s.ledStatus; });
        return ok(QVariantMap{{QStringLiteral("led_control_status"), value}});
    });
    box.restRoute(QStringLiteral("/v1/device/dev/set_led_control"), [changeSettings](const Request &request) {
        if (!isInteger(request.body, "led_control_status"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("led_control_status missing"));
        const qint32 value = request.body.value(QStringLiteral("led_control_status")).toInt();
        // The new value is in place before the answer is built, so a get_led_control sent after
        // this answer sees it. The fan setter follows the same order.
        changeSettings([value](Settings &s) { return s.ledStatus = value; });
        return ok();
    });
    box.restRoute(QStringLiteral("/v1/device/dev/get_fan_start_temperature"), [withSettings](const Request &) {
        const qint32 value = withSettings([](Settings &s) { return s.fanStartTemperature; });
        return ok(QVariantMap{{QStringLiteral("fan_start_temperature"), value}});
    });
    box.restRoute(QStringLiteral("/v1/device/dev/set_fan_start_temperature"), [changeSettings](const Request &request) {
        if (!isInteger(request.body, "fan_start_temperature"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("fan_start_temperature missing"));
        const qint32 value = request.body.value(QStringLiteral("fan_start_temperature")).toInt();
        changeSettings([value](Settings &s) { return s.fanStartTemperature = value; });
        return ok();
    });

    // ---- firmware and network ----
    box.restRoute(QStringLiteral("/v1/device/dev/get_version"), [state](const Request &) {
        return ok(QVariantMap{{QStringLiteral("fw_version"), state->firmware().version}});
    });
    // One handler serves both version calls registered below. "language" has to be present, but
    // its value does not choose the description.
    const auto latest = [state](const Request &request) {
        if (!isText(request.body, "language"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("language missing"));
        const SimBoxState::Firmware firmware = state->firmware();
        QVariantMap info;
        info.insert(QStringLiteral("product_id"), firmware.product);
        info.insert(QStringLiteral("description"), firmware.description);
        info.insert(QStringLiteral("version"), firmware.latestVersion);
        QVariantMap data;
        // Any difference between the two versions counts as an update, since they are compared for
        // inequality and not for order: an older latestVersion also gives 1. Size and version_info
        // are sent in either case.
        data.insert(QStringLiteral("status"), firmware.latestVersion != firmware.version ? 1 : 0);
        data.insert(QStringLiteral("force"), firmware.forceUpdate ? 1 : 0);
        data.insert(QStringLiteral("size"), firmware.latestSize);
        data.insert(QStringLiteral("version_info"), info);
        return ok(data);
    };
    box.restRoute(QStringLiteral("/v1/device/dev/get_latest_version"), latest);
    box.restRoute(QStringLiteral("/v1/device/dev/get_latest_fw_version"), latest);
    box.restRoute(QStringLiteral("/v1/device/network/get_status"), [state](const Request &) {
        return ok(QVariantMap{{QStringLiteral("can_access_network"), state->identity().reachesInternet}});
    });

    // ---- disks ----
    box.restRoute(QStringLiteral("/v1/device/disk/get_list"), [state](const Request &) {
        QVariantList list;
        // Mounted or not, each disk gets an entry. "dev" and "rdev" carry the same value, and so
        // do "name" and "model"; a change to one of a pair probably belongs in the other.
        for (const SimBoxState::Disk &disk : state->disks()) {
            QVariantMap entry;
            entry.insert(QStringLiteral("is_mount"), disk.isMounted);
            entry.insert(QStringLiteral("dev"), disk.dev);
            entry.insert(QStringLiteral("disk_type"), disk.diskType);
            entry.insert(QStringLiteral("free_capacity"), kib(disk.freeSize));
            entry.insert(QStringLiteral("total_capacity"), kib(disk.totalSize));
            entry.insert(QStringLiteral("fs_type"), disk.fsType);
            entry.insert(QStringLiteral("id"), disk.diskId);
            entry.insert(QStringLiteral("is_external_disk"), disk.isExtDisk);
            entry.insert(QStringLiteral("is_system_disk"), disk.isSysDisk);
            entry.insert(QStringLiteral("is_format"), disk.isFormat);
            entry.insert(QStringLiteral("nick_name"), disk.nickname);
            entry.insert(QStringLiteral("name"), disk.diskName);
            entry.insert(QStringLiteral("path"), disk.diskPath);
            entry.insert(QStringLiteral("rw_status"), disk.rw);
            entry.insert(QStringLiteral("rdev"), disk.dev);
            entry.insert(QStringLiteral("model"), disk.diskName);
            list.append(entry);
        }
        return ok(QVariantMap{{QStringLiteral("disk_list"), list}});
    });
    box.restRoute(QStringLiteral("/v1/device/disk/rename"), [state](const Request &request) {
        if (!isText(request.body, "disk_nickname") || !isText(request.body, "disk_dev"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("disk_nickname or disk_dev missing"));
        const QString dev = request.body.value(QStringLiteral("disk_dev")).toString();
        for (const SimBoxState::Disk &disk : state->disks()) {
            // Callers name a disk by its device, while renameDisk() wants the disk's id, hence the
            // search. The first match decides the answer.
            if (disk.dev == dev) {
                if (!state->renameDisk(disk.diskId, request.body.value(QStringLiteral("disk_nickname")).toString()))
                    return SimBox::errorAnswer(kErrorParameter, QStringLiteral("disk_nickname is longer than %1 characters")
                                                                    .arg(SimBoxState::kMostNameChars));
                return ok();
            }
        }
        return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such disk"));
    });
    // One of the two operations isFixedPathOperation() lets in by path alone, so on the box's own
    // interface it also works without "?opt=".
    box.restRoute(QStringLiteral("/v1/device/disk/set_sys_disk"), [state](const Request &request) {
        if (!isText(request.body, "disk_dev"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("disk_dev missing"));
        const QString dev = request.body.value(QStringLiteral("disk_dev")).toString();
        QList<SimBoxState::Disk> disks = state->disks();
        bool found = false;
        for (SimBoxState::Disk &disk : disks) {
            // Sets the flag on the named disk and clears it on the others in one pass. With sda as
            // system disk and sdb named, the flags go from 1, 0 to 0, 1.
            disk.isSysDisk = disk.dev == dev ? 1 : 0;
            found = found || disk.dev == dev;
        }
        // For an unknown device the loop has cleared all flags in the local list. Leaving before
        // setDisks() drops that list, so the state keeps the system disk it had.
        if (!found)
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such disk"));
        state->setDisks(disks);
        return ok();
    });

    // ---- SMB (signed in the query) ----
    box.restRoute(QStringLiteral("/v1/users/user/get_smb_info"), [withSettings](const Request &request) {
        // The query signature is checked on top of the source token handleRest() has already
        // compared, and before any setting is read.
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        // Copies the whole block under one lock, so status and user name come from the same
        // set_smb call.
        const Settings settings = withSettings([](Settings &s) { return s; });
        return ok(QVariantMap{{QStringLiteral("status"), settings.smbStatus}, {QStringLiteral("username"), settings.smbUser}});
    });
    box.restRoute(QStringLiteral("/v1/users/user/set_smb"), [state, changeSettings](const Request &request) {
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        if (!isText(request.body, "username") || !isText(request.body, "pwd") || !isInteger(request.body, "status"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("username, pwd or status missing"));
        const QString user = request.body.value(QStringLiteral("username")).toString();
        const QString password = request.body.value(QStringLiteral("pwd")).toString();
        const qint32 status = request.body.value(QStringLiteral("status")).toInt();
        // Tried off the thread that answers the box's calls, in the same book of wrong attempts
        // as a sign-in through the peer engine; the work holds the state by plain reference,
        // never as an owner, as the state's checks ask.
        SimBoxState *accounts = state.get();
        // Whether the account exists is looked up here, before the check starts; the password
        // itself is tried by the first lambda. Both lambdas capture by value, because they may run
        // after this handler's locals are gone. The settings change only in the second one, and
        // the password is not stored in them.
        return state->passwordChecks().check(
            user, state->account(user).has_value(), [accounts, user, password] { return accounts->authenticate(user, password).has_value(); },
            [changeSettings, user, status](bool right) {
                if (!right)
                    return SimBox::errorAnswer(kErrorPassword, QStringLiteral("wrong user name or password"));
                // Both fields change under one lock and ring the bell once. Capturing by reference
                // is enough here, as changeSettings runs the lambda before it returns.
                changeSettings([&](Settings &s) {
                    s.smbStatus = status;
                    s.smbUser = user;
                    return 0;
                });
                return ok();
            });
    });

    // ---- users ----
    box.restRoute(QStringLiteral("/v1/users/user/admin_get_login_history"), [state](const Request &request) {
        if (!isInteger(request.body, "offset") || !isInteger(request.body, "count"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("offset or count missing"));
        // Negative numbers become 0; without that, a negative offset would index before the start
        // of the list.
        const qint64 offset = qMax<qint64>(0, request.body.value(QStringLiteral("offset")).toLongLong());
        const qint64 count = qMax<qint64>(0, request.body.value(QStringLiteral("count")).toLongLong());
        const QList<SimBoxState::LoginRecord> records = state->loginHistory();
        QVariantList list;
        // The page ends at whichever comes first, the end of the records or the count: of 5
        // records, offset 3 and count 10 give records 3 and 4. An offset past the end gives an
        // empty list, not an error.
        for (qint64 i = offset; i < records.size() && i < offset + count; ++i) {
            const SimBoxState::LoginRecord &record = records[i];
            QVariantMap entry;
            entry.insert(QStringLiteral("username"), record.userName);
            entry.insert(QStringLiteral("nickname"), record.userNickname);
            entry.insert(QStringLiteral("client_mode"), record.clientModel);
            entry.insert(QStringLiteral("client_ip"), record.clientIp);
            entry.insert(QStringLiteral("client_type"), record.loginType);
            entry.insert(QStringLiteral("access_time"), record.loginTime);
            entry.insert(QStringLiteral("user_id"), record.userId);
            list.append(entry);
        }
        return ok(QVariantMap{{QStringLiteral("history_list"), list}});
    });
    // Counts the call and leaves the box's source token as it is, so the "kid" a client already
    // holds goes on working.
    box.restRoute(QStringLiteral("/v1/users/user/refresh_token"), [withSettings](const Request &) {
        withSettings([](Settings &s) { return ++s.tokenRefreshes; });
        return ok();
    });
    // Finds the first administrator afresh on each call, so later changes to the accounts show.
    // With none it returns a default Account, not an error, and callers must cope with that.
    const auto admin = [state]() {
        for (const SimBoxState::Account &account : state->accounts()) {
            if (account.isAdmin)
                return account;
        }
        return SimBoxState::Account();
    };
    // Answers for the administrator whoever asks: the source token belongs to the box, and nothing
    // in the request is read to pick a user.
    box.restRoute(QStringLiteral("/v1/users/user/get_info"), [admin](const Request &) {
        const SimBoxState::Account account = admin();
        return ok(QVariantMap{{QStringLiteral("username"), account.userName},
                              {QStringLiteral("nickname"), account.nickname},
                              {QStringLiteral("image_path"), account.image}});
    });
    box.restRoute(QStringLiteral("/v1/users/user/get_image"), [admin](const Request &) {
        return ok(QVariantMap{{QStringLiteral("image_path"), admin().image}});
    });
    box.restRoute(QStringLiteral("/v1/users/user/admin_get_no_bind_user_list"), [state](const Request &request) {
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        QVariantList list;
        // No account is filtered out, the administrator included; "is_admin" tells them apart.
        // Capacity, creation time and the three permissions are the same fixed values for each
        // entry.
        for (const SimBoxState::Account &account : state->accounts()) {
            QVariantMap entry;
            entry.insert(QStringLiteral("username"), account.userName);
            entry.insert(QStringLiteral("nickname"), account.nickname);
            entry.insert(QStringLiteral("image_path"), account.image);
            entry.insert(QStringLiteral("used_capacity"), 0);
            entry.insert(QStringLiteral("create_time"), 1700000000);
            entry.insert(QStringLiteral("is_admin"), account.isAdmin);
            entry.insert(QStringLiteral("is_allow_public"), true);
            entry.insert(QStringLiteral("is_allow_samba"), true);
            entry.insert(QStringLiteral("is_allow_web"), true);
            list.append(entry);
        }
        return ok(QVariantMap{{QStringLiteral("user_list"), list}});
    });
    box.restRoute(QStringLiteral("/v1/users/user/cloud_get_user_capacity"), [](const Request &request) {
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        if (!isText(request.body, "cloud_user_id"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("cloud_user_id missing"));
        // The same figure for any cloud user: the id must be there but is not looked up.
        return ok(QVariantMap{{QStringLiteral("used_capacity"), 4096}});
    });
    box.restRoute(QStringLiteral("/v1/users/user/admin_delete"), [state](const Request &request) {
        if (!isText(request.body, "username"))
            return SimBox::errorAnswer(kErrorParameter, QStringLiteral("username missing"));
        const auto account = state->account(request.body.value(QStringLiteral("username")).toString());
        if (!account)
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such user"));
        // Keeps the administrator in place, since admin() above feeds get_info, get_image and the
        // private entry of get_space_list. An unknown name has already been answered as not found.
        if (account->isAdmin)
            return SimBox::errorAnswer(kErrorForbidden, QStringLiteral("the administrator stays"));
        state->removeAccount(account->userName);
        return ok();
    });

    // ---- spaces: the disks are public, each account's home is its own ----
    box.restRoute(QStringLiteral("/v1/basic/file/get_space_list"), [state, admin](const Request &) {
        QVariantList list;
        for (const SimBoxState::Space &space : state->spaces())
            list.append(QVariantMap{{QStringLiteral("path"), space.path}, {QStringLiteral("is_public"), 1}});
        const SimBoxState::Account account = admin();
        // Skips the private entry when the administrator has no home folder, which also covers a
        // box where admin() found nobody. Homes of other accounts are not listed.
        if (!account.homePath.isEmpty())
            list.append(QVariantMap{{QStringLiteral("path"), account.homePath}, {QStringLiteral("is_public"), 0}});
        return ok(QVariantMap{{QStringLiteral("space_list"), list}});
    });
}

} // namespace kv::sim
