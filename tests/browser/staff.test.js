// The staff program quorvel driven in Chromium through the demo server.
'use strict';
const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const http = require('node:http');
const fx = require('./fixture');

const PROGRAM = 'quorvel.cgi';
const HEADINGS = ['', 'ユーザー', 'ユーザーＩＤ', 'グループＩＤ', 'ユーザー氏名',
  'ホームディレクトリー', 'ログインシェル'];
const RESULT_HEADINGS = HEADINGS.slice(1);

let server;
let browser;
let session;
let config;

before(async () => {
  server = await fx.startServer();
  config = fx.readConfig(server.dir);
  browser = await fx.launchBrowser();
  session = await fx.openSession(browser, server.base);
});

after(async () => {
  await session?.close();
  await browser?.close();
  await server?.stop();
});

const uidBound = () => Number.parseInt(config.SYSTEMUID, 10) >>> 0;
const gidBound = () => Number.parseInt(config.SYSTEMGID, 10) >>> 0;
// IDs above the bounds but the overflow ID of nobody and nogroup.
const OVERFLOW = 65534;
const isOpenUid = (uid) => (uid >>> 0) > uidBound() && uid !== OVERFLOW;
const isOpenGid = (gid) => (gid >>> 0) > gidBound() && gid !== OVERFLOW;

// The sandbox's users in the order the list must show them.
function expectedUsers() {
  const users = fx.readAccounts(server.dir, 'passwd').map(([name, , uid, gid, gecos, home, shell]) => (
    { name, uid: Number(uid), gid: Number(gid), gecos, home, shell }));
  if (config.SORT === 'SORT_BY_NAME') {
    users.sort((a, b) => Buffer.compare(Buffer.from(a.name, 'latin1'), Buffer.from(b.name, 'latin1')));
  } else if (config.SORT === 'SORT_BY_UID') {
    users.sort((a, b) => a.uid - b.uid);
  }
  return users;
}

function groupNameOf(gid) {
  const groups = fx.readAccounts(server.dir, 'group').filter((f) => Number(f[2]) === gid);
  return groups.length ? groups[groups.length - 1][0] : '';
}

function expectedGroups() {
  const byGid = new Map();
  for (const [name, , gid] of fx.readAccounts(server.dir, 'group')) byGid.set(Number(gid), name);
  return [...byGid.entries()].sort((a, b) => a[0] - b[0]).map(([gid, name]) => ({ name, gid }));
}

async function controlValues(type, name) {
  return session.page.$$eval(`input[type="${type}"][name="${name}"]`,
    (inputs) => inputs.map((input) => input.value));
}

async function checkUserList(query, caption, controlType) {
  await session.open(PROGRAM, query);
  await fx.checkFrame(session.page, fx.STAFF_VERSION, caption);
  const users = expectedUsers();
  const rows = await fx.tableCells(session.page);
  const data = rows.filter((row) => row[1] !== 'ユーザー');
  const headings = rows.filter((row) => row[1] === 'ユーザー');
  assert.equal(headings.length, Math.ceil(users.length / 10));
  for (const heading of headings) assert.deepEqual(heading, HEADINGS);
  assert.deepEqual(data, users.map((u, i) => [String(i), u.name, String(u.uid),
    `${u.gid}(${groupNameOf(u.gid)})`, u.gecos, u.home, u.shell]));
  // A member of a group at or below SYSTEMGID is no more offered than
  // an account whose own group lies there.
  const systemGids = new Set(fx.readAccounts(server.dir, 'group')
    .filter((f) => !isOpenGid(Number(f[2]))).map((f) => f[0]));
  const members = new Set([
    ...fx.readAccounts(server.dir, 'group').filter((f) => systemGids.has(f[0]))
      .flatMap((f) => (f[3] || '').split(',')),
    ...fx.readAccounts(server.dir, 'gshadow').filter((f) => systemGids.has(f[0]))
      .flatMap((f) => `${f[2] || ''},${f[3] || ''}`.split(',')),
  ]);
  const selectable = users.filter((u) => isOpenUid(u.uid) && isOpenGid(u.gid) &&
    !members.has(u.name)).map((u) => u.name);
  for (const type of ['RADIO', 'CHECKBOX']) {
    assert.deepEqual(await controlValues(type, 'NAME'), type === controlType ? selectable : []);
  }
  return users;
}

test('the user list in its three modes', async () => {
  await checkUserList('', 'ユーザー一覧', null);
  await fx.screenshot(session.page, 'staff-user-list');
  assert.equal(await session.page.$('form'), null, 'the plain list has no form');
  await checkUserList('COMMAND=VIEW', 'ユーザー一覧', null);
  await checkUserList('COMMAND=MOD', 'ユーザー情報変更', 'RADIO');
  await fx.screenshot(session.page, 'staff-user-list-modify');
  await checkUserList('COMMAND=DEL', 'ユーザー削除', 'CHECKBOX');
  await fx.screenshot(session.page, 'staff-user-list-delete');
});

async function openAddForm() {
  await session.open(PROGRAM, 'COMMAND=ADD');
  return fx.checkFrame(session.page, fx.STAFF_VERSION, 'ユーザー登録');
}

// A fresh registration form filled with fields.
async function fillAddForm(fields) {
  const { page } = session;
  await openAddForm();
  for (const [name, value] of Object.entries(fields)) {
    if (name === 'GID' || name === 'SHELL') await page.selectOption(`select[name="${name}"]`, value);
    else await page.fill(`input[name="${name}"]`, value);
  }
}

test('the user registration form and its refusals', async () => {
  await openAddForm();
  await fx.screenshot(session.page, 'staff-user-add-form');
  const { page } = session;
  assert.equal(await page.inputValue('input[name="SYSTEM_UID"]'), config.SYSTEMUID ?? '');
  assert.equal(await page.inputValue('input[name="DIR"]'), config.DEF_DIR ?? '');
  const shells = await page.$$eval('select[name="SHELL"] option', (o) => o.map((x) => x.value));
  assert.deepEqual(shells, [1, 2, 3, 4, 5].map((n) => config[`SHELL${n}`] ?? ''));
  assert.equal(await page.inputValue('select[name="SHELL"]'), config.SHELL1 ?? '');
  const offered = await page.$$eval('select[name="GID"] option', (o) => o.map((x) => x.value));
  const groups = [...new Set(fx.readAccounts(server.dir, 'group')
    .filter((f) => isOpenGid(Number(f[2]))).map((f) => f[0]))]
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  assert.deepEqual(offered, groups);
  assert.ok(groups.length > 0, 'the sandbox offers a group');

  const good = { NAME: 'saburo', PASS: 'abc123', UID: String(uidBound() + 100), GCOS: 'Saburo Sato' };
  const cases = [
    [{ NAME: '' }, 'ユーザー名が入力されていません。'],
    [{ NAME: '1abc' }, 'ユーザー名の先頭に数字が使われています。'],
    [{ NAME: 'ab' }, 'ユーザー名は3〜8文字にしてください'],
    [{ NAME: 'Saburo' }, 'ユーザー名に使用できない文字(S)が含まれています'],
    [{ NAME: 'sab/ro' }, 'ユーザー名に使用できない文字(/)が含まれています'],
    [{ PASS: '' }, 'パスワードが入力されていません。'],
    [{ PASS: 'abc12' }, 'パスワードは6〜8文字にしてください'],
    [{ PASS: 'abc 123' }, 'パスワードに使用できない文字が含まれています'],
    [{ PASS: 'abcdefgh' }, 'パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。'],
    [{ PASS: '123456' }, 'パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。'],
    [{ UID: '12ab' }, 'ユーザーＩＤに数字以外の文字が含まれています'],
    [{ UID: config.SYSTEMUID }, `ユーザーＩＤ(${uidBound()})がシステムＩＤ(${uidBound()})以下です。\n登録できません。`],
    [{ GCOS: 'a:b' }, 'コメントに不正な文字(:)が含まれています'],
    [{ GCOS: '山田' }, 'コメントに使用できない文字が含まれています'],
    [{ DIR: '/home/a b' }, 'ホームディレクトリに使用できない文字が含まれています'],
    [{ DIR: '/home:x' }, 'ホームディレクトリに不正な文字(:)が含まれています'],
  ];
  for (const [change, alert] of cases) {
    await fillAddForm({ ...good, ...change });
    assert.equal(await session.pressRefused('input[type="BUTTON"]'), fx.shown(alert),
      `alert for ${JSON.stringify(change)}`);
  }
  assert.equal(fx.passwdEntry(server.dir, 'saburo'), null, 'nothing was added');
});

test('a new user is registered, listed and hashed as login.defs asks', async () => {
  const { page } = session;
  const uid = uidBound() + 100;
  await openAddForm();
  const group = (await page.$$eval('select[name="GID"] option', (o) => o.map((x) => x.value))).at(-1);
  const shell = config.SHELL2 || config.SHELL1;
  await fillAddForm({ NAME: 'saburo', PASS: 'abc123', UID: String(uid), GID: group,
    GCOS: 'Saburo Sato', SHELL: shell });
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'ユーザー登録しました。');
  await fx.screenshot(page, 'staff-user-add-result');
  const dir = config.DEF_DIR ? config.DEF_DIR.replace(/\/?$/, '/') : '';
  assert.deepEqual(await fx.tableCells(page), [RESULT_HEADINGS,
    ['saburo', String(uid), group, 'Saburo Sato', `${dir}saburo`, shell]]);
  assert.doesNotMatch(await page.content(), /abc123/);

  const entry = fx.passwdEntry(server.dir, 'saburo');
  assert.deepEqual(entry, { name: 'saburo', uid, gid: fx.groupEntry(server.dir, group).gid,
    gecos: 'Saburo Sato', home: `${dir}saburo`, shell });
  fx.assertNewHashOf(fx.shadowHash(server.dir, 'saburo'), 'abc123');
  assert.match(fx.logLines(server.dir).at(-1), /^ADD,saburo,127\.0\.0\.1,\d{4}\/\d\d\/\d\d \d\d:\d\d$/);

  const users = await checkUserList('COMMAND=VIEW', 'ユーザー一覧', null);
  assert.ok(users.some((u) => u.name === 'saburo'));

  // A name or user ID already taken passes the script and is refused by
  // the server.
  await fillAddForm({ NAME: 'saburo', PASS: 'abc123', UID: String(uid + 1) });
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkMessagePage(page, fx.STAFF_VERSION, PROGRAM,
    'ユーザー名(saburo)はすでに登録されています。\n');
  await fx.screenshot(page, 'staff-error-page');
  await fillAddForm({ NAME: 'shiro', PASS: 'abc123', UID: String(uid) });
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkMessagePage(page, fx.STAFF_VERSION, PROGRAM,
    `ユーザーＩＤ(${uid})がはすでに登録されています。\n`);
  assert.equal(fx.passwdEntry(server.dir, 'shiro'), null);
  // The back link leads to the user list.
  await Promise.all([page.waitForEvent('load'), page.click('a')]);
  await fx.checkFrame(page, fx.STAFF_VERSION, 'ユーザー一覧');
});

test('a user is changed through the list and the change form', async () => {
  const { page } = session;
  await session.open(PROGRAM, 'COMMAND=MOD');
  // No user chosen: the server refuses.
  await session.pressSent('input[type="SUBMIT"]');
  await fx.checkMessagePage(page, fx.STAFF_VERSION, PROGRAM, 'ユーザーが選択されていません\n');

  await session.open(PROGRAM, 'COMMAND=MOD');
  await page.check('input[type="RADIO"][value="saburo"]');
  await session.pressSent('input[type="SUBMIT"]');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'ユーザー情報変更');
  await fx.screenshot(page, 'staff-user-modify-form');
  const before = fx.passwdEntry(server.dir, 'saburo');
  assert.equal(await page.inputValue('input[name="NAME"]'), 'saburo');
  assert.equal(await page.inputValue('input[name="UID"]'), String(before.uid));
  assert.equal(await page.inputValue('input[name="GCOS"]'), before.gecos);
  assert.equal(await page.inputValue('input[name="DIR"]'), before.home);
  assert.equal(await page.inputValue('input[name="PASS"]'), '');
  assert.equal(await page.inputValue('select[name="SHELL"]'), before.shell);
  assert.equal(await page.inputValue('select[name="GID"]'), groupNameOf(before.gid));

  await session.pressRefused('input[type="BUTTON"]', 'チェックされた項目がありません');
  await page.check('input[name="CHKPASS"]');
  await page.fill('input[name="PASS"]', 'abcdefg');
  await session.pressRefused('input[type="BUTTON"]',
    'パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。');
  await page.check('input[name="CHKUID"]');
  await page.fill('input[name="PASS"]', 'new9pass');
  await page.fill('input[name="UID"]', config.SYSTEMUID);
  await session.pressRefused('input[type="BUTTON"]',
    `ユーザーＩＤ(${uidBound()})がシステムＩＤ(${uidBound()})以下です。\n登録できません。`);
  await page.uncheck('input[name="CHKUID"]');
  await page.fill('input[name="UID"]', String(before.uid));

  const shell = [1, 2, 3, 4, 5].map((n) => config[`SHELL${n}`]).find((s) => s && s !== before.shell);
  assert.ok(shell, 'the configuration offers a second shell');
  await page.check('input[name="CHKSHELL"]');
  await page.selectOption('select[name="SHELL"]', shell);
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'ユーザー情報を変更しました。');
  await fx.screenshot(page, 'staff-user-modify-result');
  assert.deepEqual(await fx.tableCells(page), [RESULT_HEADINGS,
    ['saburo', String(before.uid), groupNameOf(before.gid), before.gecos, before.home, shell]]);
  assert.doesNotMatch(await page.content(), /new9pass/);

  const after = fx.passwdEntry(server.dir, 'saburo');
  assert.deepEqual(after, { ...before, shell });
  fx.assertNewHashOf(fx.shadowHash(server.dir, 'saburo'), 'new9pass');
  assert.match(fx.logLines(server.dir).at(-1), /^MOD,saburo,127\.0\.0\.1,/);

  // The self-service program accepts the new password.
  await session.open('quorvel2.cgi', 'COMMAND=PASS_FRM');
  await page.fill('input[name="NAME"]', 'saburo');
  await page.fill('input[name="PASS"]', 'new9pass');
  await page.fill('input[name="NEWPASS"]', 'third7pw');
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkMessagePage(page, fx.USER_VERSION, 'quorvel2.cgi', 'パスワードを変更しました\n');
  fx.assertNewHashOf(fx.shadowHash(server.dir, 'saburo'), 'third7pw');
});

test('two ticked users are deleted', async () => {
  const { page } = session;
  const victims = ['bob', 'saburo'];
  assert.ok(fx.passwdEntry(server.dir, 'bob'), 'the sandbox has bob');
  await session.open(PROGRAM, 'COMMAND=DEL');
  for (const name of victims) await page.check(`input[type="CHECKBOX"][value="${name}"]`);
  const logged = fx.logLines(server.dir).length;
  await session.pressSent('input[type="SUBMIT"]');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'ユーザーを削除しました。');
  await fx.screenshot(page, 'staff-user-delete-result');
  const order = expectedUsers().map((u) => u.name);
  const inListOrder = [...victims].sort((a, b) => order.indexOf(a) - order.indexOf(b));
  // The sandbox lies below /tmp, which anybody may write: userdel runs
  // without -r and the homes stay.
  assert.deepEqual(await fx.tableCells(page),
    [['ユーザー名', '結果'], ...inListOrder.map((name) =>
      [name, '削除しました。ホームディレクトリーは削除できませんでした。'])]);
  for (const name of victims) {
    assert.equal(fx.passwdEntry(server.dir, name), null, `${name} is gone from passwd`);
    assert.equal(fx.shadowHash(server.dir, name), null, `${name} is gone from shadow`);
  }
  assert.deepEqual(fx.logLines(server.dir).slice(logged).map((l) => l.split(',').slice(0, 2).join(',')),
    inListOrder.map((name) => `DEL,${name}`));
  const users = await checkUserList('COMMAND=VIEW', 'ユーザー一覧', null);
  assert.ok(!users.some((u) => victims.includes(u.name)));
});

test('a deletion forged by a page of another site is refused', async () => {
  const victim = expectedUsers().find((u) => isOpenUid(u.uid));
  assert.ok(victim, 'the sandbox has a deletable user');
  const action = `${server.base}${PROGRAM}`;
  const forgery = '<html><body onload="document.forms[0].submit()">' +
    `<form method="POST" action="${action}">` +
    '<input type="hidden" name="COMMAND" value="WILLBEDEL">' +
    `<input type="hidden" name="NAME" value="${victim.name}">` +
    '</form></body></html>';
  const other = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(forgery);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    const { page } = session;
    const logged = fx.logLines(server.dir).length;
    const answered = page.waitForResponse((r) => r.url() === action, { timeout: 10000 });
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const response = await answered;
    assert.equal(response.status(), 200);
    await page.waitForURL(action, { waitUntil: 'load' });
    await fx.checkMessagePage(page, fx.STAFF_VERSION, PROGRAM,
      '他のサイトから送られた要求は受け付けません。\n');
    assert.deepEqual(fx.passwdEntry(server.dir, victim.name), victim);
    assert.equal(fx.logLines(server.dir).length, logged);
  } finally {
    await new Promise((resolve) => other.close(resolve));
  }
});

async function checkGroupList(query, caption, withBoxes) {
  await session.open(PROGRAM, query);
  await fx.checkFrame(session.page, fx.STAFF_VERSION, caption);
  const groups = expectedGroups();
  const rows = await fx.tableCells(session.page);
  const headings = rows.filter((row) => row[1] === 'グループ');
  assert.equal(headings.length, Math.ceil(groups.length / 10));
  for (const heading of headings) assert.deepEqual(heading, ['', 'グループ', 'グループＩＤ']);
  assert.deepEqual(rows.filter((row) => row[1] !== 'グループ'),
    groups.map((g, i) => [String(i), g.name, String(g.gid)]));
  assert.deepEqual(await controlValues('CHECKBOX', 'GNAME'),
    withBoxes ? groups.filter((g) => isOpenGid(g.gid)).map((g) => g.name) : []);
  return groups;
}

test('groups are listed, added and deleted', async () => {
  const { page } = session;
  await checkGroupList('COMMAND=GVIEW', 'グループ一覧', false);
  await fx.screenshot(page, 'staff-group-list');

  await session.open(PROGRAM, 'COMMAND=GADD');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'グループ登録');
  await fx.screenshot(page, 'staff-group-add-form');
  assert.equal(await page.inputValue('input[name="SYSTEM_GID"]'), config.SYSTEMGID ?? '');
  const gid = gidBound() + 500;
  const cases = [
    [{ GNAME: '' }, 'グループ名が入力されていません。'],
    [{ GNAME: '1abc' }, 'グループ名の先頭に数字が使われています。'],
    [{ GNAME: 'ab' }, 'グループ名は3〜8文字にしてください'],
    [{ GNAME: 'abcdefghi' }, 'グループ名は3〜8文字にしてください'],
    [{ GNAME: 'Admin' }, 'グループ名に使用できない文字(A)が含まれています'],
    [{ GID: '12x' }, 'グループＩＤに数字以外の文字が含まれています'],
    [{ GID: config.SYSTEMGID },
      `グループＩＤ(${gidBound()})がシステムＩＤ(${gidBound()})以下です。\n登録できません。`],
  ];
  for (const [change, alert] of cases) {
    await session.open(PROGRAM, 'COMMAND=GADD');
    const fields = { GNAME: 'devs', GID: String(gid), ...change };
    for (const [name, value] of Object.entries(fields)) await page.fill(`input[name="${name}"]`, value);
    assert.equal(await session.pressRefused('input[type="BUTTON"]'), fx.shown(alert),
      `alert for ${JSON.stringify(change)}`);
  }

  await session.open(PROGRAM, 'COMMAND=GADD');
  await page.fill('input[name="GNAME"]', 'devs');
  await page.fill('input[name="GID"]', String(gid));
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'グループ登録しました。');
  await fx.screenshot(page, 'staff-group-add-result');
  assert.deepEqual(await fx.tableCells(page), [['グループ', 'グループＩＤ'], ['devs', String(gid)]]);
  assert.deepEqual(fx.groupEntry(server.dir, 'devs'), { name: 'devs', gid });
  assert.match(fx.logLines(server.dir).at(-1), /^GADD,devs,127\.0\.0\.1,/);

  // A group without an ID: groupadd chooses it.
  await session.open(PROGRAM, 'COMMAND=GADD');
  await page.fill('input[name="GNAME"]', 'testers');
  await session.pressSent('input[type="BUTTON"]');
  assert.deepEqual(await fx.tableCells(page), [['グループ', 'グループＩＤ'], ['testers', '']]);
  assert.ok(fx.groupEntry(server.dir, 'testers'));

  // A name or ID already taken passes the script and is refused by the
  // server.
  await session.open(PROGRAM, 'COMMAND=GADD');
  await page.fill('input[name="GNAME"]', 'devs');
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkMessagePage(page, fx.STAFF_VERSION, PROGRAM,
    'グループ名(devs)はすでに登録されています。\n');
  await session.open(PROGRAM, 'COMMAND=GADD');
  await page.fill('input[name="GNAME"]', 'devs2');
  await page.fill('input[name="GID"]', String(gid));
  await session.pressSent('input[type="BUTTON"]');
  await fx.checkMessagePage(page, fx.STAFF_VERSION, PROGRAM,
    `グループＩＤ(${gid})がはすでに登録されています。\n`);
  assert.equal(fx.groupEntry(server.dir, 'devs2'), null);

  const groups = await checkGroupList('COMMAND=GDEL', 'グループ削除', true);
  await fx.screenshot(page, 'staff-group-list-delete');
  assert.ok(groups.some((g) => g.name === 'devs'));
  await page.check('input[type="CHECKBOX"][value="devs"]');
  await page.check('input[type="CHECKBOX"][value="testers"]');
  const logged = fx.logLines(server.dir).length;
  await session.pressSent('input[type="SUBMIT"]');
  await fx.checkFrame(page, fx.STAFF_VERSION, 'グループを削除しました。');
  await fx.screenshot(page, 'staff-group-delete-result');
  const order = groups.map((g) => g.name);
  const ticked = ['devs', 'testers'].sort((a, b) => order.indexOf(a) - order.indexOf(b));
  assert.deepEqual(await fx.tableCells(page),
    [['グループ名', '結果'], ...ticked.map((name) => [name, '削除しました。'])]);
  assert.equal(fx.groupEntry(server.dir, 'devs'), null);
  assert.equal(fx.groupEntry(server.dir, 'testers'), null);
  assert.deepEqual(fx.logLines(server.dir).slice(logged).map((l) => l.split(',').slice(0, 2).join(',')),
    ticked.map((name) => `GDEL,${name}`));
  await checkGroupList('COMMAND=GVIEW', 'グループ一覧', false);
});
