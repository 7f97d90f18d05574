// Load through the demo's web server: 200 user additions and 200
// forwarding changes from 16 parallel clients on loopback. Every request
// gets a whole page; the log holds exactly one intact line per completed
// change; every added account is in the sandbox.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { decodeEucJp } = require('./harness.js');
const { startServer } = require('./server.js');

const ADDS = 200;
const FORWARDS = 200;
const CLIENTS = 16;
const BUSY_TRIES = 4;  // an add that found the staff turn busy is sent again
const BUSY = 'ほかの変更を処理しているため、受け付けられませんでした。何も変更していません。';

function post(port, file, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/' + file,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded',
                 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode,
                                         page: decodeEucJp(Buffer.concat(chunks)) }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.setTimeout(60000, () => request.destroy(new Error('request timed out')));
    request.end(body);
  });
}

function assertWhole(response, what) {
  assert.strictEqual(response.status, 200, what);
  assert.match(response.page, /^<HTML>\n/, what);
  assert.match(response.page, /<\/BODY>\n<\/HTML>\n$/, what);
}

// Runs jobs with at most CLIENTS of them at a time.
async function runParallel(jobs) {
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) await jobs[next++]();
  };
  await Promise.all(Array.from({ length: CLIENTS }, worker));
}

// No bound on the whole run: a busy machine takes longer, and a request
// that hangs still fails at its own time-out.
test('parallel additions and forwarding changes through the web server', async () => {
  const server = await startServer();
  const { dir, port } = server;
  try {
    const added = [];
    const forwards = { alice: 0, bob: 0 };
    const jobs = [];
    for (let i = 0; i < ADDS; i++) {
      const name = 'load' + String(i).padStart(3, '0');
      jobs.push(async () => {
        const body = `COMMAND=WILLBEADD&NAME=${name}&PASS=pw${i}&UID=&GID=projects` +
                     `&GCOS=Load+${i}&DIR=${encodeURIComponent(dir + '/home/')}` +
                     '&SHELL=%2Fbin%2Fsh&SYSTEM_UID=999';
        for (let attempt = 1; ; attempt++) {
          const response = await post(port, 'quorvel.cgi', body);
          assertWhole(response, `add ${name}`);
          if (response.page.includes('ユーザー登録しました。')) {
            added.push(name);
            return;
          }
          // Staff changes take turns; one that waited too long changed
          // nothing and is sent again (a busy machine, not a fault). Any
          // other page is a failed add.
          assert.ok(response.page.includes(BUSY), `add ${name}: unexpected page: ${response.page}`);
          assert.ok(attempt < BUSY_TRIES, `add ${name} found the turn busy ${BUSY_TRIES} times`);
        }
      });
    }
    for (let i = 0; i < FORWARDS; i++) {
      const user = i % 2 ? 'bob' : 'alice';
      jobs.push(async () => {
        const body = `COMMAND=FORWARD&NAME=${user}&PASS=demo-${user}&SELECT=SET` +
                     `&EMAIL=${user}${i}%40example.org${i % 3 ? '' : '&KEEP=1'}`;
        const response = await post(port, 'quorvel2.cgi', body);
        assertWhole(response, `forward ${user} ${i}`);
        assert.ok(response.page.includes('にメールの転送先を設定しました。'),
                  `forward ${user} ${i}: unexpected page: ${response.page}`);
        forwards[user]++;
      });
    }
    // Interleave the two kinds of change.
    const mixed = [];
    for (let i = 0; i < ADDS; i++) mixed.push(jobs[i], jobs[ADDS + i]);
    await runParallel(mixed);

    assert.strictEqual(added.length, ADDS);
    const log = fs.readFileSync(path.join(dir, 'www/quorvel.log'), 'latin1');
    assert.ok(log.endsWith('\n'));
    const lines = log.slice(0, -1).split('\n');
    const line = /^(ADD|FORD),([a-z0-9]+),127\.0\.0\.1,\d{4}\/\d\d\/\d\d \d\d:\d\d$/;
    const count = { ADD: {}, FORD: {} };
    for (const text of lines) {
      const m = line.exec(text);
      assert.ok(m, `broken log line: ${JSON.stringify(text)}`);
      count[m[1]][m[2]] = (count[m[1]][m[2]] || 0) + 1;
    }
    assert.strictEqual(lines.length, ADDS + FORWARDS);
    for (const name of added) assert.strictEqual(count.ADD[name], 1, `ADD lines of ${name}`);
    assert.deepStrictEqual(count.FORD, forwards);

    const passwd = fs.readFileSync(path.join(dir, 'etc/passwd'), 'latin1');
    const accounts = new Set(passwd.split('\n').map((l) => l.split(':')[0]));
    for (const name of added) assert.ok(accounts.has(name), `${name} missing from passwd`);
    // The last forwarding of each account left one whole file.
    for (const user of ['alice', 'bob']) {
      const forward = fs.readFileSync(path.join(dir, 'home', user, '.forward'), 'latin1');
      assert.match(forward, new RegExp(`^(\\\\${user},)?${user}\\d+@example\\.org$`));
    }
  } finally {
    await server.stop();
  }
});
