// Fixture of the browser suite: a fresh sandbox served by scripts/serve on
// a free loopback port, headless Chromium, and helpers to drive the pages
// and read the sandbox files.
'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startServer } = require('../js/server.js');

const repo = path.resolve(__dirname, '../..');
const shotDir = path.join(repo, 'build/browser-shots');

// The accounts with known passwords that scripts/serve lays out.
const SANDBOX_PASSWORDS = { alice: 'demo-alice', bob: 'demo-bob' };

const STAFF_VERSION = 'quorvel ver.1.5 staff version ';
const USER_VERSION = 'quorvel ver.1.5 user version ';

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page that records every alert (and accepts it) and every POST body.
async function openSession(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  const alerts = [];
  const posts = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  page.on('request', (request) => {
    if (request.method() === 'POST') posts.push(request.postData() ?? '');
  });
  return {
    page,
    alerts,
    posts,
    // GET the program with a query (without the "?").
    async open(program, query = '') {
      const response = await page.goto(base + program + (query ? `?${query}` : ''));
      assert.equal(response.status(), 200);
      return response;
    },
    // Presses a button whose check must refuse: asserts the alert text (when
    // given), that nothing was posted and that the page stayed; returns the
    // alert text.
    async pressRefused(selector, expected) {
      const url = page.url();
      const sent = posts.length;
      const [dialog] = await Promise.all([page.waitForEvent('dialog'), page.click(selector)]);
      await page.waitForTimeout(50);
      assert.equal(posts.length, sent, `form was posted after the alert "${dialog.message()}"`);
      assert.equal(page.url(), url);
      if (expected !== undefined) assert.equal(dialog.message(), shown(expected));
      return dialog.message();
    },
    // Presses a button that must post the form; waits for the next page.
    async pressSent(selector) {
      const seen = alerts.length;
      const response = page.waitForResponse(
        (r) => r.request().method() === 'POST' && r.request().isNavigationRequest(),
        { timeout: 10000 });
      await page.click(selector);
      let result;
      try {
        result = await response;
      } catch (error) {
        throw new Error(`nothing was posted; alerts: ${JSON.stringify(alerts.slice(seen))}`);
      }
      await page.waitForLoadState('load');
      assert.equal(result.status(), 200);
      assert.deepEqual(alerts.slice(seen), [], 'no alert on a sent form');
      return result;
    },
    close: () => context.close(),
  };
}

// What the browser made of the page.
function pageInfo(page) {
  return page.evaluate(() => ({
    charset: document.characterSet,
    title: document.querySelector('title')?.textContent ?? null,
    generator: document.querySelector('meta[name="GENERATOR"]')?.getAttribute('content') ?? null,
    captions: [...document.querySelectorAll('caption')].map((c) => c.textContent.trim()),
    text: document.body.innerText,
    links: [...document.querySelectorAll('a')].map((a) => ({
      text: a.textContent, href: a.getAttribute('href'),
    })),
  }));
}

// A text of the programs as the browser shows it: encoded to EUC-JP the
// way the compiler encodes the literals, decoded the way the page is
// (so 〜, A1C1, reads as U+FF5E).
const shownCache = new Map();
function shown(text) {
  if (!shownCache.has(text)) {
    const result = spawnSync('iconv', ['-f', 'UTF-8', '-t', 'EUC-JP'], { input: text });
    if (result.status !== 0) throw new Error(`iconv failed on ${text}`);
    shownCache.set(text, new TextDecoder('euc-jp').decode(result.stdout));
  }
  return shownCache.get(text);
}

// Asserts the frame of a page of the program with the given version text;
// returns pageInfo.
async function checkFrame(page, version, caption) {
  const info = await pageInfo(page);
  assert.equal(info.charset, 'EUC-JP');
  assert.equal(info.title, version);
  assert.equal(info.generator, version);
  if (caption !== undefined) assert.deepEqual(info.captions, [shown(caption)]);
  return info;
}

// Asserts a message page: the frame, the message and, when asked, the one
// link back to the program.
async function checkMessagePage(page, version, program, message, backLink = true) {
  const info = await checkFrame(page, version);
  assert.ok(info.text.startsWith(shown(message)),
    `page reads ${JSON.stringify(info.text)}, not ${JSON.stringify(message)}`);
  assert.deepEqual(info.links, backLink ? [{ text: 'ここ', href: `./${program}` }] : []);
  return info;
}

// The table as text cells, row by row, in document order.
function tableCells(page, selector = 'table') {
  return page.$eval(selector, (table) => [...table.rows].map(
    (row) => [...row.cells].map((cell) => cell.innerText.trim())));
}

async function screenshot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
}

// Sandbox files.
function readLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'latin1').split('\n').filter((line) => line !== '');
}

function readAccounts(dir, file) {
  return readLines(path.join(dir, 'etc', file)).map((line) => line.split(':'));
}

function passwdEntry(dir, name) {
  const fields = readAccounts(dir, 'passwd').find((f) => f[0] === name);
  if (!fields) return null;
  const [, , uid, gid, gecos, home, shell] = fields;
  return { name, uid: Number(uid), gid: Number(gid), gecos, home, shell };
}

function shadowHash(dir, name) {
  const fields = readAccounts(dir, 'shadow').find((f) => f[0] === name);
  return fields ? fields[1] : null;
}

function groupEntry(dir, name) {
  const fields = readAccounts(dir, 'group').find((f) => f[0] === name);
  return fields ? { name, gid: Number(fields[2]) } : null;
}

// cfg_file.cfg of the served programs as a map.
function readConfig(dir) {
  const config = {};
  for (const line of readLines(path.join(dir, 'www/cfg_file.cfg'))) {
    if (line.startsWith('#')) continue;
    const at = line.indexOf('=');
    if (at > 0) config[line.slice(0, at)] = line.slice(at + 1);
  }
  return config;
}

function logLines(dir) {
  return readLines(path.join(dir, 'www/quorvel.log'));
}

// crypt(3) of the machine, through perl's builtin.
function crypt(password, setting) {
  const result = spawnSync('perl', ['-e', 'print crypt($ARGV[0], $ARGV[1])', password, setting],
    { encoding: 'latin1' });
  if (result.status !== 0) throw new Error(`perl crypt failed: ${result.stderr}`);
  return result.stdout;
}

// The prefix of the method that /etc/login.defs names for new hashes
// (the last ENCRYPT_METHOD line), else libcrypt's default, yescrypt here;
// '' for DES.
function machineHashPrefix() {
  let method = '';
  if (fs.existsSync('/etc/login.defs')) {
    for (const line of fs.readFileSync('/etc/login.defs', 'latin1').split('\n')) {
      const words = line.trim().split(/[ \t]+/);
      if (words[0] === 'ENCRYPT_METHOD' && words[1]) method = words[1];
    }
  }
  const prefixes = { SHA512: '$6$', SHA256: '$5$', YESCRYPT: '$y$', MD5: '$1$', DES: '' };
  return method in prefixes ? prefixes[method] : '$y$';
}

// A stored hash made from password by the machine's method.
function assertNewHashOf(hash, password) {
  const prefix = machineHashPrefix();
  if (prefix === '') assert.match(hash, /^[./0-9A-Za-z]{13}$/, `not a DES hash: ${hash}`);
  else assert.ok(hash.startsWith(prefix), `not a hash of method ${prefix}: ${hash}`);
  assert.equal(crypt(password, hash), hash, 'stored hash does not match the password');
}

module.exports = {
  SANDBOX_PASSWORDS, STAFF_VERSION, USER_VERSION,
  startServer, launchBrowser, openSession, pageInfo, shown, checkFrame, checkMessagePage,
  tableCells, screenshot,
  readAccounts, passwdEntry, shadowHash, groupEntry, readConfig, logLines, crypt, assertNewHashOf,
};
