// The installed programs as a site runs them: built and installed by the
// commands of README.md (into the build named by QUORVEL_BUILD_DIR),
// served over HTTPS by Apache and then by lighttpd with the
// configurations and commands printed there, the programs set-user-ID
// root for real, run as the web server's user against the real account
// files and shadow-utils; then README.md's log rotation and fail2ban
// filter on what the servers wrote. Each server runs in a private mount
// namespace over a tmpfs copy of /etc, empty tmpfs over /home, the mail
// spool and /var/log, and a tmpfs layer over the install directory's
// parent, so the machine's own files stay untouched; the outer test
// checks that they did.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { freePort } = require('../js/server.js');

const repo = path.resolve(__dirname, '../..');
const buildDir = path.resolve(process.env.QUORVEL_BUILD_DIR || path.join(repo, 'build-deploy'));
const inside = process.env.QUORVEL_DEPLOY_SERVER;

const ACCOUNT_FILES = ['passwd', 'shadow', 'group', 'gshadow', 'subuid', 'subgid'];
const SERVERS = {
  apache: { binary: '/usr/sbin/apache2ctl', htpasswd: '/etc/apache2/quorvel-staff.htpasswd' },
  lighttpd: { binary: '/usr/sbin/lighttpd', htpasswd: '/etc/lighttpd/quorvel-staff.htpasswd' },
};
const SNAKEOIL = { cert: '/etc/ssl/certs/ssl-cert-snakeoil.pem', key: '/etc/ssl/private/ssl-cert-snakeoil.key' };
// The host name the redirect tests send; the redirects must keep it.
const CLIENT_HOST = 'quorvel.example';
const STAFF_USER = 'staff';
const STAFF_PASSWORD = 'Qv-staff-7';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0,
    `${command} ${args.join(' ')}: ${result.error ?? ''}${result.stdout}${result.stderr}`);
  return result.stdout;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function accountSums() {
  const sums = {};
  for (const name of ACCOUNT_FILES) {
    const file = `/etc/${name}`;
    if (fs.existsSync(file)) sums[name] = sha256(file);
  }
  return sums;
}

// The fenced block that follows the marker line in README.md.
function readmeBlock(marker) {
  const lines = fs.readFileSync(path.join(repo, 'README.md'), 'utf8').split('\n');
  const start = lines.indexOf(`<!-- ${marker} -->`);
  assert.ok(start >= 0 && lines[start + 1].startsWith('```'), `README.md has no block "${marker}"`);
  const end = lines.indexOf('```', start + 2);
  assert.ok(end > start, `block "${marker}" of README.md is not closed`);
  return lines.slice(start + 2, end).join('\n') + '\n';
}

// A block's text with each of the given strings replaced, each present.
function adapted(text, replacements) {
  for (const [from, to] of replacements) {
    assert.ok(text.includes(from), `README.md's block lacks ${from}`);
    text = text.split(from).join(to);
  }
  return text;
}

// README.md's install commands: the packages of its apt-get line, and the
// cmake lines with the build directory "build" taken as BUILD.
function installCommands() {
  const commands = readmeBlock('install').split('\n').filter(Boolean);
  const apt = commands.find((line) => line.startsWith('apt-get install '));
  assert.ok(apt, 'the install block names no packages');
  const packages = apt.split(/\s+/).slice(2).filter((word) => !word.startsWith('-'));
  const cmake = commands.filter((line) => line !== apt)
    .map((line) => line.replace(/(?<=\s)build(?=\s|$)/g, buildDir));
  assert.equal(cmake.length, 3, commands.join('\n'));
  assert.match(cmake[2], /^cmake --install /);
  return { packages, build: cmake.slice(0, 2), install: cmake[2] };
}

// A command block's lines but the service (re)start, which the test does
// itself: that one must be the block's last line, a restart.
function serviceCommands(marker, service) {
  const commands = readmeBlock(marker).split('\n').filter(Boolean);
  assert.equal(commands.pop(), `systemctl restart ${service}`);
  return commands;
}

if (!inside) {
  // Outside: one private namespace per server; the machine's account
  // files and mounts must be the same afterwards.
  const isRoot = process.getuid() === 0;
  const canUnshare = isRoot &&
    spawnSync('unshare', ['--mount', '--propagation', 'private', '--pid', '--fork', '--mount-proc',
      'true']).status === 0;
  const skip = !isRoot ? 'needs root' : !canUnshare ? 'unshare --mount --pid does not run here' : false;
  test('installed programs, served for real', { skip }, async (t) => {
    const { packages, build } = installCommands();
    for (const name of packages) {
      assert.match(run('dpkg-query', ['-W', '-f=${Status}', name]), /install ok installed/, name);
    }
    for (const line of build) run('sh', ['-c', `${line} >/dev/null`], { cwd: repo });
    for (const [server, { binary }] of Object.entries(SERVERS)) {
      const missing = !fs.existsSync(binary) && `${binary} is not installed`;
      await t.test(server, { skip: missing }, () => {
        const sums = accountSums();
        const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8');
        const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-deploy-'));
        try {
          // In a PID namespace too: whatever the pass leaves running ends
          // with it.
          const result = spawnSync('unshare', ['--mount', '--propagation', 'private',
            '--pid', '--fork', '--mount-proc', process.execPath, '--test-reporter=spec', __filename], {
            encoding: 'utf8', timeout: 300000,
            env: { ...process.env, NODE_TEST_CONTEXT: '', QUORVEL_DEPLOY_SERVER: server, QUORVEL_DEPLOY_WORK: work,
                   QUORVEL_BUILD_DIR: buildDir },
          });
          assert.equal(result.status, 0, `${server} pass failed:\n${result.stdout}\n${result.stderr}`);
        } finally {
          assert.deepEqual(accountSums(), sums, 'the machine\'s account files changed');
          assert.equal(fs.readFileSync('/proc/self/mountinfo', 'utf8'), mounts);
          assert.deepEqual(fs.readdirSync(work), [], 'the namespace left files behind');
          fs.rmdirSync(work);
        }
      });
    }
  });
} else {
  insideNamespace(inside, process.env.QUORVEL_DEPLOY_WORK);
}

function cacheValue(name) {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const match = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  return match ? match[1] : null;
}

function installDir() {
  const dir = cacheValue('QUORVEL_CGI_DIR');
  return path.isAbsolute(dir) ? dir : path.join(cacheValue('CMAKE_INSTALL_PREFIX'), dir);
}

function tmpfs(target, mode) {
  run('mount', ['-t', 'tmpfs', '-o', `mode=${mode}`, 'quorvel-deploy', target]);
}

// Copies of /etc, empty /home, mail spool and /var/log, and a writable
// layer over the install directory's parent: the install and every
// change land in this namespace only. The repository and the build stay
// where they are, even when they lie below one of these.
function privateMachine(work) {
  const parent = path.dirname(installDir());
  assert.ok(fs.existsSync(parent), `${parent} is missing`);
  tmpfs(work, '0755');  // the server's user reaches its sockets below
  const kept = [...new Set([repo, buildDir])].map((dir, i) => {
    const hold = path.join(work, `kept${i}`);
    fs.mkdirSync(hold);
    run('mount', ['--bind', dir, hold]);
    return [dir, hold];
  });
  const etc = path.join(work, 'etc');
  fs.mkdirSync(etc);
  run('cp', ['-a', '/etc/.', etc]);
  run('mount', ['--bind', etc, '/etc']);
  tmpfs('/home', '0755');
  if (fs.existsSync('/var/mail')) tmpfs('/var/mail', '2775');
  tmpfs('/var/log', '0755');
  // The log directories as the server packages make them.
  fs.mkdirSync('/var/log/apache2', { mode: 0o750 });
  run('chown', ['root:adm', '/var/log/apache2']);
  fs.mkdirSync('/var/log/lighttpd', { mode: 0o750 });
  run('chown', ['www-data:www-data', '/var/log/lighttpd']);
  // Debian's fail2ban enables an sshd jail that wants this file.
  fs.writeFileSync('/var/log/auth.log', '');
  if (fs.existsSync('/run/fail2ban')) tmpfs('/run/fail2ban', '0755');
  for (const layer of ['upper', 'overlay-work']) fs.mkdirSync(path.join(work, layer));
  run('mount', ['-t', 'overlay', 'quorvel-deploy', '-o',
    `lowerdir=${parent},upperdir=${work}/upper,workdir=${work}/overlay-work`, parent]);
  for (const [dir, hold] of kept) {
    const same = (a, b) => a.dev === b.dev && a.ino === b.ino;
    if (fs.existsSync(dir) && same(fs.statSync(dir), fs.statSync(hold))) continue;
    fs.mkdirSync(dir, { recursive: true });
    run('mount', ['--bind', hold, dir]);
  }
}

// The name the snakeoil certificate was made for.
function certificateName() {
  const subject = run('openssl', ['x509', '-in', SNAKEOIL.cert, '-noout', '-subject', '-nameopt', 'sep_multiline']);
  const match = subject.match(/^\s*CN=(.+)$/m);
  assert.ok(match, subject);
  return match[1];
}

// A request over HTTPS to SITE.port (checked against the snakeoil
// certificate under SITE.name), or over plain http to SITE.http.
function request(site, urlPath, { method = 'GET', body = null, auth = false, credentials = null,
  plain = false, headers: extra = {} } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { ...extra };
    if (auth) credentials = `${STAFF_USER}:${STAFF_PASSWORD}`;
    if (credentials !== null) headers.Authorization = 'Basic ' + Buffer.from(credentials).toString('base64');
    if (body !== null) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const options = plain
      ? { host: '127.0.0.1', port: site.http, path: urlPath, method, headers, agent: false }
      : { host: '127.0.0.1', port: site.port, servername: site.name, ca: site.ca, path: urlPath, method,
          headers: { Host: `${site.name}:${site.port}`, ...headers }, agent: false };
    const req = (plain ? http : https).request(options,
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => {
          const bytes = Buffer.concat(chunks);
          resolve({ status: res.statusCode, headers: res.headers, bytes,
                    text: new TextDecoder('euc-jp').decode(bytes) });
        });
      });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
    if (body !== null) req.write(body);
    req.end();
  });
}

function form(fields) {
  return Object.entries(fields).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
}

async function waitForPorts(ports, child, output) {
  for (const port of ports) await waitForPort(port, child, output);
}

async function waitForPort(port, child, output) {
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (up) return;
    if (child.exitCode !== null) throw new Error(`the server ended: ${output()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`the server did not listen on ${port}: ${output()}`);
}

function startChild(command, args, env) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exit = new Promise((resolve) => child.on('exit', resolve));
  return { child, exit, output: () => output };
}

// The server and its starter form one process group.
async function stopChild({ child, exit }) {
  if (child.exitCode === null) {
    process.kill(-child.pid, 'SIGTERM');
    const timer = setTimeout(() => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }, 10000);
    await exit;
    clearTimeout(timer);
  }
}

function staffPasswordFile(file) {
  run('htpasswd', ['-cb', file, STAFF_USER, STAFF_PASSWORD]);
  run('chown', ['root:www-data', file]);
  run('chmod', ['0640', file]);
}

// Apache as Debian ships it, with README.md's configuration enabled by
// README.md's commands; ports 80 and 443 become loopback ports HTTP and
// PORT, runtime files go to WORK. A UTF-8 default charset is switched on
// server-wide, as hardening guides advise.
async function startApache(work, { http: httpPort, port }) {
  fs.writeFileSync('/etc/apache2/sites-available/quorvel.conf',
    adapted(readmeBlock('apache configuration'), [['<VirtualHost *:443>', `<VirtualHost *:${port}>`]]));
  for (const line of serviceCommands('apache commands', 'apache2')) run('sh', ['-c', line]);
  staffPasswordFile(SERVERS.apache.htpasswd);
  fs.appendFileSync('/etc/apache2/conf-available/charset.conf', 'AddDefaultCharset UTF-8\n');
  fs.writeFileSync('/etc/apache2/ports.conf', `Listen 127.0.0.1:${httpPort}\nListen 127.0.0.1:${port}\n`);
  const stock = '/etc/apache2/sites-available/000-default.conf';
  fs.writeFileSync(stock, adapted(fs.readFileSync(stock, 'utf8'), [['<VirtualHost *:80>', `<VirtualHost *:${httpPort}>`]]));
  const runDir = path.join(work, 'apache');
  fs.mkdirSync(runDir);
  fs.appendFileSync('/etc/apache2/envvars',
    `export APACHE_RUN_DIR=${runDir}\nexport APACHE_LOCK_DIR=${runDir}\n` +
    `export APACHE_PID_FILE=${runDir}/apache2.pid\n`);
  run('apache2ctl', ['-t']);
  // In the foreground: apache2ctl start would hand over to systemd.
  const server = startChild('apache2ctl', ['-D', 'FOREGROUND'], { ...process.env, APACHE_STARTED_BY_SYSTEMD: '' });
  await waitForPorts([httpPort, port], server.child, server.output);
  return { name: 'apache2', errorLog: '/var/log/apache2/error.log', jail: 'fail2ban jail apache',
           log: () => `${server.output()}${readIf('/var/log/apache2/error.log')}`,
           stop: () => stopChild(server) };
}

// lighttpd as Debian ships it, README.md's configuration enabled by
// README.md's commands; ports 80 and 443 become loopback ports HTTP and
// PORT, runtime files go to WORK.
async function startLighttpd(work, { http: httpPort, port }) {
  const conf = '/etc/lighttpd/lighttpd.conf';
  const runDir = path.join(work, 'lighttpd');
  fs.mkdirSync(runDir);
  run('chown', ['www-data:www-data', runDir]);  // it opens its log after the switch
  let text = fs.readFileSync(conf, 'utf8');
  const edits = [
    [/^server\.port\s*=.*$/m, `server.port = ${httpPort}\nserver.bind = "127.0.0.1"`],
    [/^server\.pid-file\s*=.*$/m, `server.pid-file = "${runDir}/lighttpd.pid"`],
    [/^include_shell "\/usr\/share\/lighttpd\/use-ipv6\.pl.*$/m, ''],
  ];
  for (const [pattern, replacement] of edits) {
    assert.match(text, pattern);
    text = text.replace(pattern, replacement);
  }
  fs.writeFileSync(conf, text);
  fs.writeFileSync('/etc/lighttpd/conf-available/50-quorvel.conf',
    adapted(readmeBlock('lighttpd configuration'), [['$SERVER["socket"] == ":443"', `$SERVER["socket"] == "127.0.0.1:${port}"`]]));
  for (const line of serviceCommands('lighttpd commands', 'lighttpd')) run('sh', ['-c', line]);
  staffPasswordFile(SERVERS.lighttpd.htpasswd);
  run('lighttpd', ['-tt', '-f', conf]);
  const server = startChild('lighttpd', ['-D', '-f', conf], process.env);
  await waitForPorts([httpPort, port], server.child, server.output);
  const breakage = '/var/log/lighttpd/breakage.log';
  return { name: 'lighttpd', errorLog: breakage, jail: 'fail2ban jail lighttpd',
           log: () => `${server.output()}${readIf('/var/log/lighttpd/error.log')}${readIf(breakage)}`,
           stop: () => stopChild(server) };
}

function readIf(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// Every regular file below /etc with its checksum.
function etcSnapshot() {
  const sums = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.isFile()) sums.set(file, sha256(file));
      else if (entry.isSymbolicLink()) sums.set(file, `-> ${fs.readlinkSync(file)}`);
    }
  };
  walk('/etc');
  return sums;
}

function lines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'latin1').split('\n').filter(Boolean) : [];
}

// Lines of the account files added and removed since the snapshot.
function accountChanges(before) {
  const changes = {};
  for (const name of ACCOUNT_FILES) {
    const was = before[name];
    const now = lines(`/etc/${name}`);
    const added = now.filter((line) => !was.includes(line));
    const removed = was.filter((line) => !now.includes(line));
    if (added.length || removed.length) changes[name] = { added, removed };
  }
  return changes;
}

function perlCrypt(password, hash) {
  return run('perl', ['-e', 'print crypt($ARGV[0], $ARGV[1])', password, hash]);
}

function freeId(file, from) {
  const taken = new Set(lines(file).map((line) => Number(line.split(':')[2])));
  let id = from;
  while (taken.has(id)) id++;
  return id;
}

function webServerUid() {
  return Number(lines('/etc/passwd').find((line) => line.startsWith('www-data:')).split(':')[2]);
}

// Whether a process of the server runs as www-data (real and effective).
function serverRunsAs(comm, uid) {
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      const name = status.match(/^Name:\s*(.*)$/m)[1];
      const ids = status.match(/^Uid:\s*(\d+)\s+(\d+)/m);
      if (name === comm && Number(ids[1]) === uid && Number(ids[2]) === uid) return true;
    } catch { /* ended meanwhile */ }
  }
  return false;
}

function insideNamespace(serverName, work) {
  test(`installed programs served by ${serverName}`, async (t) => {
    privateMachine(work);
    const dir = installDir();
    const before = {};
    for (const name of ACCOUNT_FILES) before[name] = lines(`/etc/${name}`);

    await t.test('cmake --install as the README says', () => {
      run('sh', ['-c', installCommands().install]);
      const www = Number(lines('/etc/group').find((line) => line.startsWith('www-data:')).split(':')[2]);
      const st = fs.statSync(dir);
      assert.equal(st.uid, 0);
      assert.equal(st.mode & 0o022, 0, 'the program directory is writable by others');
      for (const program of ['quorvel.cgi', 'quorvel2.cgi']) {
        const ps = fs.statSync(path.join(dir, program));
        assert.deepEqual([ps.uid, ps.gid, ps.mode & 0o7777], [0, www, 0o4750], program);
        assert.doesNotMatch(run('readelf', ['-S', path.join(dir, program)]), /\.symtab/, `${program} is not stripped`);
      }
    });

    // ssl-cert makes it when installed; a machine whose install could
    // not gets one here, as the README says.
    if (!fs.existsSync(SNAKEOIL.cert)) run('make-ssl-cert', ['generate-default-snakeoil']);
    const site = { http: await freePort(), port: await freePort(), name: certificateName(),
                   ca: fs.readFileSync(SNAKEOIL.cert) };
    const server = serverName === 'apache' ? await startApache(work, site) : await startLighttpd(work, site);
    const etcBefore = etcSnapshot();
    const staff = '/quorvel/quorvel.cgi';
    const self = '/quorvel/quorvel2.cgi';
    const uid = freeId('/etc/passwd', 1990);
    const gid = freeId('/etc/group', 1990);
    const post = (where, fields, auth = where === staff) =>
      request(site, where, { method: 'POST', body: form(fields), auth });
    const framing = (res, what) => {
      assert.equal(res.headers['x-frame-options'], 'DENY', what);
      assert.equal(res.headers['content-security-policy'], "frame-ancestors 'none'", what);
    };
    try {
      await t.test('entry page, logo and headers', async () => {
        const index = await request(site, '/quorvel/');
        assert.equal(index.status, 200);
        assert.equal(index.headers['content-type'], 'text/html');
        assert.deepEqual(index.bytes, fs.readFileSync(path.join(dir, 'index.html')));
        framing(index, 'index.html');
        const logo = await request(site, '/quorvel/logo.gif');
        assert.equal(logo.status, 200);
        assert.equal(logo.headers['content-type'], 'image/gif');
        const start = await request(site, self);
        assert.equal(start.status, 200);
        assert.equal(start.headers['content-type'], 'text/html');
        framing(start, 'quorvel2.cgi');
      });

      await t.test('HTTPS only, with redirects that keep the host', async () => {
        // curl checks the chain with the snakeoil certificate as the CA.
        const curl = (where, ...args) => run('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}',
          '--cacert', SNAKEOIL.cert, '--resolve', `${site.name}:${site.port}:127.0.0.1`, ...args,
          `https://${site.name}:${site.port}${where}`]);
        assert.equal(curl('/quorvel/'), '200');
        assert.equal(curl(staff), '401');
        assert.equal(curl(staff, '-u', `${STAFF_USER}:${STAFF_PASSWORD}`), '200');
        for (const where of ['/quorvel/', self]) {
          assert.equal((await request(site, where)).headers['strict-transport-security'], 'max-age=31536000', where);
        }
        // Plain http reaches no program and asks for no password.
        const change = form({ COMMAND: 'GP_WILLBEADD', GNAME: 'qvplain', GID: String(gid) });
        for (const where of ['/quorvel/', staff, `${staff}?COMMAND=DEL`, `${self}?COMMAND=PASS_FRM`,
          '/quorvel/cfg_file.cfg', '/quorvel']) {
          for (const method of ['GET', 'POST']) {
            const res = await request(site, where, { plain: true, method, body: method === 'POST' ? change : null,
              auth: method === 'POST', headers: { Host: CLIENT_HOST } });
            assert.equal(res.status, 301, `${method} ${where}`);
            assert.equal(res.headers.location, `https://${CLIENT_HOST}${where}`, `${method} ${where}`);
            assert.equal(res.headers['www-authenticate'], undefined, `${method} ${where}`);
          }
        }
        assert.deepEqual(accountChanges(before), {});
        for (const query of ['', '?COMMAND=PASS_FRM']) {
          const res = await request(site, `/quorvel${query}`);
          assert.equal(res.status, 301, query);
          const origin = `https://${site.name}:${site.port}`;
          assert.equal(new URL(res.headers.location, origin).href, `${origin}/quorvel/${query}`, query);
        }
      });

      await t.test('the staff program needs the staff password', async () => {
        for (const where of [staff, `${staff}?COMMAND=DEL`, '/quorvel//quorvel.cgi',
          '/quorvel/./quorvel.cgi', '/quorvel/%71uorvel.cgi', `${staff}/x`]) {
          assert.equal((await request(site, where)).status, 401, where);
        }
        const forged = await post(staff, { COMMAND: 'GP_WILLBEADD', GNAME: 'qvnoauth', GID: String(gid) }, false);
        assert.equal(forged.status, 401);
        assert.equal((await request(site, staff, { credentials: `${STAFF_USER}:wrong` })).status, 401);
        const list = await request(site, staff, { auth: true });
        assert.equal(list.status, 200);
        assert.equal(list.headers['content-type'], 'text/html');
        framing(list, 'quorvel.cgi');
        assert.match(list.text, /<CAPTION><FONT SIZE="\+2">ユーザー一覧<\/FONT><\/CAPTION>/);
        assert.match(list.text, /<TD>root<\/TD>/);
        assert.deepEqual(accountChanges(before), {});
        assert.ok(serverRunsAs(server.name, webServerUid()), `no ${server.name} process runs as www-data`);
      });

      await t.test('a group and a user are added', async () => {
        const group = await post(staff, { COMMAND: 'GP_WILLBEADD', GNAME: 'qvdeploy', GID: String(gid) });
        assert.match(group.text, /グループ登録しました。/, group.text);
        const user = await post(staff, { COMMAND: 'WILLBEADD', NAME: 'qvtaro', PASS: 'Ab3dEf9!',
          UID: String(uid), GID: 'qvdeploy', GCOS: 'Taro', DIR: '/home/', SHELL: '/bin/sh' });
        assert.match(user.text, /ユーザー登録しました。/, user.text);
        const changes = accountChanges(before);
        assert.deepEqual(changes.passwd, { added: [`qvtaro:x:${uid}:${gid}:Taro:/home/qvtaro:/bin/sh`], removed: [] });
        assert.deepEqual(changes.group, { added: [`qvdeploy:x:${gid}:`], removed: [] });
        assert.deepEqual(changes.gshadow, { added: ['qvdeploy:!::'], removed: [] });
        assert.equal(changes.shadow.added.length, 1);
        const hash = changes.shadow.added[0].split(':')[1];
        assert.equal(perlCrypt('Ab3dEf9!', hash), hash);
        // Debian's useradd also gives new accounts subordinate IDs.
        assert.deepEqual(Object.keys(changes).filter((f) => !['subuid', 'subgid'].includes(f)).sort(),
          ['group', 'gshadow', 'passwd', 'shadow']);
        const home = fs.statSync('/home/qvtaro');
        assert.ok(home.isDirectory());
        assert.deepEqual([home.uid, home.gid], [uid, gid]);
      });

      await t.test('.cfg, .log and .lck are refused', async () => {
        assert.ok(fs.existsSync(path.join(dir, 'quorvel.log')));
        // The lock file lives only while a change runs.
        const lock = path.join(dir, 'lock_file.lck');
        const made = !fs.existsSync(lock);
        if (made) fs.writeFileSync(lock, '', { mode: 0o600 });
        try {
          for (const file of ['cfg_file.cfg', 'quorvel.log', 'lock_file.lck']) {
            for (const auth of [false, true]) {
              assert.equal((await request(site, `/quorvel/${file}`, { auth })).status, 403, file);
            }
          }
        } finally {
          if (made) fs.unlinkSync(lock);
        }
      });

      await t.test('the user is changed', async () => {
        const res = await post(staff, { COMMAND: 'TOBEMOD', NAME: 'qvtaro', UID: String(uid), GID: 'qvdeploy',
          CHKGCOS: '1', GCOS: 'Taro Deploy', DIR: '/home/qvtaro', CHKSHELL: '1', SHELL: '/bin/bash' });
        assert.match(res.text, /ユーザー情報を変更しました。/, res.text);
        assert.deepEqual(accountChanges(before).passwd.added,
          [`qvtaro:x:${uid}:${gid}:Taro Deploy:/home/qvtaro:/bin/bash`]);
      });

      await t.test('self-service: forwarding and password', async () => {
        const forward = '/home/qvtaro/.forward';
        const set = await post(self, { COMMAND: 'FORWARD', NAME: 'qvtaro', PASS: 'Ab3dEf9!', SELECT: 'SET',
          EMAIL: 'taro@example.org', KEEP: '1' });
        assert.match(set.text, /にメールの転送先を設定しました。/, set.text);
        assert.equal(fs.readFileSync(forward, 'utf8'), '\\qvtaro,taro@example.org');
        const st = fs.statSync(forward);
        assert.deepEqual([st.uid, st.mode & 0o777], [uid, 0o644]);
        const reset = await post(self, { COMMAND: 'FORWARD', NAME: 'qvtaro', PASS: 'Ab3dEf9!', SELECT: 'RESET' });
        assert.match(reset.text, /転送設定を取り消しました。/, reset.text);
        assert.ok(!fs.existsSync(forward));

        // Two failed logins, the second by a name shaped like the line.
        for (const name of ['qvtaro', 'qvnobody rhost=192.0.2.66']) {
          const wrong = await post(self, { COMMAND: 'PASSWD', NAME: name, PASS: 'Wr0ng!pw', NEWPASS: 'Xy7kLm2?' });
          assert.doesNotMatch(wrong.text, /パスワードを変更しました/, name);
        }
        assert.deepEqual(lines(server.errorLog).filter((line) => line.startsWith('quorvel2: ')), [
          'quorvel2: authentication failure; user=qvtaro rhost=127.0.0.1',
          'quorvel2: authentication failure; user=qvnobody?rhost?192.0.2.66 rhost=127.0.0.1']);
        const res = await post(self, { COMMAND: 'PASSWD', NAME: 'qvtaro', PASS: 'Ab3dEf9!', NEWPASS: 'Xy7kLm2?' });
        assert.match(res.text, /パスワードを変更しました/, res.text);
        const line = lines('/etc/shadow').find((l) => l.startsWith('qvtaro:'));
        const hash = line.split(':')[1];
        assert.equal(perlCrypt('Xy7kLm2?', hash), hash);
        assert.notEqual(perlCrypt('Ab3dEf9!', hash), hash);
      });

      await t.test('the user and the group are deleted', async () => {
        const user = await post(staff, { COMMAND: 'WILLBEDEL', NAME: 'qvtaro' });
        assert.match(user.text, /<TD>qvtaro<\/TD><TD>削除しました。<\/TD>/, user.text);
        assert.ok(!fs.existsSync('/home/qvtaro'));
        const group = await post(staff, { COMMAND: 'GP_WILLBEDEL', GNAME: 'qvdeploy' });
        assert.match(group.text, /削除しました。/, group.text);
        assert.deepEqual(accountChanges(before), {});
      });

      await t.test('the log and /etc hold exactly these changes', () => {
        const log = lines(path.join(dir, 'quorvel.log')).map((line) => line.split(',').slice(0, 3).join(','));
        assert.deepEqual(log, ['GADD,qvdeploy,127.0.0.1', 'ADD,qvtaro,127.0.0.1', 'MOD,qvtaro,127.0.0.1',
          'FORD,qvtaro,127.0.0.1', 'FORD,qvtaro,127.0.0.1', 'CPAS,qvtaro,127.0.0.1',
          'DEL,qvtaro,127.0.0.1', 'GDEL,qvdeploy,127.0.0.1']);
        const after = etcSnapshot();
        const changed = [...new Set([...etcBefore.keys(), ...after.keys()])]
          .filter((file) => etcBefore.get(file) !== after.get(file)).sort();
        // shadow-utils keeps the previous version of each file it rewrote.
        const backups = changed.filter((file) => /^\/etc\/(passwd|shadow|group|gshadow|subuid|subgid)-$/.test(file));
        assert.deepEqual(changed, backups);
      });

      await t.test('logrotate with the README entry; the next change starts a fresh log', async () => {
        const entry = readmeBlock('logrotate');
        const log = path.join(dir, 'quorvel.log');
        assert.ok(entry.startsWith(`${log} {\n`), entry);
        fs.writeFileSync('/etc/logrotate.d/quorvel', entry);
        const kept = fs.readFileSync(log);
        const group = fs.statSync(path.join(dir, 'quorvel.cgi')).gid;
        run('logrotate', ['-s', path.join(work, 'logrotate.status'), '-f', '/etc/logrotate.d/quorvel']);
        assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith('quorvel.log')), []);
        const olddir = entry.match(/^\s*olddir\s+(\S+)$/m)[1];
        const rotated = path.join(olddir, 'quorvel.log.1');
        assert.deepEqual(fs.readFileSync(rotated), kept);
        const od = fs.statSync(olddir);
        assert.deepEqual([od.uid, od.mode & 0o777], [0, 0o750]);

        const added = await post(staff, { COMMAND: 'GP_WILLBEADD', GNAME: 'qvrotate', GID: String(gid) });
        assert.match(added.text, /グループ登録しました。/, added.text);
        // Made by the program itself: root, the programs' group, 0640.
        const fresh = fs.statSync(log);
        assert.deepEqual([fresh.uid, fresh.gid, fresh.mode & 0o7777], [0, group, 0o640]);
        assert.deepEqual(lines(log).map((line) => line.split(',').slice(0, 3).join(',')), ['GADD,qvrotate,127.0.0.1']);
        assert.deepEqual(fs.readFileSync(rotated), kept);
        const gone = await post(staff, { COMMAND: 'GP_WILLBEDEL', GNAME: 'qvrotate' });
        assert.match(gone.text, /削除しました。/, gone.text);
        assert.equal((await request(site, '/quorvel/quorvel.log')).status, 403);
      });

      await t.test('fail2ban with the README filter and jail finds the failed logins', async () => {
        // Apache logs a refused path as asked for: a forged line in it must
        // not count.
        const forged = '/quorvel/quorvel2: authentication failure; user=x rhost=192.0.2.99 x.cfg';
        assert.equal((await request(site, encodeURI(forged))).status, 403);
        if (serverName === 'apache') assert.ok(readIf(server.errorLog).includes('rhost=192.0.2.99 x.cfg'));
        const filter = '/etc/fail2ban/filter.d/quorvel2.conf';
        fs.writeFileSync(filter, readmeBlock('fail2ban filter'));
        const jail = readmeBlock(server.jail);
        fs.writeFileSync('/etc/fail2ban/jail.d/quorvel2.local', jail);
        const check = spawnSync('fail2ban-client', ['-t'], { encoding: 'utf8' });
        assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
        assert.equal(jail.match(/^logpath = (\S+) tail$/m)?.[1], server.errorLog);
        const found = run('fail2ban-regex', ['-o', 'ip', server.errorLog, filter]).split('\n').filter(Boolean);
        assert.deepEqual(found, ['127.0.0.1', '127.0.0.1']);
      });
    } finally {
      await server.stop();
      // Shown by the outer test when this pass fails.
      process.stderr.write(`${server.name} log:\n${server.log()}\n`);
    }
  });
}
