// The entry page index.html beside the programs: shown at the server's
// root, and each of its links opens the page it names.
'use strict';
const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const fx = require('./fixture');

let server;
let browser;
let session;

before(async () => {
  server = await fx.startServer();
  browser = await fx.launchBrowser();
  session = await fx.openSession(browser, server.base);
});

after(async () => {
  await session?.close();
  await browser?.close();
  await server?.stop();
});

// Each link: its address, the version text and the caption of the page.
const LINKS = [
  ['./quorvel.cgi?COMMAND=VIEW', fx.STAFF_VERSION, 'ユーザー一覧'],
  ['./quorvel.cgi?COMMAND=ADD', fx.STAFF_VERSION, 'ユーザー登録'],
  ['./quorvel.cgi?COMMAND=MOD', fx.STAFF_VERSION, 'ユーザー情報変更'],
  ['./quorvel.cgi?COMMAND=DEL', fx.STAFF_VERSION, 'ユーザー削除'],
  ['./quorvel.cgi?COMMAND=GVIEW', fx.STAFF_VERSION, 'グループ一覧'],
  ['./quorvel.cgi?COMMAND=GADD', fx.STAFF_VERSION, 'グループ登録'],
  ['./quorvel.cgi?COMMAND=GDEL', fx.STAFF_VERSION, 'グループ削除'],
  ['./quorvel2.cgi?COMMAND=PASS_FRM', fx.USER_VERSION, 'パスワード変更'],
  ['./quorvel2.cgi?COMMAND=FRD_FRM', fx.USER_VERSION, 'メール転送設定'],
];

test('the entry page links every entry page of both programs', async () => {
  const { page } = session;
  await session.open('');
  const info = await fx.pageInfo(page);
  assert.equal(info.charset, 'EUC-JP');
  assert.deepEqual(info.links.map((link) => link.href), LINKS.map(([href]) => href));
  assert.ok(await page.$eval('img', (img) => img.complete && img.naturalWidth > 0), 'logo not shown');
  await fx.screenshot(page, 'index');

  for (const [href, version, caption] of LINKS) {
    await session.open('');
    await Promise.all([page.waitForNavigation(), page.click(`a[href="${href}"]`)]);
    assert.equal(page.url(), new URL(href, server.base).href);
    const shown = await fx.checkFrame(page, version);
    assert.equal(shown.captions[0], fx.shown(caption), href);
  }
});
