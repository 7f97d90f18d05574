// End to end through the real web server: scripts/serve lays out a
// sandbox and runs lighttpd on a free loopback port; the requests go
// through lighttpd's CGI interface to the built programs.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { decodeEucJp } = require('./harness.js');
const { startServer } = require('./server.js');

const repo = path.resolve(__dirname, '../..');
const isRoot = process.getuid && process.getuid() === 0;

function request(port, urlPath, { method = 'GET', body = null } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (body !== null) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, method, headers,
                               agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
                                    body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(60000, () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
    if (body !== null) req.write(body);
    req.end();
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
    socket.setTimeout(10000, () => { socket.destroy(); resolve(false); });
  });
}

test('staff program through lighttpd', { skip: !isRoot && 'needs root' }, async (t) => {
  const realPasswd = fs.readFileSync('/etc/passwd');
  const realGroup = fs.readFileSync('/etc/group');
  const server = await startServer();
  const { dir, port } = server;
  try {
    await t.test('start page is the sandbox user list', async () => {
      const res = await request(port, '/quorvel.cgi');
      assert.strictEqual(res.status, 200);
      assert.strictEqual(res.headers['content-type'], 'text/html');
      const page = decodeEucJp(res.body);
      assert.match(page, /<CAPTION><FONT SIZE="\+2">ユーザー一覧<\/FONT><\/CAPTION>/);
      const names = [...page.matchAll(/<TR><TD>\d+<\/TD>\n<TD>([^<]*)<\/TD>/g)].map((m) => m[1]);
      assert.deepStrictEqual(names, ['root', 'daemon', 'nobody', 'alice', 'bob', 'carol']);
      assert.ok(page.includes(`<TD NOWRAP>${dir}/home/alice</TD>`));
    });

    await t.test('a POST body reaches the program', async () => {
      const res = await request(port, '/quorvel.cgi', { method: 'POST', body: 'COMMAND=DEFAULT' });
      assert.strictEqual(res.status, 200);
      assert.match(decodeEucJp(res.body), /ユーザー一覧/);
    });

    // carol's primary group, users (100), lies at or below SYSTEMGID.
    await t.test('the configuration is read: only users above the bounds but nobody are offered', async () => {
      const page = decodeEucJp((await request(port, '/quorvel.cgi?COMMAND=MOD')).body);
      const offered = [...page.matchAll(/<INPUT TYPE="RADIO" NAME="NAME" VALUE="([^"]*)">/g)]
        .map((m) => m[1]);
      assert.deepStrictEqual(offered, ['alice', 'bob']);
    });

    await t.test('adding and deleting a user changes only the sandbox', async () => {
      const add = await request(port, '/quorvel.cgi', {
        method: 'POST',
        body: `COMMAND=WILLBEADD&NAME=zed&PASS=secret1&UID=1500&GID=projects&GCOS=Zed` +
              `&DIR=${encodeURIComponent(`${dir}/home/`)}&SHELL=%2Fbin%2Fsh`,
      });
      assert.strictEqual(add.status, 200);
      assert.match(decodeEucJp(add.body), /ユーザー登録しました。/);
      const passwd = fs.readFileSync(path.join(dir, 'etc/passwd'), 'latin1');
      assert.ok(passwd.includes(`zed:x:1500:1100:Zed:${dir}/home/zed:/bin/sh\n`), passwd);
      assert.ok(fs.statSync(path.join(dir, 'home/zed')).isDirectory());

      const del = await request(port, '/quorvel.cgi', { method: 'POST', body: 'COMMAND=WILLBEDEL&NAME=zed' });
      // The sandbox lies below /tmp, which anybody may write: userdel
      // runs without -r and the home stays.
      assert.match(decodeEucJp(del.body),
                   /<TD>zed<\/TD><TD>削除しました。ホームディレクトリーは削除できませんでした。<\/TD>/);
      assert.ok(!fs.readFileSync(path.join(dir, 'etc/passwd'), 'latin1').includes('zed:'));
      assert.ok(fs.statSync(path.join(dir, 'home/zed')).isDirectory());
      assert.deepStrictEqual(fs.readFileSync('/etc/passwd'), realPasswd);
      assert.deepStrictEqual(fs.readFileSync('/etc/group'), realGroup);
    });

    await t.test('a home outside the sandbox is refused', async () => {
      const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-outside-'));
      try {
        const res = await request(port, '/quorvel.cgi', {
          method: 'POST',
          body: `COMMAND=WILLBEADD&NAME=yves&UID=1501&GID=projects` +
                `&DIR=${encodeURIComponent(`${outside}/`)}&SHELL=%2Fbin%2Fsh`,
        });
        // Refused before useradd runs: the home lies outside DEF_DIR.
        assert.match(decodeEucJp(res.body),
                     /はDEF_DIR\(.*\)か、その下にあってrootだけが書き込めるディレクトリーではありません。登録できません。/);
        assert.deepStrictEqual(fs.readdirSync(outside), []);
        for (const home of [`${dir}/home/../../x`, '/home/yves']) {
          const run = spawnSync(path.join(dir, 'bin/useradd'), ['-d', home, 'yves']);
          assert.notStrictEqual(run.status, 0, home);
        }
        assert.ok(!fs.readFileSync(path.join(dir, 'etc/passwd'), 'latin1').includes('yves'));
      } finally {
        fs.rmSync(outside, { recursive: true, force: true });
      }
    });

    await t.test('the serving directory', async () => {
      const cfg = fs.statSync(path.join(dir, 'www/cfg_file.cfg'));
      assert.strictEqual(cfg.uid, 0);
      assert.strictEqual(cfg.mode & 0o777, 0o644);
      const logo = await request(port, '/logo.gif');
      assert.strictEqual(logo.status, 200);
      assert.strictEqual(logo.headers['content-type'], 'image/gif');
      assert.deepStrictEqual(logo.body, fs.readFileSync(path.join(repo, 'www/logo.gif')));
      for (const hidden of ['/cfg_file.cfg', '/quorvel.log']) {
        assert.strictEqual((await request(port, hidden)).status, 403, hidden);
      }
      const self = await request(port, '/quorvel2.cgi');
      assert.strictEqual(self.status, 200);
      assert.strictEqual(self.headers['content-type'], 'text/html');
      assert.match(decodeEucJp(self.body), /quorvel ver\.1\.5 user version /);
      const index = await request(port, '/');
      assert.strictEqual(index.status, 200);
      assert.strictEqual(index.headers['content-type'], 'text/html');
      assert.match(decodeEucJp(index.body), /<A HREF="\.\/quorvel2\.cgi\?COMMAND=PASS_FRM">パスワード変更<\/A>/);
    });

    await t.test('no page may be framed', async () => {
      for (const where of ['/', '/quorvel.cgi', '/quorvel.cgi?COMMAND=GADD', '/quorvel2.cgi', '/logo.gif']) {
        const res = await request(port, where);
        assert.strictEqual(res.headers['x-frame-options'], 'DENY', where);
        assert.strictEqual(res.headers['content-security-policy'], "frame-ancestors 'none'", where);
      }
    });
  } finally {
    await server.stop();
  }

  await t.test('SIGTERM stops the server', async () => {
    // lighttpd itself exits: 0, or 1 when a connection was still closing.
    const { code, signal } = server.exited();
    assert.strictEqual(signal, null);
    assert.ok(code === 0 || code === 1, `exit code ${code}`);
    assert.throws(() => process.kill(server.pid, 0), { code: 'ESRCH' });
    assert.strictEqual(await connects(port), false);
  });
});
