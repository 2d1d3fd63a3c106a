// The file browser's controls: everything the page asks of the computer, each through one
// operation of "Native" with its reply in kvPage's log. Selecting rows, downloading,
// uploading, copying and moving to a folder picked here, deleting, opening a file by
// clicking it, the transfer panel, settings, account and box, the key-value field, the
// update check, plug-ins and share links. kvPage.ops holds the same actions for scripts.
(function () {
    'use strict';

    var page = window.kvPage;
    var selected = {};

    function el(tag, attributes, text) {
        var node = document.createElement(tag);
        Object.keys(attributes || {}).forEach(function (key) { node.setAttribute(key, attributes[key]); });
        if (text !== undefined) {
            node.textContent = text;
        }
        return node;
    }

    function button(parent, id, label, action) {
        var node = el('button', { id: id, type: 'button' }, label);
        node.addEventListener('click', function () {
            var result = action();
            if (result && typeof result.catch === 'function') {
                result.catch(function () {});
            }
        });
        parent.appendChild(node);
        return node;
    }

    function field(parent, id, placeholder) {
        var node = el('input', { id: id, type: 'text', placeholder: placeholder });
        parent.appendChild(node);
        return node;
    }

    function joinPath(folder, name) {
        return (folder === '/' ? '' : folder) + '/' + name;
    }

    function entryOf(path) {
        for (var i = 0; i < page.entries.length; i++) {
            if (String(page.entries[i].path) === path) {
                return page.entries[i];
            }
        }
        return null;
    }

    function selectedEntries() {
        return page.entries.filter(function (entry) { return selected[String(entry.path)]; });
    }

    function fileList(entries) {
        return entries.map(function (entry) {
            return { path: String(entry.path), is_dir: entry.is_dir ? 1 : 0 };
        });
    }

    function show(id, value) {
        var node = document.getElementById(id);
        if (node) {
            node.textContent = typeof value === 'string' ? value : JSON.stringify(value);
        }
    }

    // The data element of a reply: its JSON text read, a dictionary as it is.
    function dataOf(reply) {
        var data = reply[2];
        if (typeof data === 'string') {
            try {
                return JSON.parse(data);
            } catch (error) {
                return data;
            }
        }
        return data;
    }

    function after(promise, id) {
        return promise.then(function (reply) {
            show(id, Number(reply[0]) === 0 ? dataOf(reply) : ('失败：' + reply[1]));
            return reply;
        });
    }

    var ops = {
        select: function (paths) {
            selected = {};
            (paths || []).forEach(function (path) { selected[String(path)] = true; });
            markSelection();
            return Object.keys(selected).length;
        },
        download: function () {
            return after(page.call('download', { file_list: fileList(selectedEntries()) }), 'opsStatus');
        },
        upload: function () {
            return after(page.call('upload', { des_path: page.currentPath }), 'opsStatus');
        },
        uploadFolder: function () {
            return after(page.call('uploadfolder', { des_path: page.currentPath }), 'opsStatus');
        },
        copyTo: function (destination) {
            return after(page.call('copy', { file_list: fileList(selectedEntries()), des_path: destination,
                is_encrypt_task: 0 }), 'opsStatus');
        },
        moveTo: function (destination) {
            return after(page.call('move', { file_list: fileList(selectedEntries()), des_path: destination,
                is_encrypt_task: 0 }), 'opsStatus');
        },
        remove: function () {
            var list = fileList(selectedEntries());
            return after(page.call('delete', { file_list: list }), 'opsStatus').then(function (reply) {
                // The box deletes after the answer; the listing is read again a little later.
                setTimeout(function () { page.open(page.currentPath).catch(function () {}); }, 500);
                return reply;
            });
        },
        // Opens the file as a click on it does: every file of the folder in the list, the
        // clicked one marked.
        play: function (path) {
            var list = page.entries.filter(function (entry) { return !entry.is_dir; }).map(function (entry) {
                return { path: String(entry.path), is_encrypt_file: false, file_size: Number(entry.size) || 0,
                    is_click: String(entry.path) === path };
            });
            return page.call('play', { file_list: list });
        },
        tasks: function (status) {
            return page.call('get_list', { task_status: status === undefined ? 0 : status, task_type: 2, offset: 0,
                len: 100 }).then(function (reply) {
                var data = dataOf(reply);
                var rows = data && Array.isArray(data.task_list) ? data.task_list : [];
                page.taskRows = rows;
                showTaskRows(rows);
                return reply;
            });
        },
        taskCount: function (status) {
            return after(page.call('get_count_by_type', { device_id: page.params.deviceId, task_status: status || 0,
                task_type: 2 }), 'taskStatus');
        },
        startTasks: function (ids) { return after(page.call('start', ids ? { task_list: ids } : {}), 'taskStatus'); },
        stopTasks: function (ids) { return after(page.call('stop', ids ? { task_list: ids } : {}), 'taskStatus'); },
        deleteTasks: function (ids) { return after(page.call('del', { task_list: ids || [] }), 'taskStatus'); },
        clearTasks: function () {
            return after(page.call('clear', { task_status: 2, task_type: 2 }), 'taskStatus');
        },
        settings: function () { return after(page.call('getsettinginfo', {}), 'settingsInfo'); },
        chooseDownloadFolder: function () { return after(page.call('getdownloadpath', {}), 'settingsInfo'); },
        setDefaultFolder: function (on) {
            return after(page.call('setdefaultdownloadpath', { default: !!on }), 'settingsInfo');
        },
        account: function () { return after(page.call('acquireCloudAccountInfo', {}), 'accountInfo'); },
        switchAccount: function () { return after(page.call('switch', {}), 'accountInfo'); },
        switchDevice: function (deviceInfo) {
            return after(page.call('switchDevice', { device_info: deviceInfo }), 'accountInfo');
        },
        changeAvatar: function () { return after(page.call('changeAvatar', {}), 'accountInfo'); },
        tokenExpired: function () { return after(page.call('tokenExpired', {}), 'accountInfo'); },
        serverPort: function () { return after(page.call('serverPort', {}), 'accountInfo'); },
        saveValue: function (key, value) {
            return after(page.call('saveKeyAndValue', { key: key, value: value }), 'valueStatus');
        },
        readValue: function (key) { return after(page.call('getValueByKey', { key: key }), 'valueStatus'); },
        updateCheck: function () { return after(page.call('weatherHasNewApp', {}), 'updateStatus'); },
        openPlugin: function (type, src) {
            return after(page.call('open', { plugin_info: { type: type, src: src } }), 'pluginStatus');
        },
        share: function (url) { return after(page.call('share', { url: url }), 'pluginStatus'); },
        openLocal: function (path) {
            return after(page.call('openLocalFile', { file_local_path: path }), 'localStatus');
        },
        deleteLocal: function (paths) {
            return after(page.call('deleteLocalFile', { file_list: paths }), 'localStatus');
        },
        localExists: function (path) {
            return after(page.call('localFileIsExist', { path: path }), 'localStatus');
        }
    };
    page.ops = ops;
    page.taskRows = [];

    function markSelection() {
        var boxes = document.querySelectorAll('#rows input.pick');
        Array.prototype.forEach.call(boxes, function (box) {
            box.checked = !!selected[box.dataset.path];
        });
    }

    // Each listed row gets its check box; a click on a file's name opens it.
    function decorateRows() {
        var rows = document.querySelectorAll('#rows tr');
        Array.prototype.forEach.call(rows, function (row, index) {
            var entry = page.entries[index];
            if (!entry || row.dataset.decorated) {
                return;
            }
            row.dataset.decorated = '1';
            row.dataset.path = String(entry.path);
            var cell = el('td', { class: 'pick' });
            var box = el('input', { type: 'checkbox', class: 'pick' });
            box.dataset.path = String(entry.path);
            box.checked = !!selected[box.dataset.path];
            box.addEventListener('change', function () {
                if (box.checked) {
                    selected[box.dataset.path] = true;
                } else {
                    delete selected[box.dataset.path];
                }
            });
            cell.appendChild(box);
            row.insertBefore(cell, row.firstChild);
            if (!entry.is_dir) {
                var name = row.querySelector('td.name');
                name.classList.add('openable');
                name.addEventListener('click', function () { ops.play(String(entry.path)).catch(function () {}); });
            }
        });
    }

    function showTaskRows(rows) {
        var list = document.getElementById('taskRows');
        list.textContent = '';
        rows.forEach(function (row) {
            var item = el('li', {}, '#' + row.id + ' ' + String(row.task_name || row.src || '') + ' '
                + String(row.completed_size || 0) + '/' + String(row.total_size || 0) + ' 状态 ' + String(row.status));
            list.appendChild(item);
        });
        // "No tasks" only while neither the service's list nor the pushed rows hold one.
        document.getElementById('transferNote').hidden =
            rows.length > 0 || document.getElementById('tasks').childElementCount > 0;
    }

    function destinationFolder() {
        var value = document.getElementById('destination').value.trim();
        return value.length > 0 ? value : page.currentPath;
    }

    function build() {
        var files = document.getElementById('files');
        var bar = el('div', { id: 'ops' });
        button(bar, 'opDownload', '下载', ops.download);
        button(bar, 'opUpload', '上传文件', ops.upload);
        button(bar, 'opUploadFolder', '上传文件夹', ops.uploadFolder);
        var destination = el('select', { id: 'destination' });
        bar.appendChild(destination);
        button(bar, 'opCopy', '复制到', function () { return ops.copyTo(destinationFolder()); });
        button(bar, 'opMove', '移动到', function () { return ops.moveTo(destinationFolder()); });
        button(bar, 'opDelete', '删除', ops.remove);
        bar.appendChild(el('span', { id: 'opsStatus' }));
        files.insertBefore(bar, files.firstChild);
        var head = document.querySelector('#list thead tr');
        head.insertBefore(el('th', {}, ''), head.firstChild);

        var transfers = document.getElementById('transfers');
        var taskBar = el('div', { id: 'taskOps' });
        button(taskBar, 'taskRefresh', '刷新', function () { return ops.tasks(0); });
        button(taskBar, 'taskStart', '全部开始', function () { return ops.startTasks(); });
        button(taskBar, 'taskStop', '全部暂停', function () { return ops.stopTasks(); });
        button(taskBar, 'taskDelete', '删除已选', function () {
            return ops.deleteTasks(page.taskRows.map(function (row) { return row.id; }));
        });
        button(taskBar, 'taskClear', '清除已完成', ops.clearTasks);
        transfers.appendChild(taskBar);
        transfers.appendChild(el('span', { id: 'taskStatus' }));
        transfers.appendChild(el('ul', { id: 'taskRows' }));

        var more = el('details', { id: 'more' });
        more.appendChild(el('summary', {}, '设置与账号'));
        var settings = el('div', { class: 'group' });
        button(settings, 'setInfo', '设置信息', ops.settings);
        button(settings, 'setFolder', '更改下载目录', ops.chooseDownloadFolder);
        var defaultSwitch = el('input', { id: 'setDefault', type: 'checkbox', checked: 'checked' });
        defaultSwitch.addEventListener('change', function () { ops.setDefaultFolder(defaultSwitch.checked); });
        settings.appendChild(el('label', {}, '默认下载目录'));
        settings.appendChild(defaultSwitch);
        settings.appendChild(el('pre', { id: 'settingsInfo' }));
        more.appendChild(settings);

        var account = el('div', { class: 'group' });
        button(account, 'accInfo', '账号信息', ops.account);
        button(account, 'accSwitch', '切换账号', ops.switchAccount);
        button(account, 'accAvatar', '更换头像', ops.changeAvatar);
        button(account, 'accRelogin', '重新登录', ops.tokenExpired);
        button(account, 'accPort', '传输端口', ops.serverPort);
        var device = field(account, 'deviceInfo', '设备信息 JSON');
        button(account, 'accDevice', '切换设备', function () {
            var info;
            try {
                info = JSON.parse(device.value);
            } catch (error) {
                info = device.value;
            }
            return ops.switchDevice(info);
        });
        account.appendChild(el('pre', { id: 'accountInfo' }));
        more.appendChild(account);

        var store = el('div', { class: 'group' });
        var key = field(store, 'kvKey', '键');
        var value = field(store, 'kvValue', '值');
        button(store, 'kvSave', '保存', function () { return ops.saveValue(key.value, value.value); });
        button(store, 'kvRead', '读取', function () { return ops.readValue(key.value); });
        store.appendChild(el('span', { id: 'valueStatus' }));
        more.appendChild(store);

        var misc = el('div', { class: 'group' });
        button(misc, 'updateCheck', '检查更新', ops.updateCheck);
        misc.appendChild(el('span', { id: 'updateStatus' }));
        var pluginSrc = field(misc, 'pluginSrc', '插件地址');
        button(misc, 'pluginOpen', '打开插件', function () { return ops.openPlugin(1, pluginSrc.value); });
        var shareUrl = field(misc, 'shareUrl', '分享链接');
        button(misc, 'shareOpen', '打开分享', function () { return ops.share(shareUrl.value); });
        misc.appendChild(el('span', { id: 'pluginStatus' }));
        var localPath = field(misc, 'localPath', '本地路径');
        button(misc, 'localOpen', '打开本地文件', function () { return ops.openLocal(localPath.value); });
        button(misc, 'localExists', '在文件夹中显示', function () { return ops.localExists(localPath.value); });
        button(misc, 'localDelete', '删除本地文件', function () { return ops.deleteLocal([localPath.value]); });
        misc.appendChild(el('span', { id: 'localStatus' }));
        more.appendChild(misc);
        document.body.appendChild(more);

        // The listing is redrawn whole on every folder change: decorate it again, and offer
        // the folders shown (and the parent) as destinations.
        new MutationObserver(function () {
            decorateRows();
            destination.textContent = '';
            var folders = ['/'].concat(page.entries.filter(function (entry) { return entry.is_dir; })
                .map(function (entry) { return String(entry.path); }));
            folders.forEach(function (path) {
                destination.appendChild(el('option', { value: path }, path));
            });
        }).observe(document.getElementById('rows'), { childList: true });
    }

    page.entryOf = entryOf;
    page.joinPath = joinPath;
    document.addEventListener('DOMContentLoaded', build);
})();
