// The file browser's controls: everything the page asks of the computer, each through one
// operation of "Native" with its reply in kvPage's log. Selecting rows, downloading,
// uploading, copying and moving to a folder picked here, deleting, opening a file by
// clicking it, the transfer panel, settings, account and box, the key-value field, the
// update check, plug-ins and share links. kvPage.ops holds the same actions for scripts.
(function () {
    'use strict';

    var page = window.kvPage;
    var selected = {};

    var texts = {
        zh: {
            download: '下载', uploadFile: '上传文件', uploadFolder: '上传文件夹', copyTo: '复制到', moveTo: '移动到',
            remove: '删除', refresh: '刷新', startAll: '全部开始', stopAll: '全部暂停', deleteAll: '全部删除',
            clearDone: '清除已完成', settings: '设置', account: '账号', more: '更多', close: '关闭',
            settingsInfo: '读取设置', changeFolder: '更改下载目录', defaultFolder: '下载时不询问，直接存入下载目录',
            accountInfo: '账号信息', switchAccount: '切换账号', changeAvatar: '更换头像', relogin: '重新登录',
            transferPort: '传输端口', switchDevice: '切换设备', pickBox: '请在主窗口的设备列表中选择设备', key: '键', value: '值',
            save: '保存', read: '读取', keyValue: '键值', updateCheck: '检查更新', updates: '更新',
            pluginSrc: '插件地址', openPlugin: '打开插件', shareUrl: '分享链接', openShare: '打开分享', plugins: '插件与分享',
            localPath: '本地路径', openLocal: '打开本地文件', showLocal: '检查本地文件', deleteLocal: '删除本地文件',
            localFiles: '本地文件', added: '已添加到传输列表', uploadAdded: '已添加到传输列表', copied: '已开始复制', moved: '已开始移动',
            deleted: '已删除', done: '完成', failedPrefix: '失败：', failed: '操作失败', selectFirst: '请先选择文件',
            fwVersion: '固件版本', boxName: '设备名称', appVersion: '应用版本', downloadFolder: '下载文件夹',
            nickName: '昵称', phone: '账号', folderChosen: '下载目录已改为：',
            notChosen: '未更改', port: '传输端口：', saved: '已保存', valueIs: '值：', noValue: '没有保存的值',
            newVersion: '有新版本', upToDate: '已是最新版本', opened: '已打开', exists: '文件存在', missing: '文件不存在',
            signingOut: '正在退出账号…', tasksStarted: '已开始', tasksStopped: '已暂停', tasksDeleted: '已删除任务',
            tasksCleared: '已清除已完成任务', taskCount: '{0} 个任务', avatarChanged: '头像已更换', relogged: '已重新登录',
            deviceSwitched: '已切换设备', cancelled: '已取消'
        },
        en: {
            download: 'Download', uploadFile: 'Upload files', uploadFolder: 'Upload folder', copyTo: 'Copy to',
            moveTo: 'Move to', remove: 'Delete', refresh: 'Refresh', startAll: 'Start all', stopAll: 'Pause all',
            deleteAll: 'Delete all', clearDone: 'Clear finished', settings: 'Settings', account: 'Account', more: 'More',
            close: 'Close', settingsInfo: 'Read settings', changeFolder: 'Change download folder',
            defaultFolder: 'Save downloads in the download folder without asking', accountInfo: 'Account details',
            switchAccount: 'Switch account', changeAvatar: 'Change avatar', relogin: 'Sign in again',
            transferPort: 'Transfer port', switchDevice: 'Switch box', pickBox: 'Pick a box in the main window\'s list', key: 'Key',
            value: 'Value', save: 'Save', read: 'Read', keyValue: 'Stored values', updateCheck: 'Check for updates',
            updates: 'Updates', pluginSrc: 'Plug-in address', openPlugin: 'Open plug-in', shareUrl: 'Share link',
            openShare: 'Open share', plugins: 'Plug-ins and shares', localPath: 'Local path', openLocal: 'Open local file',
            showLocal: 'Check local file', deleteLocal: 'Delete local file', localFiles: 'Local files',
            added: 'Added to the transfer list', uploadAdded: 'Added to the transfer list', copied: 'Copy started', moved: 'Move started', deleted: 'Deleted',
            done: 'Done', failedPrefix: 'Failed: ', failed: 'The operation failed', selectFirst: 'Select files first',
            fwVersion: 'Firmware', boxName: 'Box name', appVersion: 'App version', downloadFolder: 'Download folder',
            nickName: 'Nickname', phone: 'Account',
            folderChosen: 'Download folder is now: ', notChosen: 'Unchanged', port: 'Transfer port: ', saved: 'Saved',
            valueIs: 'Value: ', noValue: 'No value stored', newVersion: 'A new version is available',
            upToDate: 'Up to date', opened: 'Opened', exists: 'The file exists', missing: 'The file does not exist',
            signingOut: 'Signing out…', tasksStarted: 'Started', tasksStopped: 'Paused', tasksDeleted: 'Tasks deleted',
            tasksCleared: 'Finished tasks cleared', taskCount: '{0} tasks', avatarChanged: 'Avatar changed',
            relogged: 'Signed in again', deviceSwitched: 'Box switched', cancelled: 'Cancelled'
        }
    };
    // The question before a deletion, worded as the photo viewer asks it, with the count of
    // what goes; its answers are the viewer's own.
    texts.zh.deleteAskOne = '确定删除选中的 1 项吗？';
    texts.zh.deleting = '正在删除…';
    texts.zh.notDeleted = '仍有 {0} 项未删除';
    texts.zh.notDeletedOne = '仍有 1 项未删除';
    texts.zh.taskCountOne = '1 个任务';
    texts.zh.deleteAsk = '确定删除选中的 {0} 项吗？';
    texts.zh.confirm = '确定';
    texts.zh.movedDone = '已移动';
    texts.zh.copiedDone = '已复制';
    texts.zh.notMoved = '仍有 {0} 项未移动';
    texts.zh.notMovedOne = '仍有 1 项未移动';
    texts.zh.notCopied = '仍有 {0} 项未复制完成';
    texts.zh.notCopiedOne = '仍有 1 项未复制完成';
    texts.zh.cancel = '取消';
    texts.en.deleteAskOne = 'Delete the 1 selected item?';
    texts.en.deleting = 'Deleting…';
    texts.en.notDeleted = '{0} items are still there';
    texts.en.notDeletedOne = '1 item is still there';
    texts.en.taskCountOne = '1 task';
    texts.en.deleteAsk = 'Delete the {0} selected items?';
    texts.en.confirm = 'OK';
    texts.en.movedDone = 'Moved';
    texts.en.copiedDone = 'Copied';
    texts.en.notMoved = '{0} items are still there';
    texts.en.notMovedOne = '1 item is still there';
    texts.en.notCopied = '{0} items have not arrived';
    texts.en.notCopiedOne = '1 item has not arrived';
    texts.en.cancel = 'Cancel';
    // Delete all, asked first when it takes unfinished tasks along; and the box over the
    // listing that ticks every row shown.
    texts.zh.deleteAllAsk = '确定删除全部 {0} 个任务吗？其中 {1} 个尚未完成。';
    texts.zh.deleteAllAskOne = '确定删除这 1 个任务吗？它尚未完成。';
    texts.zh.noTasksToDelete = '没有可删除的任务';
    texts.zh.pickAll = '全选';
    texts.en.deleteAllAsk = 'Delete all {0} tasks? {1} of them have not finished.';
    texts.en.deleteAllAskOne = 'Delete the 1 task? It has not finished.';
    texts.en.noTasksToDelete = 'No tasks to delete';
    texts.en.pickAll = 'Select all';
    // Delete all's question when exactly one of several tasks has not finished.
    texts.zh.deleteAllAskOneLeft = '确定删除全部 {0} 个任务吗？其中 1 个尚未完成。';
    texts.en.deleteAllAskOneLeft = 'Delete all {0} tasks? 1 of them has not finished.';
    // More rows picked than the client downloads at once: said as they are picked, with the
    // folder itself offered instead (in words of its own: the settings name the download
    // folder with theirs).
    texts.zh.tooManyToDownload = '已选 {0} 项，一次最多可下载 {1} 项';
    texts.zh.downloadWholeFolder = '下载整个文件夹';
    texts.en.tooManyToDownload = '{0} items selected; at most {1} can be downloaded at a time';
    texts.en.downloadWholeFolder = 'Download the whole folder';
    // A click on a file of a kind the client opens nowhere (neither in its own windows nor on
    // the desktop) would otherwise do nothing at all.
    texts.zh.opensNowhere = '{0} 无法在此打开：请下载后在电脑上打开';
    texts.en.opensNowhere = '{0} does not open here: download it to open it on this computer';
    page.opsTexts = texts;
    var words = page.wordsOf(texts);
    var t = words.t;
    var tCount = words.tCount;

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

    // A reply shown as a short message in the element with the id; never its raw data.
    function show(id, text, isError) {
        var node = document.getElementById(id);
        page.log.push({ kind: 'status', id: id, text: text, error: !!isError });
        if (node) {
            node.textContent = text;
            node.classList.toggle('error', !!isError);
            node.title = text;
        }
    }

    // The inner data of a reply of the form {"error_code":0,"data":{…}}, or the data itself.
    function innerData(reply) {
        var data = dataOf(reply);
        if (data && typeof data === 'object' && data.data && typeof data.data === 'object') {
            return data.data;
        }
        return data && typeof data === 'object' ? data : {};
    }

    // A fact list (dt/dd pairs) in the element with the id: only the names given, in order.
    function showFacts(id, facts) {
        var node = document.getElementById(id);
        if (!node) {
            return;
        }
        node.textContent = '';
        facts.forEach(function (fact) {
            if (fact[1] === undefined || fact[1] === null || fact[1] === '') {
                return;
            }
            node.appendChild(el('dt', {}, fact[0]));
            node.appendChild(el('dd', {}, String(fact[1])));
        });
    }

    // The settings as the client answers them, in the dialog: the box, the download folder, and
    // the tick of whether downloads go there without asking. The tick takes no click until the
    // client has said how it stands.
    function readSettings(reply) {
        return reply.then(function (reply) {
            var info = innerData(reply);
            showFacts('settingsInfo', [
                [t('boxName'), info.name], [t('fwVersion'), info.fwversion], [t('appVersion'), info.version],
                [t('downloadFolder'), info.downloadpath]
            ]);
            var tick = document.getElementById('setDefault');
            if (tick && info.setdefault !== undefined) {
                tick.checked = !!Number(info.setdefault);
                tick.disabled = false;
            }
            return reply;
        });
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

    // What the client answers (code -1) when the user closed its file or folder panel without
    // choosing, in each of its languages: the user's own choice, not a failure.
    var cancelledMessages = ['The operation was cancelled', '操作已取消'];

    // Shows how an operation ended: `success` (a text, or a function of the reply giving one)
    // when it answered code 0, "cancelled" when the user closed the panel, else the failure's
    // own message.
    function after(promise, id, success) {
        return promise.then(function (reply) {
            if (Number(reply[0]) === 0) {
                var text = typeof success === 'function' ? success(reply) : success;
                show(id, text === undefined ? t('done') : text, false);
            } else if (cancelledMessages.indexOf(reply[1]) >= 0) {
                show(id, t('cancelled'), false);
            } else {
                var message = typeof reply[1] === 'string' && reply[1].length > 0 ? reply[1] : t('failed');
                show(id, t('failedPrefix') + message, true);
            }
            return reply;
        }, function (error) {
            show(id, t('failed'), true);
            throw error;
        });
    }

    // Once an action on the picked rows is taken, the rows are no longer picked: a later action
    // acts on what the user picks next, never again on these.
    function taken(promise) {
        return promise.then(function (reply) {
            if (Number(reply[0]) === 0) {
                clearSelection();
            }
            return reply;
        });
    }

    function clearSelection() {
        selected = {};
        lastPicked = null;
        markSelection();
    }

    // Work the box carries out after the client has answered (a deletion, a move, a copy):
    // the folder shown is read again, quietly, until the box has done what concerns it, then
    // the page says so. While items still arrive or leave it keeps looking; when none has for
    // a long while it says how many it still waits for. A job is
    //   { folder, to, names, waiting(): items still waited for in the listing shown,
    //     done: words once none is, stalled: key of the words for those left }.
    // Leaving the folder ends the following, unless the folder opened is where the moved or
    // copied items go: that folder is then followed until their names are listed.
    var kFollowCheckMs = 250;
    var kFollowStallMs = 15000;
    var kFollowAskWhyMs = 1000;
    var following = null;
    function follow(job) {
        stopFollowing();
        job.left = Infinity;
        job.changedAt = Date.now();
        job.startedAt = Date.now();
        job.timer = null;
        following = job;
        var next = function () {
            if (following === job) {
                job.timer = setTimeout(check, kFollowCheckMs);
            }
        };
        var check = function () {
            job.timer = null;
            if (following !== job) {
                return;
            }
            if (page.loading || page.currentPath !== job.folder) {
                next(); // the user's own listing goes first
                return;
            }
            page.reread().then(function () {
                if (following !== job) {
                    return;
                }
                if (page.currentPath !== job.folder) {
                    next();
                    return;
                }
                var left = job.waiting();
                if (left < job.left) {
                    job.left = left;
                    job.changedAt = Date.now();
                }
                if (left === 0) {
                    following = null;
                    page.log.push({ kind: job.kind, count: job.count, ms: Date.now() - job.startedAt });
                    show('opsStatus', job.done, false);
                } else if (job.why && left === job.count && !job.asked && Date.now() - job.startedAt > kFollowAskWhyMs) {
                    // Nothing has gone yet: the box may have refused the work, which it says
                    // when asked, rather than the page waiting out its patience in silence.
                    job.asked = true;
                    job.why(left).then(function (words) {
                        if (following !== job) {
                            return;
                        }
                        if (words) {
                            following = null;
                            page.log.push({ kind: job.kind + ' refused', count: job.count, words: words });
                            show('opsStatus', words, true);
                        } else {
                            next();
                        }
                    }, next);
                } else if (Date.now() - job.changedAt > kFollowStallMs) {
                    following = null;
                    show('opsStatus', tCount(job.stalled, left, left), true);
                } else {
                    next();
                }
            }, next);
        };
        if (!job.idle) {
            next();
        }
    }
    function stopFollowing() {
        if (following && following.timer !== null) {
            clearTimeout(following.timer);
        }
        following = null;
    }
    page.followRunning = function () { return following !== null; };

    // How many of the paths the folder shown still lists.
    function stillListed(paths) {
        var listed = {};
        page.entries.forEach(function (entry) { listed[String(entry.path)] = true; });
        return paths.filter(function (path) { return listed[path]; }).length;
    }
    function nameOf(path) {
        return String(path).slice(String(path).lastIndexOf('/') + 1);
    }

    // The folder the rows were picked in, and the items the box takes out of it. A box whose
    // recycle bin has no room for them refuses the deletion whole, which its bin tells.
    function followDeletion(folder, paths) {
        follow({ kind: 'deleted', folder: folder, count: paths.length, done: t('deleted'), stalled: 'notDeleted',
            waiting: function () { return stillListed(paths); },
            why: function (left) {
                return page.boxCall('/v1/basic/file/get_recycle_file_list', { offset: 0, len: 0, sort_type: 0 })
                    .then(function (bin) {
                        var room = bin ? Number(bin.room) : NaN;
                        if (isNaN(room) || room >= left) {
                            return '';
                        }
                        return room === 0 ? page.t('binFull') : page.t('binRoom', room, left);
                    });
            } });
    }

    // The client answers a copy or a move once the box has taken it on; the box does it after
    // that, at its own pace, and the page follows the folders concerned. The destination's
    // count is read before the work is asked for: the items arriving there may carry names
    // it already lists (the box names them "name(1).ext"), so only its count tells that they
    // have all arrived.
    function copyOrMove(kind, destination) {
        var list = fileList(selectedEntries());
        var folder = page.currentPath;
        var total = page.total;
        var started = t(kind === 'move' ? 'moved' : 'copied');
        var counted = destination === folder ? Promise.resolve(null)
            : page.countOf(destination).then(null, function () { return null; });
        return counted.then(function (destinationBefore) {
            return taken(after(page.call(kind, { file_list: list, des_path: destination, is_encrypt_task: 0 }),
                'opsStatus', started)).then(function (reply) {
                if (Number(reply[0]) === 0 && page.currentPath === folder) {
                    followCopyOrMove(kind, folder, total, list.map(function (item) { return item.path; }), destination,
                        destinationBefore);
                }
                return reply;
            });
        });
    }

    // A move takes the rows out of the folder shown (into the same folder the box renames
    // them "name(1).ext"); a copy into the folder shown adds as many rows as it copies.
    function followCopyOrMove(kind, folder, before, paths, destination, destinationBefore) {
        var move = kind === 'move';
        var job = { kind: move ? 'moved' : 'copied', folder: folder, to: destination, count: paths.length,
            names: paths.map(nameOf), done: t(move ? 'movedDone' : 'copiedDone'), stalled: move ? 'notMoved' : 'notCopied',
            destinationBefore: destinationBefore };
        if (move) {
            job.waiting = function () { return stillListed(paths); };
        } else if (destination === folder) {
            job.waiting = function () { return Math.max(0, before + paths.length - page.total); };
        } else {
            // Nothing changes in the folder shown: only the destination, if the user opens it.
            job.idle = true;
        }
        follow(job);
    }

    // The destination of a move or copy being followed, opened: it has them all once its
    // count has grown by as many items (by their names only when its count could not be read
    // before).
    function followIntoDestination(path) {
        var job = following;
        if (!job || job.to === undefined || job.to !== path || job.folder === path) {
            return false;
        }
        var waiting;
        if (typeof job.destinationBefore === 'number') {
            var expected = job.destinationBefore + job.count;
            waiting = function () { return Math.max(0, expected - page.total); };
        } else {
            var arriving = job.names.map(function (name) { return joinPath(path, name); });
            waiting = function () { return arriving.length - stillListed(arriving); };
        }
        follow({ kind: job.kind, folder: path, count: job.count, done: job.done, stalled: job.stalled, waiting: waiting });
        return true;
    }

    // Another folder shown: the words beside the buttons and the picked rows were about the
    // folder left behind, and so was the work being followed, unless this folder is where it
    // puts its items.
    window.addEventListener('kvfolderchange', function (event) {
        if (!followIntoDestination(String(event.detail))) {
            stopFollowing();
        }
        show('opsStatus', '', false);
        clearSelection();
    });

    // The service's task list is read this many rows a request, and no further than this
    // many pages (a guard against a service that never ends its list).
    var kTaskPage = 100;
    var kMaxTaskPages = 10000;
    // How often a reading of the task list is made again when the list changed under it.
    var kMaxTaskRereads = 3;
    // Whether the panel's words say that the last reading of the list failed: the next one
    // that works takes them away, and only those (what the user's last action did stays).
    var listingFailed = false;

    // Tasks that come back paused because the client quit while they were unfinished: said
    // once in the panel, on the first listing that shows them, until the user starts them.
    var quitNoteSaid = false;
    function noteComeBackPaused(rows) {
        var node = document.getElementById('quitNote');
        if (!node) {
            return;
        }
        var paused = rows.filter(function (row) { return Number(row.status) === 2 && Number(row.paused_at_quit) === 1; });
        if (paused.length > 0 && !quitNoteSaid) {
            quitNoteSaid = true;
            node.textContent = page.t('pausedAtQuit');
            node.hidden = false;
            page.log.push({ kind: 'quit note', count: paused.length });
        } else if (paused.length === 0 && !node.hidden) {
            node.hidden = true;
        }
    }

    // The check of the service's count after it said that tasks came or went, while it runs.
    var countCheck = null;
    var checkAgain = false;
    var kCountAgainMs = 1000;
    // Whether the service counts as many tasks as the panel shows, once the list was read.
    function countAgrees() {
        return page.call('get_count_by_type', { device_id: page.params.deviceId, task_status: 0, task_type: 2 })
            .then(function (reply) {
                var count = Number(reply[0]) === 0 ? Number(innerData(reply).count) : NaN;
                page.log.push({ kind: 'count check', count: count, shown: page.shownCount() });
                return page.tasksKnown && count === page.shownCount();
            });
    }

    // Start all or Pause all: the panel shows at once what was asked; a service that did not
    // do it says why, and its list, read again, shows what is true.
    function everyTask(operation, from, status, word) {
        page.restate(from, status);
        show('taskStatus', word, false);
        return after(page.call(operation, {}), 'taskStatus', word).then(function (reply) {
            if (Number(reply[0]) !== 0) {
                ops.tasks(0).catch(function () {});
            }
            return reply;
        });
    }

    // The client downloads at most this many picked rows at once.
    var kMaxDownload = 500;
    function tooMany() {
        return t('tooManyToDownload', selectedEntries().length, kMaxDownload);
    }
    // The words beside Download while more rows are picked than it takes, with the folder
    // itself offered instead (the root is no folder that downloads).
    function markPickLimit() {
        var note = document.getElementById('pickLimit');
        if (!note) {
            return;
        }
        var over = selectedEntries().length > kMaxDownload;
        note.hidden = !over;
        if (over) {
            note.firstChild.textContent = tooMany();
            note.lastChild.hidden = !page.currentPath || page.currentPath === '/';
        }
    }

    // A reply's code: the client's "not signed in" answer shows its own words.
    var ops = {
        select: function (paths) {
            selected = {};
            (paths || []).forEach(function (path) { selected[String(path)] = true; });
            markSelection();
            return Object.keys(selected).length;
        },
        // The paths of the rows picked, in the listing's order, those out of view too.
        picked: function () {
            return selectedEntries().map(function (entry) { return String(entry.path); });
        },
        download: function () {
            if (selectedEntries().length > kMaxDownload) {
                markPickLimit();
                show('opsStatus', tooMany(), true);
                return Promise.resolve(null);
            }
            page.noteSourceSizes(selectedEntries());
            return taken(after(page.call('download', { file_list: fileList(selectedEntries()) }), 'opsStatus', t('added')));
        },
        // The folder shown, downloaded whole (offered when more of its rows are picked than
        // the client downloads at once).
        downloadFolder: function () {
            var folder = page.currentPath;
            if (!folder || folder === '/') {
                return Promise.resolve(null);
            }
            return taken(after(page.call('download', { file_list: [{ path: folder, is_dir: 1 }] }), 'opsStatus', t('added')));
        },
        upload: function () {
            return after(page.call('upload', { des_path: page.currentPath }), 'opsStatus', t('uploadAdded'));
        },
        uploadFolder: function () {
            return after(page.call('uploadfolder', { des_path: page.currentPath }), 'opsStatus', t('uploadAdded'));
        },
        copyTo: function (destination) {
            return copyOrMove('copy', destination);
        },
        moveTo: function (destination) {
            return copyOrMove('move', destination);
        },
        // Deletes the selection once the user said yes to the question naming its count; a
        // "no" deletes nothing and answers null.
        remove: function () {
            var list = fileList(selectedEntries());
            var question = list.length === 1 ? t('deleteAskOne') : t('deleteAsk', list.length);
            return ask(question).then(function (yes) {
                if (!yes) {
                    show('opsStatus', t('cancelled'), false);
                    return null;
                }
                var folder = page.currentPath;
                return taken(after(page.call('delete', { file_list: list }), 'opsStatus', t('deleting'))).then(function (reply) {
                    // The client answers as soon as it has started the deletion; the box deletes
                    // after that, at its own pace. The page follows the folder until the rows
                    // are gone.
                    if (Number(reply[0]) === 0) {
                        followDeletion(folder, list.map(function (item) { return item.path; }));
                    }
                    return reply;
                });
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
        // Every task the service holds, read a page at a time until a page comes back short:
        // the service answers at most `len` rows a request. A failed page fails the reading,
        // and the rows shown stay as they were. A reading made again keeps the moment it
        // first began (`begunAt`): a row pushed since then stays, whatever the listing lacks.
        tasks: function (status, again, begunAt) {
            var askedAt = page.tick();
            var begun = begunAt === undefined ? askedAt : begunAt;
            var changesAt = page.listChanges;
            var which = status === undefined ? 0 : status;
            var rows = [];
            var seen = {};
            var readFrom = function (offset) {
                return page.call('get_list', { task_status: which, task_type: 2, offset: offset, len: kTaskPage })
                    .then(function (reply) {
                        if (Number(reply[0]) !== 0) {
                            return reply;
                        }
                        var data = dataOf(reply);
                        var got = data && Array.isArray(data.task_list) ? data.task_list : [];
                        got.forEach(function (row) {
                            // A task that moved up between two pages is listed once.
                            if (row && row.id !== undefined && !seen[String(row.id)]) {
                                seen[String(row.id)] = true;
                                rows.push(row);
                            }
                        });
                        if (got.length >= kTaskPage && offset / kTaskPage < kMaxTaskPages) {
                            return readFrom(offset + got.length);
                        }
                        return reply;
                    });
            };
            return readFrom(0).then(function (reply) {
                // Tasks came or went while the pages were read: a row that moved over a page's
                // edge was never read, so the reading is made again (a few times at most; a
                // list that never rests is taken as read, and drops nothing it did not see).
                var moved = page.listChanges !== changesAt;
                if (Number(reply[0]) === 0 && moved && (again || 0) < kMaxTaskRereads) {
                    return ops.tasks(status, (again || 0) + 1, begun);
                }
                if (Number(reply[0]) === 0) {
                    if (!which) {
                        page.tasksKnown = true;
                    }
                    // Only a listing of every task (not of one status) tells which are gone.
                    if (!page.takeListing(rows, askedAt, !which && !moved, begun)) {
                        return reply;
                    }
                    page.taskCount = rows.length;
                    if (listingFailed) {
                        listingFailed = false;
                        show('taskStatus', '', false);
                    }
                    noteComeBackPaused(rows);
                } else {
                    listingFailed = true;
                    show('taskStatus', t('failedPrefix') + (reply[1] || t('failed')), true);
                }
                page.showTasks();
                return reply;
            });
        },
        // The service said that tasks came or went. The rows of tasks that came are pushed to
        // the page, and those this page deleted are gone from it, so the list is read again
        // only when the service's count of its tasks is not the panel's: a change costs a
        // question, not a reading of the whole list. A count that differs is asked once more a
        // little later first (the rows of tasks just added may still be on their way). A
        // change told while one is looked at is looked at once more after it.
        listChanged: function () {
            if (countCheck) {
                checkAgain = true;
                return countCheck;
            }
            countCheck = countAgrees()
                .then(function (agrees) {
                    if (agrees) {
                        return agrees;
                    }
                    return new Promise(function (resolve) { setTimeout(resolve, kCountAgainMs); }).then(countAgrees);
                })
                .then(function (agrees) {
                    return agrees ? [0, '', '{}'] : ops.tasks(0);
                })
                .then(function (reply) {
                    countCheck = null;
                    if (checkAgain) {
                        checkAgain = false;
                        return ops.listChanged();
                    }
                    return reply;
                }, function (error) {
                    countCheck = null;
                    checkAgain = false;
                    throw error;
                });
            return countCheck;
        },
        taskCount: function (status) {
            return after(page.call('get_count_by_type', { device_id: page.params.deviceId, task_status: status || 0,
                task_type: 2 }), 'taskStatus', function (reply) {
                var count = Number(innerData(reply).count) || 0;
                return tCount('taskCount', count, count);
            });
        },
        // Start all takes up every paused and failed task, Pause all stops every running and
        // waiting one: the rows and counts say so at once, with the word, and the service's
        // rows for each task follow.
        startTasks: function (ids) {
            if (!ids) {
                return everyTask('start', ['paused', 'failed'], 1, t('tasksStarted'));
            }
            return after(page.call('start', { task_list: ids }), 'taskStatus', t('tasksStarted'));
        },
        stopTasks: function (ids) {
            if (!ids) {
                return everyTask('stop', ['running', 'waiting'], 2, t('tasksStopped'));
            }
            return after(page.call('stop', { task_list: ids }), 'taskStatus', t('tasksStopped'));
        },
        // Deleted tasks leave the list at once; should the service not delete them, its list,
        // read again, brings them back.
        deleteTasks: function (ids) {
            var list = ids || [];
            page.forgetTasks(list);
            show('taskStatus', t('deleting'), false);
            return after(page.call('del', { task_list: list }), 'taskStatus', t('tasksDeleted')).then(function (reply) {
                if (Number(reply[0]) !== 0) {
                    ops.tasks(0).catch(function () {});
                }
                return reply;
            });
        },
        // Every task the panel holds once it has read the service's list (the tasks that came
        // since were pushed to it); the user is asked first when unfinished ones would go.
        deleteAllTasks: function () {
            var read = page.tasksKnown ? Promise.resolve([0, '', '{}']) : ops.tasks(0);
            return read.then(function (reply) {
                if (Number(reply[0]) !== 0) {
                    return reply;
                }
                var rows = page.knownRows();
                if (rows.length === 0) {
                    show('taskStatus', t('noTasksToDelete'), false);
                    return reply;
                }
                var unfinished = rows.filter(function (row) { return Number(row.status) !== 3; }).length;
                var asked = unfinished === 0 ? Promise.resolve(true)
                    : ask(unfinished === 1 && rows.length > 1 ? t('deleteAllAskOneLeft', rows.length)
                        : tCount('deleteAllAsk', rows.length, rows.length, unfinished));
                return asked.then(function (yes) {
                    if (!yes) {
                        show('taskStatus', t('cancelled'), false);
                        return null;
                    }
                    return ops.deleteTasks(rows.map(function (row) { return row.id; }));
                });
            });
        },
        // The finished tasks leave the panel once the service has cleared them; one that
        // finished meanwhile is found by the check of the count that the service's word on
        // the change brings.
        clearTasks: function () {
            return after(page.call('clear', { task_status: 2, task_type: 2 }), 'taskStatus', t('tasksCleared'))
                .then(function (reply) {
                    if (Number(reply[0]) === 0) {
                        page.forgetTasks(page.knownRows().filter(function (row) { return Number(row.status) === 3; })
                            .map(function (row) { return row.id; }));
                    }
                    return reply;
                });
        },
        settings: function () {
            return readSettings(after(page.call('getsettinginfo', {}), 'settingsStatus', ''));
        },
        // The dialog then shows the folder the client now downloads into, and no other.
        chooseDownloadFolder: function () {
            return after(page.call('getdownloadpath', {}), 'settingsStatus', function (reply) {
                var path = innerData(reply).downloadpath;
                return path ? t('folderChosen') + path : t('notChosen');
            }).then(function (reply) {
                return readSettings(page.call('getsettinginfo', {})).then(function () { return reply; });
            });
        },
        // The tick then shows what the client stored, whether or not the change went through.
        setDefaultFolder: function (on) {
            return after(page.call('setdefaultdownloadpath', { default: !!on }), 'settingsStatus', t('saved'))
                .then(function (reply) {
                    return readSettings(page.call('getsettinginfo', {})).then(function () { return reply; });
                });
        },
        account: function () {
            return after(page.call('acquireCloudAccountInfo', {}), 'accountStatus', '').then(function (reply) {
                var info = innerData(reply);
                // Only what a person recognises: never a token.
                showFacts('accountInfo', [[t('nickName'), info.nickName], [t('phone'), info.phone]]);
                return reply;
            });
        },
        switchAccount: function () {
            return after(page.call('switch', {}), 'accountStatus', t('signingOut'));
        },
        switchDevice: function (deviceInfo) {
            return after(page.call('switchDevice', { device_info: deviceInfo }), 'accountStatus', t('deviceSwitched'));
        },
        boxList: function () {
            return after(page.call('jumpToDeviceList', {}), 'accountStatus', t('pickBox'));
        },
        changeAvatar: function () { return after(page.call('changeAvatar', {}), 'accountStatus', t('avatarChanged')); },
        tokenExpired: function () { return after(page.call('tokenExpired', {}), 'accountStatus', t('relogged')); },
        serverPort: function () {
            return after(page.call('serverPort', {}), 'accountStatus', function (reply) {
                return t('port') + String(innerData(reply).port || '');
            });
        },
        saveValue: function (key, value) {
            return after(page.call('saveKeyAndValue', { key: key, value: value }), 'valueStatus', t('saved'));
        },
        readValue: function (key) {
            return after(page.call('getValueByKey', { key: key }), 'valueStatus', function (reply) {
                var value = innerData(reply).value;
                return value === undefined || value === null || value === '' ? t('noValue')
                    : t('valueIs') + (typeof value === 'object' ? t('done') : String(value));
            });
        },
        updateCheck: function () {
            return after(page.call('weatherHasNewApp', {}), 'updateStatus', function (reply) {
                return innerData(reply).hasNewVersion ? t('newVersion') : t('upToDate');
            });
        },
        openPlugin: function (type, src) {
            return after(page.call('open', { plugin_info: { type: type, src: src } }), 'pluginStatus', t('opened'));
        },
        share: function (url) { return after(page.call('share', { url: url }), 'pluginStatus', t('opened')); },
        openLocal: function (path) {
            return after(page.call('openLocalFile', { file_local_path: path }), 'localStatus', t('opened'));
        },
        deleteLocal: function (paths) {
            return after(page.call('deleteLocalFile', { file_list: paths }), 'localStatus', t('deleted'));
        },
        // A finished download's file, and the folder it landed in, opened on this computer;
        // the reply as it came (the transfer row shows what went wrong).
        openLanded: function (path) {
            return page.call('openLocalFile', { file_local_path: path });
        },
        showInFolder: function (path) {
            return page.call('openLocalFile', { file_local_path: folderOf(path) });
        },
        localExists: function (path) {
            return after(page.call('localFileIsExist', { path: path }), 'localStatus', function (reply) {
                var data = innerData(reply);
                return Number(data.is_exist) ? t('exists') : t('missing');
            });
        }
    };
    page.ops = ops;
    page.taskRows = [];

    function folderOf(path) {
        var text = String(path);
        var slash = text.lastIndexOf('/');
        return slash <= 0 ? '/' : text.slice(0, slash);
    }

    // One question at a time over the page; the promise holds the answer, true for yes. A new
    // question answers the one still open with no.
    var answerAsked = null;
    function ask(question) {
        var dialog = document.getElementById('ask');
        if (!dialog) {
            return Promise.resolve(false);
        }
        if (answerAsked) {
            answerAsked(false);
        }
        document.getElementById('askText').textContent = question;
        dialog.hidden = false;
        document.getElementById('askYes').focus();
        return new Promise(function (resolve) {
            answerAsked = function (yes) {
                answerAsked = null;
                dialog.hidden = true;
                resolve(yes);
            };
        });
    }
    function answer(yes) {
        if (answerAsked) {
            answerAsked(yes);
        }
    }

    function markSelection() {
        var boxes = document.querySelectorAll('#rows input.pick');
        Array.prototype.forEach.call(boxes, function (box) {
            box.checked = !!selected[box.dataset.path];
        });
        markPickAll();
        markPickLimit();
    }

    // The box over the listing: ticked when every row shown is, half when some are.
    function markPickAll() {
        var all = document.getElementById('pickAll');
        if (!all) {
            return;
        }
        var ticked = selectedEntries().length;
        all.checked = ticked > 0 && ticked === page.entries.length;
        all.indeterminate = ticked > 0 && ticked < page.entries.length;
    }

    // A click on a row's box ticks or unticks it; with Shift held, every row from the one
    // clicked before to this one takes this one's new state.
    var lastPicked = null;
    function pickClicked(box, shift) {
        var path = box.dataset.path;
        var index = -1;
        var from = -1;
        page.entries.forEach(function (entry, i) {
            if (String(entry.path) === path) {
                index = i;
            }
            if (lastPicked !== null && String(entry.path) === lastPicked) {
                from = i;
            }
        });
        if (shift && index >= 0 && from >= 0) {
            var low = Math.min(from, index);
            var high = Math.max(from, index);
            for (var i = low; i <= high; i++) {
                var key = String(page.entries[i].path);
                if (box.checked) {
                    selected[key] = true;
                } else {
                    delete selected[key];
                }
            }
        } else if (box.checked) {
            selected[path] = true;
        } else {
            delete selected[path];
        }
        lastPicked = path;
        markSelection();
    }

    // Each row drawn gets its check box, ticked as the row is picked (a row drawn again, once
    // scrolled back into view, shows what was picked); a click on a file's name opens it.
    function decorateRow(row, entry) {
        var path = String(entry.path);
        var cell = el('td', { class: 'pick' });
        var box = el('input', { type: 'checkbox', class: 'pick' });
        box.dataset.path = path;
        box.checked = !!selected[path];
        box.addEventListener('click', function (event) { pickClicked(box, event.shiftKey); });
        cell.appendChild(box);
        row.insertBefore(cell, row.firstChild);
        if (!entry.is_dir) {
            var name = row.querySelector('td.name');
            name.classList.add('openable');
            name.addEventListener('click', function () {
                if (!opensHere(String(entry.name))) {
                    showNotice(t('opensNowhere', String(entry.name)));
                    return;
                }
                ops.play(path).catch(function () {});
            });
        }
    }
    page.rowMakers.push(decorateRow);

    // The name endings of the files the client opens when one is clicked: pictures, music and
    // videos in its own windows, documents on the desktop. It opens nothing of any other kind
    // (archives, names it does not know), and says nothing either, so the page says it. Read
    // by the last dot, case aside, as the client reads a name.
    var kOpenedEndings = (function () {
        var endings = {};
        [
            // pictures
            'heic jpg png gif jpeg bmp tiff ico tif tga j2k pcx svg jp2 dng raw arw webp',
            // music
            'wav mp3 mid m3u ram ra ac3 wma flac aac m4a ape dts m4r mmf mp2 ogg',
            // videos
            'mpeg asf avi mp4 3gp mkv flv mov rmvb ts wmv vob swf m2ts dat rm tp mpg',
            // documents
            'doc docx wps xls xlsx ppt pptx pdf txt rtf apk ipa psd torrent',
            'c m cp cpp c++ cc cxx mm h hpp h++ hxx java jav s r defs mig exp js jscript css html sh',
            'exe dll class jar qtz log bat bin ini pem'
        ].join(' ').split(' ').forEach(function (ending) { endings['.' + ending] = true; });
        return endings;
    })();
    function opensHere(name) {
        var dot = name.lastIndexOf('.');
        return dot >= 0 && kOpenedEndings[name.slice(dot).toLowerCase()] === true;
    }
    page.opensHere = opensHere;

    function destinationFolder() {
        var value = document.getElementById('destination').value.trim();
        return value.length > 0 ? value : page.currentPath;
    }

    // What needs a selection says so instead of sending an empty list.
    function withSelection(action) {
        return function () {
            if (selectedEntries().length === 0) {
                show('opsStatus', t('selectFirst'), true);
                return null;
            }
            return action();
        };
    }

    function group(parent, id, title) {
        var node = el('div', { class: 'group', id: id });
        node.appendChild(el('h3', {}, title));
        parent.appendChild(node);
        return node;
    }

    function build() {
        var files = document.getElementById('files');
        var bar = el('div', { id: 'ops' });
        button(bar, 'opDownload', t('download'), withSelection(ops.download)).className = 'primary';
        var limit = el('span', { id: 'pickLimit', hidden: 'hidden' });
        limit.appendChild(el('span', { class: 'words' }));
        button(limit, 'opDownloadFolder', t('downloadWholeFolder'), ops.downloadFolder);
        bar.appendChild(limit);
        button(bar, 'opUpload', t('uploadFile'), ops.upload);
        button(bar, 'opUploadFolder', t('uploadFolder'), ops.uploadFolder);
        var destination = el('select', { id: 'destination', title: t('copyTo') + ' / ' + t('moveTo') });
        bar.appendChild(destination);
        button(bar, 'opCopy', t('copyTo'), withSelection(function () { return ops.copyTo(destinationFolder()); }));
        button(bar, 'opMove', t('moveTo'), withSelection(function () { return ops.moveTo(destinationFolder()); }));
        button(bar, 'opDelete', t('remove'), withSelection(ops.remove));
        bar.appendChild(el('span', { id: 'opsStatus' }));
        files.insertBefore(bar, files.firstChild);
        var head = document.querySelector('#list thead tr');
        var pickHead = el('th', { class: 'pick' });
        var pickAll = el('input', { id: 'pickAll', type: 'checkbox', title: t('pickAll'), 'aria-label': t('pickAll') });
        pickAll.addEventListener('click', function () {
            // Every row shown, or none when every one already was.
            var every = pickAll.checked;
            selected = {};
            if (every) {
                page.entries.forEach(function (entry) { selected[String(entry.path)] = true; });
            }
            lastPicked = null;
            markSelection();
        });
        pickHead.appendChild(pickAll);
        head.insertBefore(pickHead, head.firstChild);

        var transfers = document.getElementById('transfers');
        var taskBar = el('div', { id: 'taskOps' });
        button(taskBar, 'taskRefresh', t('refresh'), function () { return ops.tasks(0); });
        button(taskBar, 'taskStart', t('startAll'), function () { return ops.startTasks(); });
        button(taskBar, 'taskStop', t('stopAll'), function () { return ops.stopTasks(); });
        button(taskBar, 'taskDelete', t('deleteAll'), ops.deleteAllTasks);
        button(taskBar, 'taskClear', t('clearDone'), ops.clearTasks);
        transfers.insertBefore(taskBar, document.getElementById('transferNote'));
        transfers.insertBefore(el('span', { id: 'taskStatus' }), document.getElementById('transferNote'));

        // Settings and account: a dialog over the page, one tab at a time.
        var more = el('div', { id: 'more', hidden: 'hidden', role: 'dialog', 'aria-modal': 'true' });
        var panel = el('div', { id: 'morePanel' });
        var top = el('div', { id: 'moreHead' });
        var body = el('div', { id: 'moreBody' });
        panel.appendChild(top);
        panel.appendChild(body);
        more.appendChild(panel);
        var tabs = [];
        function tab(id, label, sections) {
            var node = button(top, id, label, function () {
                tabs.forEach(function (other) {
                    other.node.classList.toggle('active', other.node === node);
                    other.sections.forEach(function (section) { section.hidden = other.node !== node; });
                });
            });
            node.classList.add('tab');
            tabs.push({ node: node, sections: sections });
        }

        var settings = group(body, 'settingsGroup', t('settings'));
        button(settings, 'setInfo', t('settingsInfo'), ops.settings);
        button(settings, 'setFolder', t('changeFolder'), ops.chooseDownloadFolder);
        var defaultLabel = el('label', { id: 'setDefaultLabel' });
        var defaultSwitch = el('input', { id: 'setDefault', type: 'checkbox', disabled: 'disabled' });
        defaultSwitch.addEventListener('change', function () { ops.setDefaultFolder(defaultSwitch.checked); });
        defaultLabel.appendChild(defaultSwitch);
        defaultLabel.appendChild(document.createTextNode(' ' + t('defaultFolder')));
        // The tick under the folder it speaks of.
        settings.appendChild(el('dl', { id: 'settingsInfo', class: 'facts' }));
        settings.appendChild(defaultLabel);
        settings.appendChild(el('span', { id: 'settingsStatus', class: 'note' }));

        var account = group(body, 'accountGroup', t('account'));
        button(account, 'accInfo', t('accountInfo'), ops.account);
        button(account, 'accSwitch', t('switchAccount'), ops.switchAccount);
        button(account, 'accAvatar', t('changeAvatar'), ops.changeAvatar);
        button(account, 'accRelogin', t('relogin'), ops.tokenExpired);
        button(account, 'accPort', t('transferPort'), ops.serverPort);
        // The account's boxes are listed in the client's main window: the user picks there.
        button(account, 'accDevice', t('switchDevice'), ops.boxList);
        account.appendChild(el('dl', { id: 'accountInfo', class: 'facts' }));
        account.appendChild(el('span', { id: 'accountStatus', class: 'note' }));

        var store = group(body, 'valueGroup', t('keyValue'));
        var key = field(store, 'kvKey', t('key'));
        var value = field(store, 'kvValue', t('value'));
        button(store, 'kvSave', t('save'), function () { return ops.saveValue(key.value, value.value); });
        button(store, 'kvRead', t('read'), function () { return ops.readValue(key.value); });
        store.appendChild(el('span', { id: 'valueStatus', class: 'note' }));

        var misc = group(body, 'pluginGroup', t('plugins'));
        button(misc, 'updateCheck', t('updateCheck'), ops.updateCheck);
        misc.appendChild(el('span', { id: 'updateStatus', class: 'note' }));
        var pluginSrc = field(misc, 'pluginSrc', t('pluginSrc'));
        button(misc, 'pluginOpen', t('openPlugin'), function () { return ops.openPlugin(1, pluginSrc.value); });
        var shareUrl = field(misc, 'shareUrl', t('shareUrl'));
        button(misc, 'shareOpen', t('openShare'), function () { return ops.share(shareUrl.value); });
        misc.appendChild(el('span', { id: 'pluginStatus', class: 'note' }));

        var local = group(body, 'localGroup', t('localFiles'));
        var localPath = field(local, 'localPath', t('localPath'));
        button(local, 'localOpen', t('openLocal'), function () { return ops.openLocal(localPath.value); });
        button(local, 'localExists', t('showLocal'), function () { return ops.localExists(localPath.value); });
        button(local, 'localDelete', t('deleteLocal'), function () { return ops.deleteLocal([localPath.value]); });
        local.appendChild(el('span', { id: 'localStatus', class: 'note' }));

        tab('tabSettings', t('settings'), [settings]);
        tab('tabAccount', t('account'), [account]);
        tab('tabMore', t('more'), [store, misc, local]);
        top.appendChild(el('span', { class: 'spacer' }));
        button(top, 'moreClose', t('close'), function () { page.showSettings(false); });
        document.body.appendChild(more);
        more.addEventListener('click', function (event) {
            if (event.target === more) {
                page.showSettings(false);
            }
        });

        // The question asked before a deletion.
        var asking = el('div', { id: 'ask', hidden: 'hidden', role: 'alertdialog', 'aria-modal': 'true',
            'aria-labelledby': 'askText' });
        var askPanel = el('div', { id: 'askPanel' });
        askPanel.appendChild(el('p', { id: 'askText' }));
        var answers = el('div', { id: 'askAnswers' });
        button(answers, 'askNo', t('cancel'), function () { answer(false); });
        button(answers, 'askYes', t('confirm'), function () { answer(true); }).className = 'primary';
        askPanel.appendChild(answers);
        asking.appendChild(askPanel);
        document.body.appendChild(asking);
        asking.addEventListener('click', function (event) {
            if (event.target === asking) {
                answer(false);
            }
        });
        document.addEventListener('keydown', function (event) {
            if (event.key === 'Escape') {
                answer(false);
                page.showSettings(false);
            }
        });
        page.showSettings = function (open, which) {
            more.hidden = !open;
            if (open) {
                var chosen = tabs[which === 'account' ? 1 : (which === 'more' ? 2 : 0)];
                chosen.node.click();
            }
        };
        document.getElementById('openSettings').addEventListener('click', function () {
            page.showSettings(true);
            ops.settings().catch(function () {});
        });

        // A listing shown (another folder, the folder read again, more of it): the box over it
        // says how much of it is picked, and the folders shown (and the root) are offered as
        // destinations. A folder the user picked stays picked while it is still offered: the
        // page reads the folder again while it follows the box's work.
        window.addEventListener('kvlistchange', function () {
            markPickAll();
            var picked = destination.value;
            destination.textContent = '';
            var folders = ['/'].concat(page.entries.filter(function (entry) { return entry.is_dir; })
                .map(function (entry) { return String(entry.path); }));
            folders.forEach(function (path) {
                destination.appendChild(el('option', { value: path }, path));
            });
            if (folders.indexOf(picked) >= 0) {
                destination.value = picked;
            }
        });
        page.showTasks();
        readFirstTasks();
    }

    // The transfer list is read as the page opens: the service pushes rows only as tasks
    // change, so tasks that were there before (finished ones, those of an earlier sign-in)
    // come only from a listing. Until one answers the list says it is loading; a failed read
    // is tried again a second later, as the client polls again after a failed poll. Tried
    // again, it is still the reading that began when the page opened: a row the service
    // pushed since stays even if the listing that works at last lacks it.
    var kFirstTasksRetryMs = 1000;
    var firstReadingBegunAt;
    function readFirstTasks() {
        if (page.tasksKnown) {
            return;
        }
        if (firstReadingBegunAt === undefined) {
            firstReadingBegunAt = page.tick();
        }
        var again = function () {
            if (!page.tasksKnown) {
                setTimeout(readFirstTasks, kFirstTasksRetryMs);
            }
        };
        ops.tasks(0, 0, firstReadingBegunAt).then(again, again);
    }

    // Words the client has for the user about what it could not do for the page (a document
    // nothing on this computer opens): shown for a while, the latest kept in kvPage.notices.
    page.notices = page.latestLog(100);
    var toastTimer = null;
    function showNotice(words) {
        var toast = document.getElementById('toast');
        if (!words || !toast) {
            return;
        }
        page.notices.push(words);
        toast.textContent = words;
        toast.hidden = false;
        clearTimeout(toastTimer);
        toastTimer = setTimeout(function () { toast.hidden = true; }, 8000);
    }
    window.addEventListener('kvclientnotice', function (event) {
        showNotice(typeof event.detail === 'string' ? event.detail : '');
    });

    page.entryOf = entryOf;
    page.joinPath = joinPath;
    document.addEventListener('DOMContentLoaded', build);
})();
