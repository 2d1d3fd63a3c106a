// The box's web application as the client opens it: a small file browser of the signed-in
// user's space and the transfer lists the client's socket feeds. Everything it asks of the
// box goes through the gateway of its own origin; everything it asks of the computer goes
// through the bridge objects the client injects ("Native").
(function () {
    'use strict';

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

    // What a test (or a curious developer) can see of the page: every bridge reply and socket
    // event in order, the socket's texts exactly as they came, and the folder shown.
    var page = {
        params: params,
        log: [],
        socketEvents: [],
        tasks: {},
        listChanges: 0,
        currentPath: '',
        entries: [],
        ready: false,
        loading: false,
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
                throw new Error(String(answer.msg || ('error ' + code)));
            }
            return answer.data;
        });
    }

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

    function formatSize(size) {
        var units = ['B', 'KB', 'MB', 'GB', 'TB'];
        var value = Number(size) || 0;
        var unit = 0;
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024;
            unit += 1;
        }
        return (unit === 0 ? String(value) : value.toFixed(1)) + ' ' + units[unit];
    }

    function formatTime(seconds) {
        var time = Number(seconds);
        if (!time) {
            return '';
        }
        return new Date(time * 1000).toISOString().slice(0, 16).replace('T', ' ');
    }

    function showCrumbs(path) {
        var crumbs = document.getElementById('crumbs');
        crumbs.textContent = '';
        var parts = path.split('/').filter(function (part) { return part.length > 0; });
        var link = element('a', '', '根目录');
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

    function showEntries(entries) {
        var rows = document.getElementById('rows');
        rows.textContent = '';
        entries.forEach(function (entry) {
            var row = element('tr', entry.is_dir ? 'dir' : 'file');
            var name = element('td', 'name', String(entry.name));
            row.appendChild(name);
            row.appendChild(element('td', 'size', entry.is_dir ? '' : formatSize(entry.size)));
            row.appendChild(element('td', 'time', formatTime(entry.mtime)));
            if (entry.is_dir) {
                name.addEventListener('click', function () {
                    window.location.hash = encodeURIComponent(String(entry.path));
                });
            }
            rows.appendChild(row);
        });
        document.getElementById('list').hidden = false;
    }

    function showStatus(text, isError) {
        var status = document.getElementById('status');
        status.textContent = text;
        status.className = isError ? 'error' : '';
        status.hidden = text.length === 0;
    }

    function listFolder(path) {
        page.loading = true;
        showStatus('正在加载…', false);
        return boxCall('/v1/basic/file/get_list', { path: path, offset: 0, len: 1000, sort_type: 0 })
            .then(function (data) {
                var list = data && Array.isArray(data.file_list) ? data.file_list : [];
                // The box lists "." rows of its own; the browser shows what lies inside.
                var entries = list.filter(function (entry) {
                    return entry && typeof entry.name === 'string' && entry.name !== '.' && entry.name !== '..';
                });
                page.loading = false;
                page.currentPath = path;
                page.entries = entries;
                page.lastError = '';
                showCrumbs(path);
                showEntries(entries);
                showStatus(entries.length === 0 ? '空文件夹' : '', false);
                page.log.push({ kind: 'list', path: path, count: entries.length });
                if (window.Native && typeof window.Native.notify === 'function') {
                    page.call('notify', { dir: path });
                }
                return entries;
            })
            .catch(function (error) {
                page.loading = false;
                page.lastError = String(error && error.message ? error.message : error);
                page.log.push({ kind: 'error', path: path, message: page.lastError });
                showStatus('加载失败：' + page.lastError, true);
                throw error;
            });
    }

    function showTasks() {
        var list = document.getElementById('tasks');
        list.textContent = '';
        var ids = Object.keys(page.tasks);
        document.getElementById('transferNote').hidden = ids.length > 0 || (page.taskRows || []).length > 0;
        ids.forEach(function (id) {
            var task = page.tasks[id];
            var item = element('li');
            var kind = task.type === 1 ? '上传' : (task.type === 0 ? '下载' : '任务');
            item.appendChild(element('span', 'name', kind + ' ' + String(task.task_name || task.src || id)));
            var bar = element('progress');
            bar.max = Number(task.total_size) || 1;
            bar.value = Number(task.completed_size) || 0;
            item.appendChild(bar);
            list.appendChild(item);
        });
    }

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
            } else if (value.id !== undefined) {
                page.tasks[String(value.id)] = value;
            }
        }
        showTasks();
    };

    window.addEventListener('hashchange', function () {
        var path = decodeURIComponent(window.location.hash.slice(1));
        if (path.length > 0 && path !== page.currentPath) {
            listFolder(path).catch(function () {});
        }
    });

    document.addEventListener('DOMContentLoaded', function () {
        document.getElementById('who').textContent = params.userName;
        var finish = function () {
            page.ready = true;
            page.post('loadFinsh', JSON.stringify({ deviceId: params.deviceId }));
        };
        listFolder('/').then(finish, finish);
    });
})();
