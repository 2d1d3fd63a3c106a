// The box's web application as the client opens it: a small file browser of the signed-in
// user's space and the transfer lists the client's socket feeds. Everything it asks of the
// box goes through the gateway of its own origin; everything it asks of the computer goes
// through the bridge objects the client injects ("Native").
(function () {
    'use strict';

    // The page speaks the client's language: the client hands its own to the web engine,
    // which the page reads as the browser's first language. Chinese for zh, English otherwise.
    var texts = {
        zh: {
            title: '我的空间', root: '根目录', loading: '正在加载…', emptyFolder: '空文件夹', loadFailed: '加载失败：',
            colName: '名称', colSize: '大小', colTime: '修改时间', transfers: '传输列表', noTasks: '暂无任务',
            settingsAndAccount: '设置与账号', download: '下载', upload: '上传', copy: '复制', move: '移动', task: '任务',
            waiting: '等待中', running: '传输中', paused: '已暂停', done: '已完成', failed: '失败',
            unreachable: '无法连接到设备', diskFull: '磁盘空间不足', notWritable: '文件夹不可写入：',
            sourceGone: '设备上的文件已更改或不存在', noAccess: '无权打开该文件，请重新选择', boxRefused: '设备拒绝了请求', writeFailed: '无法写入文件',
            refusedTarget: '目标位置不可用', readFailed: '无法读取本地文件', noSuchFile: '文件不存在',
            badTask: '传输服务无法识别该任务', noSuchSpace: '设备上的存储空间不存在', noDetails: '无法读取文件信息',
            sizeChanged: '文件在传输过程中发生了变化', tooManyItems: '文件夹中的项目过多', nothingToBackUp: '没有可备份的项目',
            cancelled: '已取消', serviceBusy: '传输服务繁忙，未能开始该任务；点击“重试”可重新开始',
            stalled: '传输长时间几乎没有进展，已让位给下一个任务；点击“重试”可重新开始',
            boxFileChanged: '下载期间设备上的文件发生了变化；点击“重试”可重新开始',
            localFileChanged: '上传期间本机上的文件发生了变化；点击“重试”可重新开始',
            boxUnproved: '设备未能证明文件完整；点击“重试”可再试一次',
            boxFull: '设备存储空间已满；请清理设备上的空间后点击“重试”',
            fileInTheWay: '下载需要创建文件夹的位置已有同名文件',
            folderInTheWay: '设备上上传文件的位置已有同名文件夹',
            boxFileInTheWay: '设备上上传需要创建文件夹的位置已有同名文件',
            linkInTheWay: '设备上上传需要放置文件或创建文件夹的位置（或通往该位置的路径上）是链接，设备不会通过链接写入',
            unknownError: '未知错误（{0}）', retry: '重试', pause: '暂停', resume: '继续', remove: '删除', notSignedIn: '请先登录设备'
        },
        en: {
            title: 'My space', root: 'Home', loading: 'Loading…', emptyFolder: 'This folder is empty',
            loadFailed: 'Could not load: ', colName: 'Name', colSize: 'Size', colTime: 'Modified',
            transfers: 'Transfers', noTasks: 'No tasks', settingsAndAccount: 'Settings & account',
            download: 'Download', upload: 'Upload', copy: 'Copy', move: 'Move', task: 'Task',
            waiting: 'waiting', running: 'running', paused: 'paused', done: 'done', failed: 'failed',
            unreachable: 'box unreachable', diskFull: 'disk full', notWritable: 'folder not writable: ',
            sourceGone: 'file changed or gone on the box', noAccess: 'not allowed to open this file; choose it again', boxRefused: 'the box refused the request',
            writeFailed: 'could not write the file', refusedTarget: 'the target cannot be used',
            readFailed: 'could not read the local file', noSuchFile: 'no such file', cancelled: 'cancelled',
            badTask: 'the transfer service could not read the task', noSuchSpace: 'the space on the box was not found',
            noDetails: "the file's details could not be read", sizeChanged: 'the file changed while it was sent',
            tooManyItems: 'the folder holds too many items', nothingToBackUp: 'nothing to back up',
            serviceBusy: 'the transfer service was too busy to start it; Retry takes it up again',
            stalled: 'the transfer made almost no progress and gave its place to the next; Retry takes it up again',
            boxFileChanged: 'the file changed on the box while it was downloaded; Retry takes it up again',
            localFileChanged: 'the file changed on this computer while it was uploaded; Retry takes it up again',
            boxUnproved: 'the box did not prove the file; Retry tries it again',
            boxFull: 'the box is full; free some space on it, then Retry',
            fileInTheWay: 'a file of that name stands where the download must make a folder',
            folderInTheWay: 'a folder of that name stands on the box where the upload must put the file',
            boxFileInTheWay: 'a file of that name stands on the box where the upload must make a folder',
            linkInTheWay: 'a link stands on the box where the upload must put a file or make a folder, or on the way there; the box writes through no link',
            unknownError: 'error {0}', retry: 'Retry', pause: 'Pause', resume: 'Resume', remove: 'Delete',
            notSignedIn: 'Please sign in to the box first'
        }
    };
    // What a finished download's row says and offers: where the file went, the file itself.
    texts.zh.savedIn = '保存在：';
    texts.zh.openFile = '打开';
    texts.zh.showInFolder = '在文件夹中显示';
    texts.en.savedIn = 'Saved in ';
    // Files of a folder's transfer whose names are not text (not UTF-8): named in the row, as
    // far as they can be shown, with the cause.
    texts.zh.namesNotTextOne = '文件名不是文本（不是 UTF-8），无法读取或命名该文件：{0}';
    texts.zh.namesNotText = '{1} 个文件的名称不是文本（不是 UTF-8），无法读取或命名这些文件：{0}';
    texts.zh.andMore = ' 等，另有 {0} 个';
    texts.en.namesNotTextOne = "a file's name is not text (not UTF-8), so it could not be read or named: {0}";
    texts.en.namesNotText = "{1} files' names are not text (not UTF-8), so they could not be read or named: {0}";
    texts.en.andMore = ' and {0} more';
    // Links inside an uploaded folder that were left where they are, never followed: named in
    // the row, as far as they can be shown, each with why.
    texts.zh.leftLinkOne = '文件夹中的一个链接未被跟随，留在原处：{0}';
    texts.zh.leftLinks = '文件夹中的 {1} 个链接未被跟随，留在原处：{0}';
    texts.zh.leftLinkWhy = '{0}（{1}）';
    texts.zh.leftNowhere = '指向不存在的位置';
    texts.zh.leftLoop = '绕成循环';
    texts.zh.leftOutside = '指向文件夹之外';
    texts.zh.leftInside = '指向文件夹中的项目，该项目已按自己的名称上传';
    texts.zh.alsoSep = '；';
    texts.en.leftLinkOne = 'a link inside the folder was left where it is, not followed: {0}';
    texts.en.leftLinks = '{1} links inside the folder were left where they are, not followed: {0}';
    texts.en.leftLinkWhy = '{0} ({1})';
    texts.en.leftNowhere = 'it leads nowhere';
    texts.en.leftLoop = 'it leads round a loop';
    texts.en.leftOutside = 'it leads out of the folder';
    texts.en.leftInside = 'it leads to an item of the folder, which went under its own name';
    texts.en.alsoSep = '; ';
    texts.en.openFile = 'Open';
    texts.en.showInFolder = 'Show in folder';
    // How much of a folder is shown: its count as the box gives it, and a control for the
    // rows beyond the first page.
    texts.zh.itemCount = '共 {0} 项';
    texts.zh.itemsShown = '已显示 {0} 项，共 {1} 项';
    texts.zh.itemCountOne = '共 1 项';
    texts.zh.itemsShownOne = '已显示 {0} 项，共 1 项';
    texts.zh.loadMore = '加载更多';
    texts.en.itemCount = '{0} items';
    texts.en.itemCountOne = '1 item';
    texts.en.itemsShown = 'Showing {0} of {1} items';
    texts.en.itemsShownOne = 'Showing {0} of 1 item';
    texts.en.loadMore = 'More';
    // The transfer panel's count of its tasks by state, and what it says once when tasks came
    // back paused because the client quit while they were unfinished.
    // Each count stays whole on its line (a no-break space between the figure and its words):
    // a narrow panel breaks the line between counts, never inside one.
    texts.zh.summaryRunning = '{0}\u00a0个传输中';
    texts.zh.summaryWaiting = '{0}\u00a0个等待中';
    texts.zh.summaryPaused = '{0}\u00a0个已暂停';
    texts.zh.summaryDone = '{0}\u00a0个已完成';
    texts.zh.summaryFailed = '{0}\u00a0个失败';
    texts.zh.pausedAtQuit = '客户端退出时已暂停：点击“全部开始”继续';
    texts.en.summaryRunning = '{0}\u00a0running';
    texts.en.summaryWaiting = '{0}\u00a0waiting';
    texts.en.summaryPaused = '{0}\u00a0paused';
    texts.en.summaryDone = '{0}\u00a0done';
    texts.en.summaryFailed = '{0}\u00a0failed';
    // Between two counts; the dot stays with the count before it.
    texts.zh.summaryJoin = '\u00a0· ';
    texts.en.summaryJoin = '\u00a0· ';
    texts.en.pausedAtQuit = 'Paused when the client quit: Start all to go on';
    // A size of nothing, as the client says it.
    texts.zh.noBytes = '0 字节';
    texts.en.noBytes = '0 KB';
    // Between a failed row's word and its cause: the colon of each language's own script.
    texts.zh.failedSep = '：';
    texts.en.failedSep = ': ';
    // A running row whose bar went back to its start: why the transfer began again.
    texts.zh.beganAgainLocal = '本机上的文件在读取时发生了变化，正从头重新上传';
    texts.en.beganAgainLocal = 'the file changed on this computer as it was read, and goes again from its start';
    texts.zh.beganAgainBox = '设备上的文件发生了变化，正从头重新下载';
    texts.en.beganAgainBox = 'the file changed on the box, and comes again from its start';
    texts.zh.waitingBox = '正在等待设备应答';
    texts.en.waitingBox = 'waiting for the box to answer';
    // What the box keeps of the user's is bounded, and past a bound the next one is refused,
    // never an older one dropped: the box's codes for that, and for wrong passwords, in words.
    texts.zh.binFull = '回收站已满，未删除任何内容，本页面无法清空回收站。您可以将这些项目移到一个单独的文件夹中。';
    texts.zh.binRoom = '回收站只能再放入 {0} 项，少于要删除的 {1} 项，未删除任何内容，本页面无法清空回收站。请最多选择其中 {0} 项删除，其余的可移到一个单独的文件夹中。';
    texts.zh.shareLinksFull = '设备最多保存 1,000 个分享链接（共 10,000 个文件）：请取消一个链接后再创建。';
    texts.zh.tagsFull = '设备最多保存 1,000 个标签（标记在 5,000 个文件上）：请删除一个标签或移除文件上的标签后再添加。';
    texts.zh.favouritesFull = '设备最多保存 5,000 个收藏：请取消一个收藏后再添加。';
    texts.zh.accountsFull = '设备最多保存 100 个账号。';
    texts.zh.passwordsSlowed = '该账号的密码错误次数过多：请 {0} 秒后再试。';
    texts.zh.passwordsBusy = '设备正在核对其他密码：请稍后再试。';
    texts.en.binFull = 'The recycle bin is full, so nothing was deleted, and this page cannot empty it. You can move the items into a folder of their own instead.';
    texts.en.binRoom = 'The recycle bin has room for {0} more items, not {1}, so nothing was deleted, and this page cannot empty it. Pick at most {0} of them to delete, and move the rest into a folder of their own.';
    texts.en.shareLinksFull = 'The box keeps at most 1,000 share links naming 10,000 files: cancel a link to make another.';
    texts.en.tagsFull = 'The box keeps at most 1,000 tags on 5,000 files: delete a tag, or take tags off a file, to add another.';
    texts.en.favouritesFull = 'The box keeps at most 5,000 favourites: remove one to add another.';
    texts.en.accountsFull = 'The box keeps at most 100 accounts.';
    texts.en.passwordsSlowed = 'Too many wrong passwords for this account: try again in {0} s.';
    texts.en.passwordsBusy = 'The box is checking other passwords: try again in a moment.';
    // A change the box could not save (the disk holding its state full, or taking no writing)
    // is refused, never answered done and lost at the quit.
    texts.zh.notKept = '设备现在无法保存此更改（保存其状态的磁盘已满或无法写入）：未做任何更改。请腾出空间后再试。';
    texts.en.notKept = 'The box cannot save this change now (the disk holding its state is full, or takes no writing): nothing was changed. Make room there, then try again.';
    var boundWords = { 10410: 'binFull', 10411: 'shareLinksFull', 10412: 'tagsFull', 10413: 'favouritesFull',
        10414: 'accountsFull', 10415: 'passwordsSlowed', 10416: 'passwordsBusy', 41065: 'notKept' };
    var language = (function () {
        var first = (navigator.languages && navigator.languages.length > 0) ? navigator.languages[0] : navigator.language;
        return String(first || '').toLowerCase().indexOf('zh') === 0 ? 'zh' : 'en';
    })();
    // The words of a table of texts in the page's language (English where it has none):
    // t(key, …) fills {0}, {1}… with the further arguments; tCount(key, count, …) takes the
    // key's "One" form for exactly one (English says "1 item"; Chinese words it as any count).
    function wordsOf(tables) {
        var t = function (key) {
            var table = tables[language] || tables.en;
            var text = table[key] !== undefined ? table[key] : (tables.en[key] !== undefined ? tables.en[key] : key);
            for (var i = 1; i < arguments.length; i++) {
                text = text.split('{' + (i - 1) + '}').join(String(arguments[i]));
            }
            return text;
        };
        var tCount = function (key, count) {
            var args = Array.prototype.slice.call(arguments, 2);
            var table = tables[language] || tables.en;
            args.unshift(Number(count) === 1 && table[key + 'One'] !== undefined ? key + 'One' : key);
            return t.apply(null, args);
        };
        return { t: t, tCount: tCount };
    }
    var words = wordsOf(texts);
    var t = words.t;
    var tCount = words.tCount;

    var params = (function () {
        var query = new URLSearchParams(window.location.search);
        var read = function (name) {
            var value = query.get(name);
            return value === null ? '' : value;
        };
        return {
            kid: read('kid'),
            port: read('port'),
            ak: read('ak'),
            deviceId: read('deviceId'),
            userId: read('userId'),
            userName: read('userName'),
            deviceType: read('deviceType'),
            isDeskApp: read('isDeskApp')
        };
    })();

    // A log of what the page heard that keeps its latest `keep` entries (up to twice as many
    // between trims): a page left open hears a row at every step of every transfer, and a log
    // of them all grows without end. `total` counts every entry pushed, and since(total) gives
    // those pushed after that count was read, as many of them as are still kept.
    function latestLog(keep) {
        var log = [];
        log.keep = keep;
        log.total = 0;
        log.push = function () {
            for (var i = 0; i < arguments.length; i++) {
                Array.prototype.push.call(log, arguments[i]);
            }
            log.total += arguments.length;
            if (log.length >= 2 * keep) {
                log.splice(0, log.length - keep);
            }
            return log.length;
        };
        log.since = function (total) {
            return log.slice(Math.max(0, log.length - Math.max(0, log.total - total)));
        };
        return log;
    }

    // What a test (or a curious developer) can see of the page: the latest bridge replies and
    // socket events in order, the socket's texts exactly as they came, and the folder shown.
    var page = {
        params: params,
        language: language,
        texts: texts,
        t: t,
        tCount: tCount,
        wordsOf: wordsOf,
        log: latestLog(5000),
        socketEvents: latestLog(5000),
        latestLog: latestLog,
        tasks: Object.create(null),
        listChanges: 0,
        currentPath: '',
        entries: [],
        // The folder's row count as the box reports it, and how many of its rows were read.
        total: 0,
        fetched: 0,
        ready: false,
        loading: false,
        // Whether the service's task list has been read since the page opened.
        tasksKnown: false,
        lastError: '',
        // Calls a two-argument operation of "Native" with the arguments as JSON text; the
        // promise holds the reply as the callback got it: [code, message, data].
        call: function (operation, args) {
            return new Promise(function (resolve, reject) {
                var native = window.Native;
                if (!native || typeof native[operation] !== 'function') {
                    reject(new Error('no operation ' + operation));
                    return;
                }
                native[operation](JSON.stringify(args || {}), function () {
                    var reply = Array.prototype.slice.call(arguments);
                    page.log.push({ kind: 'reply', operation: operation, reply: reply });
                    resolve(reply);
                });
            });
        },
        // A one-argument operation, which never answers.
        post: function (operation, text) {
            var native = window.Native;
            if (native && typeof native[operation] === 'function') {
                native[operation](String(text));
                return true;
            }
            return false;
        },
        open: function (path) {
            return listFolder(path);
        },
        // The folder shown read again without saying so.
        reread: function () {
            return listFolder(page.currentPath, true);
        },
        // The next page of the folder shown, after the rows already there.
        more: function () {
            return listMore();
        }
    };
    window.kvPage = page;

    function gatewayAddress(operation) {
        return '/gateway/api' + operation + '?accessToken=' + encodeURIComponent(params.ak)
            + '&deviceId=' + encodeURIComponent(params.deviceId);
    }

    function boxCall(operation, body) {
        var payload = { kid: params.kid };
        Object.keys(body).forEach(function (key) { payload[key] = body[key]; });
        return fetch(gatewayAddress(operation), {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(payload),
            credentials: 'same-origin',
            cache: 'no-store'
        }).then(function (response) {
            return response.json();
        }).then(function (answer) {
            if (!answer || typeof answer !== 'object') {
                throw new Error('unreadable answer');
            }
            var code = answer.error_code !== undefined ? answer.error_code : answer.code;
            if (code !== 0) {
                throw new Error(boundWords[code] ? boundText(code, answer.data)
                    : String(answer.msg || ('error ' + code)));
            }
            return answer.data;
        });
    }
    // The words of a box's refusal at one of its bounds, with the wait its answer names.
    function boundText(code, data) {
        var wait = data && typeof data === 'object' ? Number(data.retry_after) : NaN;
        return t(boundWords[code], isNaN(wait) ? '' : Math.max(1, Math.ceil(wait)));
    }
    page.boxCall = boxCall;
    page.boundText = boundText;

    function element(tag, className, text) {
        var node = document.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (text !== undefined) {
            node.textContent = text;
        }
        return node;
    }

    // A size as the client writes it (its picture viewer's "View original …" among others), so
    // that a file reads the same here and there: base 1024, three figures, the second decimal
    // cut rather than rounded ("1.06KB", "10.5KB", "123KB"), bytes below 1 KB as they are
    // ("1023bytes"), none in the page's words.
    function formatSize(size) {
        var bytes = Math.floor(Math.max(0, Number(size) || 0));
        if (bytes === 0) {
            return t('noBytes');
        }
        if (bytes < 1024) {
            return String(bytes) + 'bytes';
        }
        var units = ['KB', 'MB', 'GB', 'TB'];
        var value = bytes / 1024;
        var unit = 0;
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024;
            unit += 1;
        }
        var text = value.toFixed(2);
        var point = text.indexOf('.');
        if (point === 3) {
            text = text.slice(0, 3);
        } else if (point === 2) {
            text = text.slice(0, 4);
        }
        return text + units[unit];
    }

    // The local time of the computer, to the minute.
    function formatTime(seconds) {
        var time = Number(seconds);
        if (!time) {
            return '';
        }
        var date = new Date(time * 1000);
        var two = function (n) { return (n < 10 ? '0' : '') + n; };
        return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate()) + ' '
            + two(date.getHours()) + ':' + two(date.getMinutes());
    }
    page.formatSize = formatSize;

    function showCrumbs(path) {
        var crumbs = document.getElementById('crumbs');
        crumbs.textContent = '';
        var parts = path.split('/').filter(function (part) { return part.length > 0; });
        var link = element('a', '', t('root'));
        link.href = '#' + encodeURIComponent('/');
        link.dataset.path = '/';
        crumbs.appendChild(link);
        var walked = '';
        parts.forEach(function (part) {
            walked += '/' + part;
            var step = element('a', '', part);
            step.href = '#' + encodeURIComponent(walked);
            step.dataset.path = walked;
            crumbs.appendChild(step);
        });
    }

    // The folder's rows are drawn only where the list is in view, with some to spare above and
    // below: a folder may hold ten thousand rows, and a document that held them all would be
    // styled and laid out again, whole, at every change the page makes anywhere (a pushed
    // transfer row many times a second). The space of the rows not drawn is held by one gap
    // above and one below, so the list scrolls as if they were all there. Every row has the
    // same height (one line, clipped), which the page measures on the first row it draws.
    var kRowsSpare = 20;
    // The height of a row and where the first one begins in the scrolled list (under the
    // heading), as last measured: until the list is laid out, what a row is expected to be.
    // Measured again once the list's box changed size (the window, the zoom).
    var drawn = { first: 0, end: 0, rowHeight: 28, rowsTop: 0, measured: false };
    // What makes a drawn row more than its cells (the check box, the click that opens a file):
    // functions of the row and its entry, called once for each row made.
    page.rowMakers = [];

    function listBox() {
        return document.getElementById('listBox');
    }

    function sameEntry(a, b) {
        return a.name === b.name && a.path === b.path && a.size === b.size && a.mtime === b.mtime
            && !a.is_dir === !b.is_dir;
    }

    function makeRow(entry) {
        var row = element('tr', entry.is_dir ? 'dir' : 'file');
        row.dataset.path = String(entry.path);
        var name = element('td', 'name', String(entry.name));
        row.appendChild(name);
        row.appendChild(element('td', 'size', entry.is_dir ? '' : formatSize(entry.size)));
        row.appendChild(element('td', 'time', formatTime(entry.mtime)));
        if (entry.is_dir) {
            name.addEventListener('click', function () {
                window.location.hash = encodeURIComponent(String(entry.path));
            });
        }
        page.rowMakers.forEach(function (make) { make(row, entry); });
        row.kvEntry = entry;
        return row;
    }

    // The rows from `first` up to `end` drawn, in order, the gaps holding the place of the
    // others. A row already drawn for the same entry stays where it is: the rows leaving go
    // first, so that none staying is moved (a check box moved loses the focus, and one under
    // the pointer its click).
    function drawRange(first, end) {
        var rows = document.getElementById('rows');
        var entries = page.entries;
        var wanted = Object.create(null);
        for (var i = first; i < end; i++) {
            wanted[String(entries[i].path)] = entries[i];
        }
        var kept = Object.create(null);
        Array.prototype.slice.call(rows.children).forEach(function (row) {
            var key = row.dataset.path;
            var entry = wanted[key];
            if (entry && !kept[key] && sameEntry(row.kvEntry, entry)) {
                kept[key] = row;
            } else {
                row.remove();
            }
        });
        var next = rows.firstChild;
        var placed = Object.create(null);
        for (var j = first; j < end; j++) {
            var entry = entries[j];
            var key = String(entry.path);
            var row = kept[key];
            if (!row || placed[key]) {
                row = makeRow(entry);
            }
            placed[key] = row;
            if (row === next) {
                next = next.nextSibling;
            } else {
                rows.insertBefore(row, next);
            }
        }
        drawn.first = first;
        drawn.end = end;
        setGap('rowsAbove', first * drawn.rowHeight);
        setGap('rowsBelow', (entries.length - end) * drawn.rowHeight);
    }

    function setGap(id, px) {
        var gap = document.getElementById(id);
        var text = px > 0 ? String(px) + 'px' : '0px';
        if (gap && gap.style.height !== text) {
            gap.style.height = text;
            gap.hidden = px <= 0;
        }
    }

    // The rows in view, and those to spare, from where the list is scrolled. Nothing is drawn
    // again while the rows in view are drawn already, with enough to spare around them.
    function drawRowsInView(always) {
        var box = listBox();
        var count = page.entries.length;
        if (!box) {
            return;
        }
        var height = drawn.rowHeight;
        var top = box.scrollTop - drawn.rowsTop;
        var seenFirst = Math.max(0, Math.min(count, Math.floor(top / height)));
        var seenEnd = Math.max(seenFirst, Math.min(count, Math.ceil((top + box.clientHeight) / height)));
        // Half the rows to spare stay drawn on either side of those in view, so that the next
        // row (the next check box the Tab key goes to) is always there.
        var keep = kRowsSpare / 2;
        var enoughAbove = drawn.first === 0 || seenFirst - drawn.first >= keep;
        var enoughBelow = drawn.end === count || drawn.end - seenEnd >= keep;
        if (!always && enoughAbove && enoughBelow && drawn.end <= count && drawn.measured) {
            return;
        }
        drawRange(Math.max(0, seenFirst - kRowsSpare), Math.min(count, seenEnd + kRowsSpare));
        var rowsTop = drawn.rowsTop;
        if (!drawn.measured && drawn.end > drawn.first && measureRows()
            && (drawn.rowHeight !== height || drawn.rowsTop !== rowsTop)) {
            // Measured otherwise than drawn: the gaps take the new measure, and the row at the
            // top of the view stays there.
            drawRange(drawn.first, drawn.end);
            box.scrollTop = drawn.rowsTop + Math.max(0, top) / height * drawn.rowHeight;
            drawRowsInView(true);
        }
    }

    // The height of a row and where the first one begins in the scrolled list, read from the
    // rows drawn; whether the list is laid out to read them.
    function measureRows() {
        var box = listBox();
        var rows = document.getElementById('rows');
        var first = rows.firstChild.getBoundingClientRect();
        var last = rows.lastChild.getBoundingClientRect();
        var measured = (last.bottom - first.top) / (drawn.end - drawn.first);
        if (!(measured > 0)) {
            return false;
        }
        var above = drawn.first * drawn.rowHeight;
        drawn.rowsTop = Math.max(0, first.top - box.getBoundingClientRect().top + box.scrollTop - above);
        drawn.rowHeight = measured;
        drawn.measured = true;
        return true;
    }
    page.drawnRows = function () { return { first: drawn.first, end: drawn.end, rowHeight: drawn.rowHeight }; };

    // The folder's rows shown anew (another folder, the same one read again, more of it): the
    // list keeps its place in the same folder and starts at the top of another.
    function showEntries(moved) {
        var box = listBox();
        if (moved && box) {
            box.scrollTop = 0;
        }
        document.getElementById('list').hidden = false;
        drawRowsInView(true);
        window.dispatchEvent(new CustomEvent('kvlistchange'));
    }

    // Scrolled or resized, the list draws what came into view.
    function followView() {
        var box = listBox();
        if (!box) {
            return;
        }
        box.addEventListener('scroll', function () { drawRowsInView(false); }, { passive: true });
        // The Tab key can walk the rows faster than a busy page hears of the list's scrolling:
        // the row that takes the keyboard has the rows to spare below and above it drawn at
        // once, so the next Tab finds the next row's check box rather than leaving the list.
        box.addEventListener('focusin', function (event) {
            var rows = document.getElementById('rows');
            var row = event.target && event.target.closest ? event.target.closest('#rows tr') : null;
            var at = row ? Array.prototype.indexOf.call(rows.children, row) : -1;
            if (at < 0) {
                return;
            }
            var index = drawn.first + at;
            var keep = kRowsSpare / 2;
            if (index - drawn.first >= keep && drawn.end - index > keep) {
                return;
            }
            drawRange(Math.max(0, Math.min(drawn.first, index - kRowsSpare)),
                      Math.min(page.entries.length, Math.max(drawn.end, index + kRowsSpare + 1)));
        });
        if (typeof ResizeObserver === 'function') {
            new ResizeObserver(function () {
                drawn.measured = false;
                drawRowsInView(true);
            }).observe(box);
        }
    }

    function showStatus(text, isError) {
        var status = document.getElementById('status');
        status.textContent = text;
        status.className = isError ? 'error' : '';
        status.hidden = text.length === 0;
    }

    // The count of the folder's rows, and the control for those not read yet.
    function showCount() {
        var count = document.getElementById('itemCount');
        var more = document.getElementById('loadMore');
        var shown = page.entries.length;
        var remaining = page.fetched < page.total;
        count.textContent = remaining ? tCount('itemsShown', page.total, shown, page.total)
            : tCount('itemCount', page.total, page.total);
        count.hidden = page.total === 0;
        more.hidden = !remaining;
        more.disabled = page.loading;
    }

    // The rows the box lists that name something inside the folder: the box lists "." rows of
    // its own.
    function rowsOf(data) {
        var list = data && Array.isArray(data.file_list) ? data.file_list : [];
        return list.filter(function (entry) {
            return entry && typeof entry.name === 'string' && entry.name !== '.' && entry.name !== '..';
        });
    }

    // The box's count of the folder's rows, never less than what it has already listed.
    function totalOf(data, listed) {
        var total = Number(data && data.total_count);
        return isFinite(total) && total >= listed ? Math.floor(total) : listed;
    }

    // The box answers a folder a page at a time. Only the newest request for the listing is
    // shown: an answer overtaken by a later one (another folder, a refresh) is dropped.
    var kPageSize = 1000;
    var listing = 0;

    function listFailed(path, error) {
        page.loading = false;
        page.lastError = String(error && error.message ? error.message : error);
        page.log.push({ kind: 'error', path: path, message: page.lastError });
        showStatus(t('loadFailed') + page.lastError, true);
        showCount();
        throw error;
    }

    // A quiet read of the folder shown keeps its rows and the words above them as they are
    // until the answer: the page reads again while it follows the box's work, and the rows
    // do not jump under the user at each read.
    function listFolder(path, quiet) {
        var ticket = ++listing;
        // The folder shown read again keeps as many rows as the user had paged in.
        var again = path === page.currentPath;
        var length = again ? Math.max(kPageSize, page.fetched) : kPageSize;
        page.loading = true;
        if (!(quiet && again)) {
            showStatus(t('loading'), false);
        }
        return boxCall('/v1/basic/file/get_list', { path: path, offset: 0, len: length, sort_type: 0 })
            .then(function (data) {
                if (ticket !== listing) {
                    return page.entries;
                }
                var listed = data && Array.isArray(data.file_list) ? data.file_list.length : 0;
                var entries = rowsOf(data);
                var moved = path !== page.currentPath;
                page.loading = false;
                page.currentPath = path;
                page.entries = entries;
                page.fetched = listed;
                page.total = totalOf(data, listed);
                page.lastError = '';
                showCrumbs(path);
                showEntries(moved);
                showStatus(entries.length === 0 ? t('emptyFolder') : '', false);
                showCount();
                page.log.push({ kind: 'list', path: path, count: entries.length, total: page.total });
                if (moved) {
                    // What was said and picked in the folder left behind belongs to it.
                    window.dispatchEvent(new CustomEvent('kvfolderchange', { detail: path }));
                }
                if (window.Native && typeof window.Native.notify === 'function') {
                    page.call('notify', { dir: path });
                }
                return entries;
            }, function (error) {
                if (ticket !== listing) {
                    return page.entries;
                }
                return listFailed(path, error);
            });
    }

    // The box's count of a folder's rows, as its listing gives it (the same count the page
    // shows once the folder is opened).
    page.countOf = function (path) {
        return boxCall('/v1/basic/file/get_list', { path: path, offset: 0, len: 1, sort_type: 0 }).then(function (data) {
            if (!data || typeof data.total_count !== 'number') {
                throw new Error('no count');
            }
            return totalOf(data, Array.isArray(data.file_list) ? data.file_list.length : 0);
        });
    };

    // The folder's next page, after the rows read so far. A row already shown (the folder
    // changed between two pages and its rows moved) is not shown twice; the paging ends at
    // the box's count, or when the box has nothing more.
    function listMore() {
        var path = page.currentPath;
        if (page.loading || !path || page.fetched >= page.total) {
            return Promise.resolve(page.entries);
        }
        var ticket = ++listing;
        page.loading = true;
        showCount();
        return boxCall('/v1/basic/file/get_list', { path: path, offset: page.fetched, len: kPageSize, sort_type: 0 })
            .then(function (data) {
                if (ticket !== listing) {
                    return page.entries;
                }
                var listed = data && Array.isArray(data.file_list) ? data.file_list.length : 0;
                var known = {};
                page.entries.forEach(function (entry) { known[String(entry.path)] = true; });
                var fresh = rowsOf(data).filter(function (entry) {
                    var key = String(entry.path);
                    if (known[key]) {
                        return false;
                    }
                    known[key] = true;
                    return true;
                });
                page.loading = false;
                page.fetched += listed;
                page.total = listed === 0 ? page.fetched : totalOf(data, page.fetched);
                page.entries = page.entries.concat(fresh);
                showEntries(false);
                showCount();
                page.log.push({ kind: 'more', path: path, count: fresh.length, total: page.total });
                return page.entries;
            }, function (error) {
                if (ticket !== listing) {
                    return page.entries;
                }
                return listFailed(path, error);
            });
    }

    // The files of a row whose names are not text (its items failed 10314), shown as far as
    // they can be: a byte that is no text stands as "?". Empty when there are none.
    function namesNotText(row) {
        var names = [];
        (Array.isArray(row.err_list) ? row.err_list : []).forEach(function (item) {
            if (item && Number(item.errCode) === 10314 && item.path) {
                names.push(String(item.path).split('/').pop().replace(/\uFFFD/g, '?'));
            }
        });
        if (names.length === 0) {
            return '';
        }
        var shown = names.slice(0, 3).join(', ') + (names.length > 3 ? t('andMore', names.length - 3) : '');
        return t(names.length === 1 ? 'namesNotTextOne' : 'namesNotText', shown, names.length);
    }

    // The links inside an uploaded folder that its row says were left where they are, each
    // with why, shown under the folder uploaded (the first three; the rest, and those a row
    // brought back from the journal counts without naming, counted); empty when there are none.
    var leftWhy = { nowhere: 'leftNowhere', loop: 'leftLoop', outside: 'leftOutside', inside: 'leftInside' };
    function leftLinksText(row) {
        var links = (Array.isArray(row.left_links) ? row.left_links : []).filter(function (link) {
            return link && link.path;
        });
        if (links.length === 0) {
            return '';
        }
        var src = String(row.src || '').replace(/\/+$/, '');
        var named = links.slice(0, 3).map(function (link) {
            var path = String(link.path);
            var shown = src && path.indexOf(src + '/') === 0 ? path.slice(src.length + 1) : path.split('/').pop();
            var why = leftWhy[link.why];
            shown = shown.replace(/\uFFFD/g, '?');
            return why ? t('leftLinkWhy', shown, t(why)) : shown;
        });
        // A row brought back after a restart names the first few, and counts the rest.
        var count = links.length + Math.max(0, Number(row.left_links_more) || 0);
        var shown = named.join(', ') + (count > named.length ? t('andMore', count - named.length) : '');
        return t(count === 1 ? 'leftLinkOne' : 'leftLinks', shown, count);
    }

    // The words of a failed task's cause, from the code its row carries.
    function failureText(row) {
        var code = Number(row.err_no !== undefined ? row.err_no : row.errorCode) || 0;
        switch (code) {
        case 10320: return t('unreachable');
        case 10322: return t('diskFull');
        case 10323: return t('notWritable') + String(row.des || '');
        case 10324: return t('sourceGone');
        case 10325: return t('noAccess');
        case 10321: return t('boxRefused');
        case 10312: return t('writeFailed');
        case 10317: return t('refusedTarget');
        case 10310:
        case 10311: return t('readFailed');
        case 10202: return t('noSuchFile');
        case 10003: return t('badTask');
        case 10205: return t('noSuchSpace');
        case 10314: return namesNotText(row) || t('noDetails');
        case 10315: return t('sizeChanged');
        case 10316: return t('tooManyItems');
        case 10318: return t('nothingToBackUp');
        case 10313: return t('cancelled');
        case 10330: return t('serviceBusy');
        case 10331: return t('stalled');
        case 10326: return t('boxFileChanged');
        case 10327: return t('localFileChanged');
        case 10328: return t('boxUnproved');
        case 10329: return t('boxFull');
        case 10332: return t('fileInTheWay');
        case 10333: return t('folderInTheWay');
        case 10334: return t('boxFileInTheWay');
        case 10335: return t('linkInTheWay');
        default: return t('unknownError', code);
        }
    }

    // The service's row states: 0 running, 1 waiting, 2 paused, 3 finished, 4 failed.
    function stateOf(row) {
        switch (Number(row.status)) {
        case 0: return 'running';
        case 2: return 'paused';
        case 3: return 'done';
        case 4: return 'failed';
        default: return 'waiting';
        }
    }

    function stateText(row) {
        var state = stateOf(row);
        if (state === 'running' && Number(row.began_again)) {
            return t('running') + t('failedSep') + t(Number(row.began_again) === 10327 ? 'beganAgainLocal' : 'beganAgainBox');
        }
        if (state === 'running' && Number(row.waiting_box)) {
            return t('running') + t('failedSep') + t('waitingBox');
        }
        var said = state === 'failed' ? t('failed') + t('failedSep') + failureText(row) : t(state);
        var left = leftLinksText(row);
        return left ? said + (state === 'failed' ? t('alsoSep') : t('failedSep')) + left : said;
    }

    function kindText(row) {
        switch (Number(row.type)) {
        case 0: return t('download');
        case 1: return t('upload');
        case 3: return t('copy');
        case 4: return t('move');
        default: return t('task');
        }
    }

    // Bytes per second of a running task: the service's own figure, else what the page saw
    // arrive between two of its rows.
    var progressSeen = {};
    function noteProgress(row) {
        var id = String(row.id);
        var now = Date.now();
        var bytes = Number(row.completed_size) || 0;
        var seen = progressSeen[id];
        if (seen && now > seen.time && bytes >= seen.bytes) {
            var recent = (bytes - seen.bytes) * 1000 / (now - seen.time);
            seen.speed = seen.speed ? seen.speed * 0.6 + recent * 0.4 : recent;
            seen.time = now;
            seen.bytes = bytes;
        } else if (!seen || bytes < seen.bytes) {
            progressSeen[id] = { time: now, bytes: bytes, speed: 0 };
        }
    }
    // A row that names its speed is taken at its word, 0 included: what the page saw arrive
    // counts the bytes a run taken up again already held as moved at once.
    function speedOf(row) {
        if (row.speed !== undefined && row.speed !== null) {
            return Math.max(0, Number(row.speed) || 0);
        }
        var seen = progressSeen[String(row.id)];
        return seen ? seen.speed : 0;
    }

    // The row a listed task's id names in the last listing, found without walking it: the
    // lookup is made again only when the listing is another one.
    var listedOf = { rows: null, byId: Object.create(null) };
    function listedRow(id) {
        var rows = page.taskRows || [];
        if (listedOf.rows !== rows) {
            var byId = Object.create(null);
            rows.forEach(function (row) { byId[String(row.id)] = row; });
            listedOf = { rows: rows, byId: byId };
        }
        return listedOf.byId[id];
    }

    // The newest row the page has of a task: the one pushed since the last listing was asked,
    // else the listed one; a task no listing showed yet has only its pushed row.
    function rowOfTask(id) {
        var listed = listedRow(id);
        var pushed = Object.prototype.hasOwnProperty.call(page.tasks, id) ? page.tasks[id] : undefined;
        if (listed) {
            return pushed && page.pushedAfterList[id] ? pushed : listed;
        }
        return pushed;
    }

    // Every task the page knows, the last listing's order first: the newest row of each.
    function knownRows() {
        var rows = [];
        var shown = Object.create(null);
        (page.taskRows || []).forEach(function (listed) {
            var id = String(listed.id);
            if (!shown[id]) {
                rows.push(rowOfTask(id));
                shown[id] = true;
            }
        });
        Object.keys(page.tasks).forEach(function (id) {
            if (!shown[id]) {
                rows.push(page.tasks[id]);
            }
        });
        return rows;
    }

    // What a row's buttons do, for the item's current row when pressed.
    var taskActions = {
        pauseTask: function (view) { return page.ops.stopTasks([view.row.id]); },
        resumeTask: function (view) { return page.ops.startTasks([view.row.id]); },
        retryTask: function (view) { return page.ops.startTasks([view.row.id]); },
        openFile: function (view) {
            var id = view.row.id;
            return page.ops.openLanded(view.landed).then(function (reply) { noteOutcome(id, reply); });
        },
        showInFolder: function (view) {
            var id = view.row.id;
            return page.ops.showInFolder(view.landed).then(function (reply) { noteOutcome(id, reply); });
        },
        removeTask: function (view) { return page.ops.deleteTasks([view.row.id]); }
    };

    // A row's button, made once for its item the first time the row offers it and kept while
    // the row does not: a bulk change turns thousands of rows from one state to another, and
    // making their buttons anew each time cost the page more than the rest of the change.
    function taskButton(view, name, label) {
        var made = view.buttons || (view.buttons = Object.create(null));
        var node = made[name];
        if (!node) {
            node = made[name] = element('button', name, label);
            node.type = 'button';
            node.addEventListener('click', function () {
                var result = taskActions[name](view);
                if (result && typeof result.catch === 'function') {
                    result.catch(function () {});
                }
            });
        }
        return node;
    }

    // The size of what a download fetches, as the folder listing gave it when the page asked
    // for it: the service learns it only once the transfer starts, and a waiting row is not
    // to say "0 B".
    page.sourceSizes = {};
    page.noteSourceSizes = function (entries) {
        (entries || []).forEach(function (entry) {
            if (entry && !entry.is_dir && Number(entry.size) > 0) {
                page.sourceSizes[String(entry.path)] = Number(entry.size);
            }
        });
    };

    function amountText(row, state) {
        var total = Number(row.total_size) || 0;
        var done = Number(row.completed_size) || 0;
        if (total <= 0 && state !== 'running' && state !== 'done') {
            // Not started yet: what it will fetch, when the page knows it; never a made-up 0.
            var known = Number(row.type) === 0 ? page.sourceSizes[String(row.src)] : undefined;
            return known ? formatSize(known) : (done > 0 ? formatSize(done) : '');
        }
        var amount = total > 0 ? formatSize(done) + ' / ' + formatSize(total) : formatSize(done);
        if (state === 'running' && speedOf(row) > 0) {
            amount += ' · ' + formatSize(speedOf(row)) + '/s';
        }
        return amount;
    }

    // Where a finished download's file went: the file as it landed (a name already taken
    // there makes it "name(1).ext"), so the row opens that file, never the user's older one.
    function landedPath(row, state) {
        if (state === 'done' && Number(row.type) === 0 && row.des && row.task_name) {
            var folder = String(row.des);
            return folder + (folder.charAt(folder.length - 1) === '/' ? '' : '/') + String(row.task_name);
        }
        return '';
    }

    // The text a node shows, written only when it changes. What was written is kept beside
    // the node: reading the text back from the document costs more than the comparison, and
    // a bulk change sets the texts of thousands of items. Nodes given their texts here get
    // them nowhere else.
    function setText(node, text) {
        if (node.kvText !== text) {
            node.kvText = text;
            node.textContent = text;
        }
    }

    // The buttons a row offers in its state. A waiting row can be paused (it then leaves the
    // service's queue) but not "resumed": the service starts it in its turn anyway.
    function offersOf(state, landed) {
        var offers = [];
        if (state === 'running' || state === 'waiting') {
            offers.push('pause');
        } else if (state === 'paused') {
            offers.push('resume');
        } else if (state === 'failed') {
            offers.push('retry');
        }
        if (landed) {
            offers.push('open:' + landed);
        }
        offers.push('remove');
        return offers.join('|');
    }

    function fillActions(view, state, landed) {
        var offered = [];
        if (state === 'running' || state === 'waiting') {
            offered.push(taskButton(view, 'pauseTask', t('pause')));
        } else if (state === 'paused') {
            offered.push(taskButton(view, 'resumeTask', t('resume')));
        } else if (state === 'failed') {
            offered.push(taskButton(view, 'retryTask', t('retry')));
        }
        if (landed) {
            offered.push(taskButton(view, 'openFile', t('openFile')));
            offered.push(taskButton(view, 'showInFolder', t('showInFolder')));
        }
        offered.push(taskButton(view, 'removeTask', t('remove')));
        // A button no longer offered leaves the item, then those offered take their places.
        var actions = view.actions;
        Array.prototype.slice.call(actions.children).forEach(function (node) {
            if (offered.indexOf(node) < 0) {
                node.remove();
            }
        });
        offered.forEach(function (node, i) {
            var at = actions.children[i];
            if (at !== node) {
                actions.insertBefore(node, at || null);
            }
        });
    }

    // One list item per task id, made once and changed in place: the service pushes rows
    // many times a second while transfers run, and a button replaced between the press and
    // the release of a click never gets that click.
    var taskViews = Object.create(null);
    page.taskItemsMade = 0;
    function makeTaskView(id) {
        var view = { item: element('li'), id: id, actionsFor: null, noteText: null };
        page.taskItemsMade += 1;
        view.item.dataset.id = id;
        var head = element('div', 'head');
        view.kind = element('span', 'kind');
        view.name = element('span', 'name');
        head.appendChild(view.kind);
        head.appendChild(view.name);
        view.item.appendChild(head);
        view.bar = element('progress');
        // A bar with no value of its own is drawn as busy without end: it has one from the start.
        view.bar.max = 1;
        view.bar.value = 0;
        view.item.appendChild(view.bar);
        view.line = element('div', 'line');
        view.state = element('span', 'state');
        view.amount = element('span', 'amount');
        view.line.appendChild(view.state);
        view.line.appendChild(view.amount);
        view.item.appendChild(view.line);
        // "Saved in" and the folder, beside the state once a download has landed: a row that
        // finishes keeps its height, so the rows under it and their buttons stay where the
        // pointer found them. A long folder gives up its start, never its own name.
        view.where = element('span', 'where');
        view.whereLabel = element('span', 'label');
        view.whereFolder = element('span', 'folder');
        view.whereFolderText = element('bdi');
        view.whereFolderText.dir = 'ltr';
        view.whereFolder.appendChild(view.whereFolderText);
        view.where.appendChild(view.whereLabel);
        view.where.appendChild(view.whereFolder);
        view.actions = element('div', 'actions');
        view.note = element('div', 'note error');
        return view;
    }

    // Whether two rows of a task show the same: a listing read again gives every row anew,
    // and an item whose row says what it said is left as it is. Only what an item shows is
    // here: a row paused at a quit counts for the word over the list, not for its item.
    var kShownFields = ['status', 'completed_size', 'total_size', 'err_no', 'errorCode', 'task_name', 'src', 'des',
        'type', 'speed', 'began_again', 'waiting_box'];
    function sameRow(a, b) {
        if (a === b) {
            return true;
        }
        if (!a || !b) {
            return false;
        }
        for (var i = 0; i < kShownFields.length; i++) {
            if (a[kShownFields[i]] !== b[kShownFields[i]]) {
                return false;
            }
        }
        return true;
    }

    // Whether an item already shows what it would show for `row`: the row's fields, the
    // buttons once the page can act, the note on what the computer could not do, and the speed
    // the page saw itself for a running row whose own says none (it fades between rows that
    // bring no bytes).
    function showsAlready(view, row) {
        if (!sameRow(view.row, row) || (view.actionsFor === null && page.ops)) {
            return false;
        }
        if (view.noteText !== (page.taskNotes[view.id] || '')) {
            return false;
        }
        return !(stateOf(row) === 'running' && !(Number(row.speed) > 0) && amountText(row, 'running') !== view.amount.kvText);
    }

    function updateTaskView(view, row) {
        view.row = row;
        var state = stateOf(row);
        if (view.item.className !== state) {
            view.item.className = state;
        }
        setText(view.kind, kindText(row));
        setText(view.name, String(row.task_name || row.src || row.id));
        if (view.name.title !== String(row.src || '')) {
            view.name.title = String(row.src || '');
        }
        var total = Number(row.total_size) || 0;
        var done = Number(row.completed_size) || 0;
        // A failed row's bar stays where the transfer stopped (empty when its size was never
        // known), drawn in the failure's colour by the style sheet.
        var max = total > 0 ? total : 1;
        var value = state === 'done' ? max : (state === 'failed' && total <= 0 ? 0 : Math.min(done, max));
        if (view.bar.max !== max) {
            view.bar.max = max;
        }
        if (view.bar.value !== value) {
            view.bar.value = value;
        }
        // The state keeps to one line, so a long one is cut short: its tooltip reads it whole.
        var said = stateText(row);
        if (view.state.kvText !== said) {
            view.state.title = said;
        }
        setText(view.state, said);
        setText(view.amount, amountText(row, state));
        var landed = landedPath(row, state);
        if (landed) {
            var folder = String(row.des);
            setText(view.whereLabel, t('savedIn'));
            setText(view.whereFolderText, folder);
            view.where.title = landed;
            if (!view.where.parentNode) {
                view.line.insertBefore(view.where, view.amount);
            }
        } else if (view.where.parentNode) {
            view.where.remove();
        }
        // The buttons are placed again only when what they offer changes: a row that starts
        // running keeps the Pause and Delete it had while it waited.
        var offers = page.ops ? offersOf(state, landed) : null;
        if (offers !== view.actionsFor) {
            view.actionsFor = offers;
            if (offers === null) {
                view.actions.remove();
            } else {
                view.landed = landed;
                fillActions(view, state, landed);
                if (!view.actions.parentNode) {
                    view.item.insertBefore(view.actions, view.note.parentNode ? view.note : null);
                }
            }
        }
        var note = page.taskNotes[view.id] || '';
        if (note !== view.noteText) {
            view.noteText = note;
            setText(view.note, note);
            if (note && !view.note.parentNode) {
                view.item.appendChild(view.note);
            } else if (!note && view.note.parentNode) {
                view.note.remove();
            }
        }
    }

    // What the panel shows, kept as it changes: the row each item shows, how many tasks are in
    // each state, how many came back paused at a quit. A row the service pushes changes its own
    // item and these counts only, so what it costs does not grow with the list: the service
    // pushes rows many times a second, and the list may hold ten thousand tasks.
    var shownRows = Object.create(null);
    var shownCount = 0;
    var stateCounts = { running: 0, waiting: 0, paused: 0, done: 0, failed: 0 };
    var pausedAtQuit = 0;
    page.taskCounts = stateCounts;

    function countRow(row, step) {
        stateCounts[stateOf(row)] += step;
        if (Number(row.status) === 2 && Number(row.paused_at_quit) === 1) {
            pausedAtQuit += step;
        }
    }
    function showRowAs(id, row) {
        var before = shownRows[id];
        if (before) {
            countRow(before, -1);
        } else {
            shownCount += 1;
        }
        shownRows[id] = row;
        countRow(row, 1);
    }
    function dropView(id) {
        var before = shownRows[id];
        if (before) {
            countRow(before, -1);
            shownCount -= 1;
            delete shownRows[id];
        }
        markDrawn(taskViews[id]);
        taskViews[id].item.remove();
        delete taskViews[id];
    }

    // How many tasks run, wait, are paused, are done and failed, under the panel's buttons:
    // each count a piece of its own that never breaks inside (Chinese may break between any
    // two characters, so a space that does not break is not enough), joined by a dot that
    // stays with the count before it. The pieces are made again only when which counts are
    // shown changes; otherwise only a figure that changed is written.
    function summaryParts() {
        var parts = [['summaryRunning', stateCounts.running], ['summaryWaiting', stateCounts.waiting]];
        if (stateCounts.paused > 0) {
            parts.push(['summaryPaused', stateCounts.paused]);
        }
        parts.push(['summaryDone', stateCounts.done], ['summaryFailed', stateCounts.failed]);
        return parts;
    }
    var summaryPieces = [];
    // The counts the summary shows: most pushed rows change none of them.
    var summaryOf = [];
    function showSummary(node) {
        var counts = [shownCount, stateCounts.running, stateCounts.waiting, stateCounts.paused, stateCounts.done,
            stateCounts.failed];
        if (counts.every(function (count, i) { return count === summaryOf[i]; })) {
            return;
        }
        summaryOf = counts;
        var parts = shownCount > 0 ? summaryParts() : [];
        var keys = parts.map(function (part) { return part[0]; }).join('|');
        if (node.dataset.keys !== keys) {
            node.dataset.keys = keys;
            node.textContent = '';
            summaryPieces = parts.map(function (part, i) {
                if (i > 0) {
                    node.appendChild(document.createTextNode(t('summaryJoin')));
                }
                var piece = element('span', 'count');
                piece.dataset.key = part[0];
                return node.appendChild(piece);
            });
        }
        parts.forEach(function (part, i) {
            setText(summaryPieces[i], t(part[0], part[1]));
        });
    }

    // The words over the items: that the list loads or holds nothing, the counts, and the
    // word on tasks stopped when the client quit, which goes once none of them still waits.
    var noteSaid = null;
    function showTaskWords() {
        // Until the service's list has been read the page does not know there are none.
        var note = document.getElementById('transferNote');
        var said = shownCount > 0 ? '' : (page.tasksKnown ? t('noTasks') : t('loading'));
        if (said !== noteSaid) {
            noteSaid = said;
            page.log.push({ kind: 'tasks note', text: said });
        }
        if (note) {
            setText(note, said);
            note.hidden = said.length === 0;
        }
        var summary = document.getElementById('taskSummary');
        if (summary) {
            showSummary(summary);
            summary.hidden = shownCount === 0;
        }
        var quit = document.getElementById('quitNote');
        if (quit && !quit.hidden && pausedAtQuit === 0) {
            quit.hidden = true;
        }
    }

    // The items are kept in blocks of a hundred (each a list of its own) that the page draws
    // only while one is in sight: with ten thousand tasks, a change of the words above the
    // items would otherwise have the page go over every item again at each change.
    var kItemsABlock = 100;
    // About the height of an item with the space under it, for a block not drawn yet: a row
    // whose state takes one line (a finished download's folder beside it), its amount on a
    // line of its own (98 px drawn, and 8 under it).
    var kItemHeightPx = 106;
    function makeBlock() {
        var block = element('ul', 'block');
        // Until the page has looked, a new block counts as in sight.
        lookSoon();
        return block;
    }

    // An item out of sight is not drawn when its task's row changes, only marked as behind:
    // Start all at ten thousand tasks changes every item, and drawing the thousands nobody
    // sees was three quarters of what the press cost the page. A block is drawn as it comes
    // into sight: the page looks at which blocks are in sight, with twice a panel's height (or
    // the window's, the larger) to spare above and below, as the panel scrolls (before the frame
    // that shows the scroll is drawn, so a block never shows an item behind its row), as it
    // changes size, and after blocks came or went. A block counts as in sight until the page
    // has looked (a page not drawn yet, or one that is not drawn at all, draws every item).
    var itemsBehind = 0;
    function inSight(block) {
        return !block || block.kvInSight !== false;
    }
    function markBehind(view) {
        if (!view.behind) {
            view.behind = true;
            itemsBehind += 1;
        }
        view.item.parentNode.kvHasBehind = true;
    }
    function markDrawn(view) {
        if (view.behind) {
            view.behind = false;
            itemsBehind -= 1;
        }
    }
    // An item made to show `row` (the row its task is shown as), now or when it comes into
    // sight; whether it was drawn now.
    function drawView(view, row) {
        if (showsAlready(view, row)) {
            markDrawn(view);
            return false;
        }
        if (!inSight(view.item.parentNode)) {
            markBehind(view);
            return false;
        }
        markDrawn(view);
        updateTaskView(view, row);
        return true;
    }
    function lookAtSight() {
        lookScheduled = false;
        var list = document.getElementById('tasks');
        var blocks = list ? list.children : [];
        if (blocks.length === 0) {
            return;
        }
        var box = list.getBoundingClientRect();
        if (!(box.height > 0)) {
            return; // not laid out: nothing to tell
        }
        // More to spare than the engine keeps drawn beyond the view (it draws a block some way
        // ahead, and scrolls on its own before the page hears of it).
        var spare = 2 * Math.max(box.height, window.innerHeight || 0);
        var top = box.top - spare;
        var bottom = box.bottom + spare;
        // Every block's place first, then the drawing: a place read after a drawing would
        // have the engine lay the list out again for it.
        // The height of each block drawn whole already (in sight at the last look, none of its
        // items behind or waiting to be drawn): the one it keeps once out of sight.
        var heights = [];
        var seen = Array.prototype.map.call(blocks, function (block) {
            var at = block.getBoundingClientRect();
            heights.push(block.kvInSight === true && !block.kvHasBehind && pendingCount === 0 ? at.height : 0);
            return at.bottom > top && at.top < bottom;
        });
        Array.prototype.forEach.call(blocks, function (block, i) {
            var was = inSight(block);
            block.kvInSight = seen[i];
            if (seen[i] && (!was || block.kvHasBehind)) {
                drawBlock(block);
            }
            if (seen[i]) {
                keepHeight(block, heights[i]);
            }
        });
    }
    // A block drawn near sight keeps the height it has as the height it takes once out of sight,
    // so that the list does not move as blocks leave it (a block's items are not all as tall as
    // the page expects: a note under one makes it taller). The page keeps it rather than the
    // engine (`contain-intrinsic-size: auto`): the engine's own ResizeObserver for that told a
    // loop of answers each time the first block came into sight.
    function keepHeight(block, height) {
        if (height > 0) {
            block.kvDrawn = { count: block.childElementCount, height: height };
            sizeBlock(block);
        }
    }
    // The items of a block that are behind their rows, drawn.
    function drawBlock(block) {
        block.kvHasBehind = false;
        Array.prototype.forEach.call(block.children, function (item) {
            var view = taskViews[item.dataset.id];
            if (view && view.behind) {
                var row = shownRows[view.id];
                markDrawn(view);
                if (row && !showsAlready(view, row)) {
                    updateTaskView(view, row);
                }
            }
        });
    }
    var lookScheduled = false;
    function lookSoon() {
        if (!lookScheduled && typeof window.requestAnimationFrame === 'function') {
            lookScheduled = true;
            window.requestAnimationFrame(lookAtSight);
        }
    }
    function followTasks() {
        var list = document.getElementById('tasks');
        if (!list) {
            return;
        }
        list.addEventListener('scroll', lookAtSight, { passive: true });
        if (typeof ResizeObserver === 'function') {
            new ResizeObserver(function () { lookAtSight(); }).observe(list);
        }
    }
    // How many items are behind their rows, out of sight; and whether one task's is.
    page.itemsBehind = function () { return itemsBehind; };
    page.itemBehind = function (id) { var view = taskViews[String(id)]; return !!(view && view.behind); };
    // The row a task's item shows, or shows once it comes into sight.
    page.itemRow = function (id) { return shownRows[String(id)]; };
    page.stateOf = stateOf;
    // The height a block takes out of sight: the one it had near sight with as many items, or
    // else what the page expects of its items.
    function sizeBlock(block) {
        var count = block.childElementCount;
        var drawn = block.kvDrawn;
        var size = String(drawn && drawn.count === count ? drawn.height : Math.max(1, count) * kItemHeightPx) + 'px';
        if (block.dataset.size !== size) {
            block.dataset.size = size;
            block.style.containIntrinsicSize = size;
        }
    }

    // The items of one block in the order of its rows.
    function placeInBlock(block, rows) {
        var next = block.firstChild;
        rows.forEach(function (row) {
            var id = String(row.id);
            var view = taskViews[id];
            if (!view) {
                view = taskViews[id] = makeTaskView(id);
            }
            showRowAs(id, row);
            if (view.item === next) {
                next = next.nextSibling;
            } else {
                block.insertBefore(view.item, next);
            }
            // Drawn where it now stands: in sight, or not until it comes into sight.
            drawView(view, row);
        });
        // What is left belongs to a later block, which takes it back, or to no task.
        while (next) {
            var stray = next;
            next = next.nextSibling;
            stray.remove();
        }
        sizeBlock(block);
    }

    // The whole list, after a listing or a deletion.
    function showTasks() {
        var list = document.getElementById('tasks');
        var rows = knownRows();
        if (rows.length === 0 && shownCount > 0) {
            // Every item goes (Delete all): the blocks go whole, not item by item.
            list.textContent = '';
            taskViews = Object.create(null);
            itemsBehind = 0;
            shownRows = Object.create(null);
            shownCount = 0;
            pendingViews = Object.create(null);
            pendingOrder = [];
            pendingAt = 0;
            pendingCount = 0;
            Object.keys(stateCounts).forEach(function (state) { stateCounts[state] = 0; });
            pausedAtQuit = 0;
        }
        var wanted = Object.create(null);
        rows.forEach(function (row) { wanted[String(row.id)] = true; });
        Object.keys(taskViews).forEach(function (id) {
            if (!wanted[id]) {
                dropView(id);
            }
        });
        // Items stay where they are; one is moved only when the order asks it, so an item
        // under the pointer keeps its place while the others change.
        var block = list.firstElementChild;
        for (var first = 0; first < rows.length; first += kItemsABlock) {
            if (!block) {
                block = list.appendChild(makeBlock());
            }
            placeInBlock(block, rows.slice(first, first + kItemsABlock));
            block = block.nextElementSibling;
        }
        while (block) {
            var stray = block;
            block = block.nextElementSibling;
            stray.remove();
        }
        lookSoon();
        showTaskWords();
    }

    // One task's item, after a row of it came or what its buttons did changed: only that
    // item changes, and the words over the list.
    function showTask(id) {
        drawItem(id);
        showTaskWords();
    }
    page.showTasks = showTasks;

    // The item of a task new to the page, last, where the whole list puts the tasks no
    // listing has shown yet; none without the list (a document not read that far), since an
    // item recorded without being in the list would never be shown.
    function addView(id) {
        var list = document.getElementById('tasks');
        if (!list) {
            return null;
        }
        var view = taskViews[id] = makeTaskView(id);
        var last = list.lastElementChild;
        if (!last || last.childElementCount >= kItemsABlock) {
            last = list.appendChild(makeBlock());
        }
        last.appendChild(view.item);
        sizeBlock(last);
        return view;
    }

    // Items whose row changed without their being drawn yet: a bulk change draws a few
    // hundred of them in the turn it is made and as many in each turn after, so the page
    // answers the user between turns however long the list.
    var kViewsATurn = 100;
    var kTakenATurn = 500;
    // The ids still to draw, as a set and in the order they came: a turn takes the next ones
    // from the list. A `for ... in` over the set broken off after a hundred would cost every
    // turn what is still to draw (the engine lists every key of the set first), so the whole
    // drawing would grow with the square of the tasks changed.
    var pendingViews = Object.create(null);
    var pendingOrder = [];
    var pendingAt = 0;
    var pendingCount = 0;
    var drawScheduled = false;
    function drawLater(ids) {
        ids.forEach(function (id) {
            if (!pendingViews[id]) {
                pendingViews[id] = true;
                pendingOrder.push(id);
                pendingCount += 1;
            }
        });
        if (!drawScheduled && pendingCount > 0) {
            drawPending();
        }
    }
    function drawPending() {
        drawScheduled = false;
        var drawn = 0;
        var taken = 0;
        // Items out of sight are only marked, which costs little: a turn takes more of them.
        while (drawn < kViewsATurn && taken < kTakenATurn && pendingAt < pendingOrder.length) {
            var id = pendingOrder[pendingAt++];
            if (!pendingViews[id]) {
                continue; // let go of since it was asked (the whole list went)
            }
            delete pendingViews[id];
            pendingCount -= 1;
            taken += 1;
            if (drawItem(id)) {
                drawn += 1;
            }
        }
        if (taken > 0) {
            showTaskWords();
        }
        if (pendingCount <= 0 || taken === 0) {
            pendingViews = Object.create(null);
            pendingOrder = [];
            pendingAt = 0;
            pendingCount = 0;
        } else if (!drawScheduled) {
            drawScheduled = true;
            setTimeout(drawPending, 0);
        }
    }
    // A task's item as its newest row says, made when the task is new to the page (last,
    // where the whole list puts the tasks no listing has shown yet) and gone when the page no
    // longer has the task; an item that shows its row already is left be: the service pushes
    // a task's row many times a second, and one that says what the last said changes nothing.
    function drawItem(id) {
        var view = taskViews[id];
        var row = rowOfTask(id);
        if (!row) {
            if (view) {
                dropView(id);
            }
            return;
        }
        if (!view) {
            view = addView(id);
            if (!view) {
                return;
            }
        }
        showRowAs(id, row);
        return drawView(view, row);
    }

    // A row the service pushed, already in the page's model: its item is drawn at once while
    // few were drawn in this turn, else on a later turn with the rest. The client passes a
    // burst of the service's rows on as one script of hundreds of calls, and an item drawn
    // at each call made that one task of the page as long as all their drawing together
    // (500 rows at Pause all held the page some 130 ms); drawn a hundred a turn, the page
    // answers between turns, and a task pushed twice meanwhile is drawn once.
    var kDrawnAtOnce = 20;
    var drawnThisTurn = 0;
    function showPushed(id) {
        if (pendingCount === 0 && drawnThisTurn < kDrawnAtOnce) {
            if (drawnThisTurn === 0) {
                // The turn's count starts anew once the script that pushed has run.
                Promise.resolve().then(function () { drawnThisTurn = 0; });
            }
            drawnThisTurn += 1;
            showTask(id);
            return;
        }
        if (!pendingViews[id]) {
            pendingViews[id] = true;
            pendingOrder.push(id);
            pendingCount += 1;
        }
        if (!drawScheduled) {
            drawScheduled = true;
            setTimeout(drawPending, 0);
        }
    }

    // How many items still wait to be drawn (none once the page has caught up).
    page.itemsToDraw = function () { return pendingCount; };

    // What the user asked of every task, shown at once before the service's rows for it come:
    // each shown task in one of the states `from` takes `status`, and the counts with it. The
    // service then pushes the row of each task it changed, which takes the place of this one.
    page.restate = function (from, status) {
        var changed = [];
        Object.keys(shownRows).forEach(function (id) {
            var row = shownRows[id];
            if (from.indexOf(stateOf(row)) < 0) {
                return;
            }
            var guess = Object.assign({}, row, { status: status, speed: 0 });
            page.tasks[id] = guess;
            page.pushedAfterList[id] = true;
            showRowAs(id, guess);
            changed.push(id);
        });
        drawLater(changed);
        showTaskWords();
        return changed.length;
    };

    // What the computer could not do with a row's file (nothing on it opens the file or its
    // folder, the file is gone) is said in the row, under the button the user clicked, until
    // that works.
    page.taskNotes = {};
    function noteOutcome(id, reply) {
        var key = String(id);
        if (Number(reply[0]) === 0) {
            delete page.taskNotes[key];
        } else {
            page.taskNotes[key] = typeof reply[1] === 'string' && reply[1].length > 0 ? reply[1] : t('unknownError', reply[0]);
        }
        showTask(key);
    }
    page.failureText = failureText;
    page.stateText = stateText;
    page.pushedAfterList = Object.create(null);

    // The order in which the page heard of things: pushed rows, listings asked, deletions
    // the service confirmed. A listing tells what exists when it was asked; a row pushed
    // since, or a deletion confirmed since, is newer than the listing.
    var clock = 0;
    var pushedAt = Object.create(null);
    var deletedAt = Object.create(null);
    function tick() {
        clock += 1;
        return clock;
    }
    page.tick = tick;

    // Tasks the service confirmed deleted leave the list at once, and a row the service
    // still pushes for one (a running transfer stopping) does not bring it back.
    page.forgetTasks = function (ids) {
        var gone = {};
        (ids || []).forEach(function (id) {
            var key = String(id);
            gone[key] = true;
            deletedAt[key] = tick();
            delete page.tasks[key];
            delete pushedAt[key];
            delete page.pushedAfterList[key];
            delete page.taskNotes[key];
        });
        page.taskRows = (page.taskRows || []).filter(function (row) { return !gone[String(row.id)]; });
        showTasks();
    };

    // A listing of the service's tasks, asked at `askedAt`, for a reading of the list that
    // began at `begunAt` (a reading made again, as the first one is until it works, or as
    // one is when the list changed under it, began when it was first asked). A task deleted
    // after it was asked stays away; a listed id deleted before it was asked is a task of its
    // own again. When the listing is whole, a pushed row it lacks that was pushed before the
    // reading began is a task that is gone (deleted or cleared elsewhere); one pushed after
    // that stays, whenever the listing ends.
    // Listings overlap (each change of the list starts one): one that was asked before the
    // last one taken and ends after it says nothing newer, and is left out.
    var listingTakenAt = -1;
    page.takeListing = function (rows, askedAt, whole, begunAt) {
        if (askedAt < listingTakenAt) {
            return false;
        }
        var begun = begunAt === undefined ? askedAt : Math.min(begunAt, askedAt);
        listingTakenAt = askedAt;
        var listed = Object.create(null);
        page.taskRows = rows.filter(function (row) {
            var key = String(row.id);
            if (deletedAt[key] !== undefined) {
                if (deletedAt[key] > askedAt) {
                    return false;
                }
                delete deletedAt[key];
            }
            listed[key] = true;
            return true;
        });
        page.pushedAfterList = Object.create(null);
        Object.keys(page.tasks).forEach(function (key) {
            if (listed[key]) {
                page.pushedAfterList[key] = pushedAt[key] > askedAt;
            } else if (whole && !(pushedAt[key] > begun)) {
                delete page.tasks[key];
                delete pushedAt[key];
            }
        });
        return true;
    };
    page.knownRows = knownRows;
    // How many tasks the panel shows.
    page.shownCount = function () { return shownCount; };

    // A transfer that changed the box's folders has ended: the folder shown is read again,
    // once for a burst of such ends.
    var refreshTimer = null;
    function refreshFolderSoon() {
        if (refreshTimer !== null) {
            return;
        }
        refreshTimer = setTimeout(function () {
            refreshTimer = null;
            if (page.currentPath && !page.loading) {
                listFolder(page.currentPath, true).catch(function () {});
            }
        }, 300);
    }
    page.refreshFolderSoon = refreshFolderSoon;

    // The client calls this with every task event of its transfer service, as the compact
    // JSON text of the event's data; {"code":1} asks the page to read its lists again.
    window.socketTaskHandle = function (text) {
        page.socketEvents.push(text);
        var value;
        try {
            value = JSON.parse(text);
        } catch (error) {
            page.log.push({ kind: 'socket', text: text, error: String(error) });
            return;
        }
        page.log.push({ kind: 'socket', text: text });
        if (value && typeof value === 'object' && !Array.isArray(value)) {
            if (value.code === 1 && Object.keys(value).length === 1) {
                page.listChanges += 1;
                if (page.ops && page.ready) {
                    page.ops.listChanged().catch(function () {});
                }
            } else if (value.id !== undefined && deletedAt[String(value.id)] !== undefined) {
                page.log.push({ kind: 'deleted task', id: String(value.id) });
            } else if (value.id !== undefined) {
                var id = String(value.id);
                var before = page.tasks[id];
                page.tasks[id] = value;
                pushedAt[id] = tick();
                page.pushedAfterList[id] = true;
                noteProgress(value);
                var ended = Number(value.status) === 3 && (!before || Number(before.status) !== 3);
                if (ended && Number(value.type) !== 0) {
                    refreshFolderSoon(); // an upload, copy or move changed the box
                }
                showPushed(id);
            }
        }
    };

    window.addEventListener('hashchange', function () {
        var path = decodeURIComponent(window.location.hash.slice(1));
        if (path.length > 0 && path !== page.currentPath) {
            listFolder(path).catch(function () {});
        }
    });

    document.addEventListener('DOMContentLoaded', function () {
        document.documentElement.lang = language;
        document.title = t('title');
        Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (node) {
            node.textContent = t(node.dataset.text);
        });
        document.getElementById('who').textContent = params.userName;
        followView();
        followTasks();
        document.getElementById('loadMore').addEventListener('click', function () {
            listMore().catch(function () {});
        });
        var finish = function () {
            page.ready = true;
            page.post('loadFinsh', JSON.stringify({ deviceId: params.deviceId }));
        };
        listFolder('/').then(finish, finish);
    });
})();
