// The self-service program quorvel2 driven in Chromium through the demo
// server.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const fx = require('./fixture');

const PROGRAM = 'quorvel2.cgi';
const BUTTON = 'input[type="BUTTON"]';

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

async function fill(fields) {
  for (const [name, value] of Object.entries(fields)) {
    await session.page.fill(`input[name="${name}"]`, value);
  }
}

const wrongPassword = (name) => `アカウント(${name})のパスワードが正しくありません。\n`;

test('the start page shows the logo alone', async () => {
  const { page } = session;
  await session.open(PROGRAM);
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, '', false);
  const logo = await page.$eval('img', (img) => ({
    src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0,
  }));
  assert.deepEqual(logo, { src: 'logo.gif', loaded: true });
  await fx.screenshot(page, 'user-start');
});

async function openPasswdForm() {
  await session.open(PROGRAM, 'COMMAND=PASS_FRM');
  await fx.checkFrame(session.page, fx.USER_VERSION, 'パスワード変更');
}

async function submitPasswd(fields) {
  await openPasswdForm();
  await fill(fields);
  await session.pressSent(BUTTON);
}

// A forwarding request; returns the page's text.
async function submitForward(fields, { cancel = false, keep = false } = {}) {
  await session.open(PROGRAM, 'COMMAND=FRD_FRM');
  await fx.checkFrame(session.page, fx.USER_VERSION, 'メール転送設定');
  await fill(fields);
  if (cancel) await session.page.check('input[name="SELECT"][value="RESET"]');
  if (keep) await session.page.check('input[name="KEEP"]');
  await session.pressSent(BUTTON);
}

test('the password form refuses in the browser, then the server decides', async () => {
  const { page } = session;
  const old = fx.SANDBOX_PASSWORDS.alice;
  await openPasswdForm();
  await fx.screenshot(page, 'user-passwd-form');
  const cases = [
    [{ NAME: '' }, 'ユーザー名が入力されていません。'],
    [{ NEWPASS: '' }, 'パスワードが入力されていません。'],
    [{ NEWPASS: 'ab1' }, 'パスワードは6〜8文字にしてください'],
    [{ NEWPASS: 'abc~123' }, 'パスワードに使用できない文字が含まれています'],
    [{ NEWPASS: 'abcdef' }, 'パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。'],
    [{ PASS: 'same1pw', NEWPASS: 'same1pw' }, '現パスワードと、新パスワードが同じです。'],
  ];
  for (const [change, alert] of cases) {
    await openPasswdForm();
    await fill({ NAME: 'alice', PASS: old, NEWPASS: 'alic3new', ...change });
    assert.equal(await session.pressRefused(BUTTON), fx.shown(alert),
      `alert for ${JSON.stringify(change)}`);
  }

  const stored = fx.shadowHash(server.dir, 'alice');
  await submitPasswd({ NAME: 'alice', PASS: 'wrong-pw', NEWPASS: 'alic3new' });
  const refused = await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, wrongPassword('alice'));
  assert.doesNotMatch(refused.text, /wrong-pw|alic3new/);
  await fx.screenshot(page, 'user-error-page');
  await submitPasswd({ NAME: 'nosuch', PASS: 'wrong-pw', NEWPASS: 'alic3new' });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, 'アカウント(nosuch)は登録されていません。\n');
  assert.equal(fx.shadowHash(server.dir, 'alice'), stored, 'a refused change leaves the hash');
  assert.deepEqual(fx.logLines(server.dir), []);

  await submitPasswd({ NAME: 'alice', PASS: old, NEWPASS: 'alic3new' });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, 'パスワードを変更しました\n');
  await fx.screenshot(page, 'user-passwd-result');
  fx.assertNewHashOf(fx.shadowHash(server.dir, 'alice'), 'alic3new');
  assert.match(fx.logLines(server.dir).at(-1), /^CPAS,alice,127\.0\.0\.1,\d{4}\/\d\d\/\d\d \d\d:\d\d$/);

  // The back link leads to the start page.
  await Promise.all([page.waitForEvent('load'), page.click('a')]);
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, '', false);

  // The new password now authenticates and the old one no longer does.
  await submitForward({ NAME: 'alice', PASS: old }, { cancel: true });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, wrongPassword('alice'));
  await submitForward({ NAME: 'alice', PASS: 'alic3new' }, { cancel: true });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, '転送設定を取り消しました。\n');
});

test('forwarding is set with and without a kept copy, and cancelled', async () => {
  const { page } = session;
  const password = fx.SANDBOX_PASSWORDS.bob;
  const account = fx.passwdEntry(server.dir, 'bob');
  const forward = path.join(account.home, '.forward');
  assert.ok(account.home.startsWith(`${server.dir}/`), 'the home lies in the sandbox');
  const logged = fx.logLines(server.dir).length;

  await session.open(PROGRAM, 'COMMAND=FRD_FRM');
  await fx.checkFrame(page, fx.USER_VERSION, 'メール転送設定');
  await fx.screenshot(page, 'user-forward-form');
  assert.equal(await page.isChecked('input[name="SELECT"][value="SET"]'), true);
  assert.equal(await page.isChecked('input[name="KEEP"]'), false);
  const cases = [
    [{ NAME: '' }, 'ユーザー名が入力されていません。'],
    [{ EMAIL: '' }, '転送先が入力されていません。'],
    [{ EMAIL: 'Bob@example.org' }, '転送先に使用できない文字(B)が含まれています'],
    [{ EMAIL: 'bob@exa mple.org' }, '転送先に使用できない文字( )が含まれています'],
  ];
  for (const [change, alert] of cases) {
    await session.open(PROGRAM, 'COMMAND=FRD_FRM');
    await fill({ NAME: 'bob', PASS: password, EMAIL: 'bob@mail.example.org', ...change });
    assert.equal(await session.pressRefused(BUTTON), fx.shown(alert),
      `alert for ${JSON.stringify(change)}`);
  }

  // Refused by the server: a wrong password, the account's own address.
  await submitForward({ NAME: 'bob', PASS: 'wrong-pw', EMAIL: 'bob@mail.example.org' });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, wrongPassword('bob'));
  await submitForward({ NAME: 'bob', PASS: password, EMAIL: `bob@${config.DOMAIN ?? ''}` });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM,
    '転送先に現在と同じアドレスを指定することはできません。\n');
  await fx.screenshot(page, 'user-forward-refused');
  assert.equal(fs.existsSync(forward), false);
  assert.equal(fx.logLines(server.dir).length, logged);

  const checkFile = (bytes) => {
    assert.equal(fs.readFileSync(forward, 'latin1'), bytes);
    const stat = fs.lstatSync(forward);
    assert.ok(stat.isFile());
    assert.deepEqual({ uid: stat.uid, gid: stat.gid, mode: stat.mode & 0o7777 },
      { uid: account.uid, gid: account.gid, mode: 0o644 });
  };

  await submitForward({ NAME: 'bob', PASS: password, EMAIL: 'bob@mail.example.org' });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM,
    'bob@mail.example.orgにメールの転送先を設定しました。\n');
  await fx.screenshot(page, 'user-forward-result');
  checkFile('bob@mail.example.org');

  await submitForward({ NAME: 'bob', PASS: password, EMAIL: 'b.o-b+2@mail.example.org' },
    { keep: true });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM,
    'bob,b.o-b+2@mail.example.orgにメールの転送先を設定しました。\n');
  checkFile('\\bob,b.o-b+2@mail.example.org');

  // Cancelling sends whatever EMAIL holds, an empty one included.
  await submitForward({ NAME: 'bob', PASS: password, EMAIL: '' }, { cancel: true });
  await fx.checkMessagePage(page, fx.USER_VERSION, PROGRAM, '転送設定を取り消しました。\n');
  await fx.screenshot(page, 'user-forward-cancelled');
  assert.equal(fs.existsSync(forward), false);
  assert.deepEqual(fx.logLines(server.dir).slice(logged).map((line) => line.split(',').slice(0, 3).join(',')),
    ['FORD,bob,127.0.0.1', 'FORD,bob,127.0.0.1', 'FORD,bob,127.0.0.1']);
});
