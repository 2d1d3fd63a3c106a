// Which box the page shows, said at the top of the file view when it is not the user's kept
// box taken up whole: an empty box of this run only (asked for, beside another client that
// holds the kept one, or because the kept one cannot be used), or a kept box whose state was
// damaged and set aside, could not be read, or was taken up in part (with what was left out
// and how many, as the answer counts them by kind). The client's embedded world answers the
// box's "/v1/sim/shown_box"; a box that does not know it says nothing.
(function () {
    'use strict';

    var notes = {
        zh: {
            secondClient: '另一个客户端正在使用您保存的设备：这是仅供本次运行的空设备，客户端退出时，您放在上面的内容会被删除。',
            emptyAsked: '按要求显示仅供本次运行的空设备：客户端退出时，您放在上面的内容会被删除；您保存的设备（如有）保持不变。',
            keptUnusable: '无法使用您保存的设备：这是仅供本次运行的空设备，客户端退出时，您放在上面的内容会被删除。修复方法见主窗口的“详细信息”。',
            setAside: '设备保存的状态已损坏并已移到一旁：文件和回收站里的项目都在（还原的项目会放到根目录），但分享链接、标签、收藏、动态和账号重新开始。',
            unreadable: '无法读取设备保存的状态：文件和回收站里的项目都在（还原的项目会放到根目录），但分享链接、标签和账号不在，本次运行也不会保存它们。修复方法见主窗口的“详细信息”。',
            keptInPart: '设备保存的状态有一部分无法读取，已略过。主窗口的“详细信息”说明了是哪一部分。',
            keptLeftOut: '设备保存的状态有一部分已略过：{0}。主窗口的“详细信息”说明了原因。',
            accounts: '{0} 个账号', signIns: '{0} 条登录记录', binEntries: '{0} 个回收站项目', shareLinks: '{0} 个分享链接',
            activityRecords: '{0} 条动态记录', tags: '{0} 个标签', taggedFiles: '{0} 个文件的标签', favourites: '{0} 个收藏',
            diskNames: '{0} 个磁盘名称', listJoin: '、'
        },
        en: {
            secondClient: 'Another client holds your kept box: this is an empty box for this run only, and what you put on it is deleted when this client quits.',
            emptyAsked: 'An empty box for this run only, as asked: what you put on it is deleted when this client quits, and any box you keep is left as it is.',
            keptUnusable: 'Your kept box cannot be used: this is an empty box for this run only, and what you put on it is deleted when this client quits. Details in the main window say how to mend it.',
            setAside: "The box's kept state was damaged and set aside: its files are here, and so are the items in its bin (restoring one puts it at the root), but its share links, tags, favourites, activity and accounts start anew.",
            unreadable: "The box's kept state cannot be read: its files are here, and so are the items in its bin (restoring one puts it at the root), but its share links, tags and accounts are not, and none of them is kept this run. Details in the main window say how to mend it.",
            keptInPart: "Part of the box's kept state could not be read and was left out. Details in the main window say which.",
            keptLeftOut: "Part of the box's kept state was left out: {0}. Details in the main window say why.",
            accounts: '{0} accounts', accountsOne: '1 account', signIns: '{0} sign-in records', signInsOne: '1 sign-in record',
            binEntries: '{0} recycle bin entries', binEntriesOne: '1 recycle bin entry', shareLinks: '{0} share links',
            shareLinksOne: '1 share link', activityRecords: '{0} activity records', activityRecordsOne: '1 activity record',
            tags: '{0} tags', tagsOne: '1 tag', taggedFiles: 'the tags of {0} files', taggedFilesOne: 'the tags of 1 file',
            favourites: '{0} favourites', favouritesOne: '1 favourite', diskNames: "{0} disks' names",
            diskNamesOne: "1 disk's name", listJoin: ', '
        }
    };
    // The kinds a kept state's entries are counted by, in the order they are said.
    var kinds = ['shareLinks', 'binEntries', 'favourites', 'tags', 'taggedFiles', 'accounts', 'activityRecords', 'signIns',
        'diskNames'];

    // What was left out, counted by kind, in words; empty when the answer counts nothing.
    function leftOutText(words, leftOut, language) {
        if (!leftOut || typeof leftOut !== 'object') {
            return '';
        }
        var said = [];
        kinds.forEach(function (kind) {
            var count = Number(leftOut[kind]);
            if (count > 0) {
                said.push(words.tCount(kind, count, count.toLocaleString(language === 'zh' ? 'zh-CN' : 'en-US')));
            }
        });
        return said.join(words.t('listJoin'));
    }

    // Shows the note for a shown box's word; none for the kept box or a word it does not know.
    function showNote(page, shown, leftOut) {
        var words = page.wordsOf(notes);
        var t = words.t;
        page.shownBox = shown;
        if (!Object.prototype.hasOwnProperty.call(notes.en, shown)) {
            return;
        }
        var note = document.getElementById('boxNote');
        if (!note) {
            note = document.createElement('p');
            note.id = 'boxNote';
            note.setAttribute('role', 'note');
            var files = document.getElementById('files');
            if (!files) {
                return;
            }
            files.insertBefore(note, files.firstChild);
        }
        // Asked for, it is information; otherwise something the user did not choose.
        note.className = shown === 'emptyAsked' ? 'asked' : 'problem';
        var counted = shown === 'keptInPart' ? leftOutText(words, leftOut, page.language) : '';
        note.textContent = counted ? t('keptLeftOut', counted) : t(shown);
    }

    function askShownBox() {
        var page = window.kvPage;
        if (!page || !page.params) {
            return;
        }
        var params = page.params;
        var address = '/gateway/api/v1/sim/shown_box?accessToken=' + encodeURIComponent(params.ak)
            + '&deviceId=' + encodeURIComponent(params.deviceId);
        fetch(address, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ kid: params.kid }),
            credentials: 'same-origin',
            cache: 'no-store'
        }).then(function (response) {
            return response.json();
        }).then(function (answer) {
            if (answer && answer.error_code === 0 && answer.data && typeof answer.data.shown === 'string') {
                showNote(page, answer.data.shown, answer.data.leftOut);
            } else {
                page.shownBox = '';
            }
        }).catch(function () {
            page.shownBox = '';
        });
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', askShownBox);
    } else {
        askShownBox();
    }
})();
