// The Debian package as a site runs it: installed with apt-get from the
// .deb named by QUORVEL_DEB, served over HTTPS on ports 80 and 443 by
// Apache (beside Debian's default-ssl site) and then by lighttpd with the
// configurations the package ships, enabled by the commands of README.md,
// the programs set-user-ID root for real, run as the web server's user
// against the real account files and shadow-utils; then the shipped log
// rotation, fail2ban banning through nftables, an upgrade to a repacked
// newer version under a running request, the removal and the purge. Each
// server runs in private mount, network and PID namespaces, over overlays
// of /etc, /usr and /var (dpkg's database among them) and empty tmpfs
// over /run, /home, the mail spool and /var/log, so the machine's own
// files, package database and firewall stay untouched; the outer test
// checks the account files, the package list and the mounts.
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

const repo = path.resolve(__dirname, '../..');
const inside = process.env.QUORVEL_DEPLOY_SERVER;

const ACCOUNT_FILES = ['passwd', 'shadow', 'group', 'gshadow', 'subuid', 'subgid'];
const SERVERS = {
  apache: { binary: '/usr/sbin/apache2ctl', htpasswd: '/etc/apache2/quorvel-staff.htpasswd' },
  lighttpd: { binary: '/usr/sbin/lighttpd', htpasswd: '/etc/lighttpd/quorvel-staff.htpasswd' },
};
// The second loopback address the banned client sends from; fail2ban
// never bans the machine's own 127.0.0.1.
const STRANGER = '127.0.0.2';
const SNAKEOIL = { cert: '/etc/ssl/certs/ssl-cert-snakeoil.pem', key: '/etc/ssl/private/ssl-cert-snakeoil.key' };
// The host name the redirect tests send; the redirects must keep it.
const CLIENT_HOST = 'quorvel.example';
const STAFF_USER = 'staff';
const STAFF_PASSWORD = 'Qv-staff-7';
// Each namespace's whole run, killed with its namespace when it is over.
const PASS_TIMEOUT = 900000;
// Any one command the test runs.
const COMMAND_TIMEOUT = 300000;
// A quick command's bound.
const QUICK = { timeout: 60000, killSignal: 'SIGKILL' };
const APT_ENV = { DEBIAN_FRONTEND: 'noninteractive', APT_LISTCHANGES_FRONTEND: 'none' };

function run(command, args, options = {}) {
  const result = spawnSync(command, args,
    { encoding: 'utf8', timeout: COMMAND_TIMEOUT, killSignal: 'SIGKILL', ...options });
  assert.equal(result.status, 0,
    `${command} ${args.join(' ')}: ${result.error ?? ''}${result.signal ?? ''}${result.stdout}${result.stderr}`);
  return result.stdout;
}

// The same without blocking the event loop, so that requests go on
// meanwhile.
function runAsync(command, args, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), COMMAND_TIMEOUT);
    child.on('error', reject);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      if (status === 0) resolve(output);
      else reject(new Error(`${command} ${args.join(' ')}: ${status ?? signal}\n${output}`));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until CHECK() holds; fails with WHAT after TIMEOUT ms.
async function waitFor(check, what, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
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

// The machine's package database as dpkg lists it, and its status file.
function packageState() {
  return { list: run('dpkg', ['-l']), status: sha256('/var/lib/dpkg/status'),
           overrides: run('dpkg-statoverride', ['--list']) };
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

// A text with each of the given strings replaced, each present.
function adapted(text, replacements) {
  for (const [from, to] of replacements) {
    assert.ok(text.includes(from), `the text lacks ${from}`);
    text = text.split(from).join(to);
  }
  return text;
}

// The packages of a block's apt-get line.
function blockPackages(marker) {
  const apt = readmeBlock(marker).split('\n').find((line) => line.startsWith('apt-get install '));
  assert.ok(apt, `the block "${marker}" names no packages`);
  return apt.split(/\s+/).slice(2).filter((word) => !word.startsWith('-') && !word.startsWith('./'));
}

// A command block of README.md as one shell script, but the service
// restart, which the test does itself: that one must be the block's last
// line.
function runServiceCommands(marker, service, replacements = []) {
  const commands = adapted(readmeBlock(marker), replacements).split('\n').filter(Boolean);
  assert.equal(commands.pop(), `systemctl restart ${service}`);
  run('sh', ['-ec', commands.join('\n')]);
}

if (!inside) {
  // Outside: one private namespace per server; the machine's account
  // files, package database and mounts must be the same afterwards.
  const deb = process.env.QUORVEL_DEB && path.resolve(process.env.QUORVEL_DEB);
  const isRoot = process.getuid() === 0;
  const unshare = ['--mount', '--propagation', 'private', '--net', '--pid', '--fork', '--kill-child',
    '--mount-proc'];
  const canUnshare = isRoot && spawnSync('unshare', [...unshare, 'true'], QUICK).status === 0;
  const skip = !isRoot ? 'needs root' : !canUnshare ? 'unshare --mount --net --pid does not run here'
    : !deb ? 'QUORVEL_DEB names no package' : false;
  test('the package installed and served for real', { skip }, async (t) => {
    assert.match(path.basename(deb), /^quorvel_[^_]+_[^_]+\.deb$/);
    const needed = ['apache install', 'lighttpd install', 'fail2ban install'].flatMap(blockPackages);
    for (const name of needed) {
      assert.match(run('dpkg-query', ['-W', '-f=${Status}', name]), /install ok installed/, name);
    }
    for (const [server, { binary }] of Object.entries(SERVERS)) {
      const missing = !fs.existsSync(binary) && `${binary} is not installed`;
      await t.test(server, { skip: missing }, () => {
        const sums = accountSums();
        const packages = packageState();
        const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8');
        const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-deploy-'));
        try {
          // In a network namespace of its own, so that the servers take 80
          // and 443 and no ban reaches the machine's firewall; in a PID
          // namespace too: whatever the pass leaves running ends with it,
          // and with the pass's deadline (--kill-child, SIGKILL: unshare
          // ignores SIGTERM).
          const result = spawnSync('unshare', [...unshare, process.execPath, '--test-reporter=spec', __filename], {
            encoding: 'utf8', timeout: PASS_TIMEOUT, killSignal: 'SIGKILL',
            env: { ...process.env, NODE_TEST_CONTEXT: '', QUORVEL_DEPLOY_SERVER: server, QUORVEL_DEPLOY_WORK: work,
                   QUORVEL_DEB: deb },
          });
          assert.equal(result.status, 0,
            `${server} pass failed (${result.signal ?? result.status}):\n${result.stdout}\n${result.stderr}`);
          assert.match(result.stdout, /^ℹ pass [1-9]\d*$/m, 'the pass ran no test');
          assert.match(result.stdout, /^ℹ fail 0$/m);
        } finally {
          assert.deepEqual(accountSums(), sums, 'the machine\'s account files changed');
          assert.deepEqual(packageState(), packages, 'the machine\'s package database changed');
          assert.equal(fs.readFileSync('/proc/self/mountinfo', 'utf8'), mounts);
          assert.deepEqual(fs.readdirSync(work), [], 'the namespace left files behind');
          fs.rmdirSync(work);
        }
      });
    }
  });
} else {
  insideNamespace(inside, process.env.QUORVEL_DEPLOY_WORK, process.env.QUORVEL_DEB);
}

function tmpfs(target, mode) {
  run('mount', ['-t', 'tmpfs', '-o', `mode=${mode}`, 'quorvel-deploy', target]);
}

// DIR with a writable layer below WORK over it.
function overlay(work, dir) {
  const layer = path.join(work, `layer${dir.replace(/\//g, '_')}`);
  for (const sub of ['upper', 'work']) fs.mkdirSync(path.join(layer, sub), { recursive: true });
  run('mount', ['-t', 'overlay', 'quorvel-deploy', '-o',
    `lowerdir=${dir},upperdir=${layer}/upper,workdir=${layer}/work`, dir]);
}

// Loopback up; the package and its repacked successor in WORK; writable
// layers over /etc, /usr and /var (so dpkg's database, debconf's and
// fail2ban's state too); empty /run, /home, mail spool and /var/log: the
// install and every change land in these namespaces only. Returns the
// paths of the two packages.
function privateMachine(work, deb) {
  run('ip', ['link', 'set', 'lo', 'up']);
  tmpfs(work, '0755');
  const first = path.join(work, path.basename(deb));
  fs.copyFileSync(deb, first);
  for (const dir of ['/etc', '/usr', '/var']) overlay(work, dir);
  // The servers' and fail2ban's run-time files; no journal runs here.
  tmpfs('/run', '0755');
  fs.mkdirSync('/run/lock', { mode: 0o1777 });
  fs.chmodSync('/run/lock', 0o1777);
  tmpfs('/home', '0755');
  if (fs.existsSync('/var/mail')) tmpfs('/var/mail', '2775');
  tmpfs('/var/log', '0755');
  // The log directories as the server packages make them.
  fs.mkdirSync('/var/log/apache2', { mode: 0o750 });
  run('chown', ['root:adm', '/var/log/apache2']);
  fs.mkdirSync('/var/log/lighttpd', { mode: 0o750 });
  run('chown', ['www-data:www-data', '/var/log/lighttpd']);
  fs.mkdirSync('/var/log/apt', { recursive: true });
  // Maintainer scripts start no service here (this test starts them
  // itself), as in a chroot.
  fs.writeFileSync('/usr/sbin/policy-rc.d', '#!/bin/sh\nexit 101\n', { mode: 0o755 });
  return { first, second: repacked(work, first) };
}

// The same package under a newer version: unpacked and built again, not
// rebuilt from the sources.
function repacked(work, deb) {
  const tree = path.join(work, 'repack');
  run('dpkg-deb', ['-R', deb, tree]);
  const control = path.join(tree, 'DEBIAN', 'control');
  const version = fs.readFileSync(control, 'utf8').match(/^Version: (\S+)$/m)[1];
  const newer = `${version}+deploy1`;
  fs.writeFileSync(control, fs.readFileSync(control, 'utf8').replace(/^Version: .*$/m, `Version: ${newer}`));
  const out = path.join(work, `quorvel_${newer}_${path.basename(deb).split('_')[2]}`);
  run('dpkg-deb', ['-b', tree, out]);
  fs.rmSync(tree, { recursive: true });
  return out;
}

function apt(...args) {
  return run('apt-get', ['-y', '-q', '--no-install-recommends', ...args], { env: { ...process.env, ...APT_ENV } });
}

function installedVersion() {
  const result = spawnSync('dpkg-query', ['-W', '-f=${Status} ${Version}', 'quorvel'], { encoding: 'utf8', ...QUICK });
  return result.status === 0 ? result.stdout : '';
}

// The package's own files (not its directories), as dpkg-deb lists them.
function packageFiles(deb) {
  return run('sh', ['-c', 'dpkg-deb --fsys-tarfile "$1" | tar -t', 'sh', deb])
      .split('\n').filter((name) => name && !name.endsWith('/')).map((name) => name.replace(/^\./, ''));
}

// The name the snakeoil certificate was made for.
function certificateName() {
  const subject = run('openssl', ['x509', '-in', SNAKEOIL.cert, '-noout', '-subject', '-nameopt', 'sep_multiline']);
  const match = subject.match(/^\s*CN=(.+)$/m);
  assert.ok(match, subject);
  return match[1];
}

// A request over HTTPS to port 443 (checked against the snakeoil
// certificate under SITE.name), or over plain http to port 80.
function request(site, urlPath, { method = 'GET', body = null, auth = false, credentials = null,
  plain = false, headers: extra = {}, timeout = 20000, address = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { ...extra };
    if (auth) credentials = `${STAFF_USER}:${STAFF_PASSWORD}`;
    if (credentials !== null) headers.Authorization = 'Basic ' + Buffer.from(credentials).toString('base64');
    if (body !== null) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const options = plain
      ? { host: address, port: 80, path: urlPath, method, headers, agent: false }
      : { host: address, port: 443, servername: site.name, ca: site.ca, path: urlPath, method,
          headers: { Host: site.name, ...headers }, agent: false };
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
    req.setTimeout(timeout, () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
    if (body !== null) req.write(body);
    req.end();
  });
}

function form(fields) {
  return Object.entries(fields).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
}

// curl to URL (its host resolved to 127.0.0.1): the status code, "000"
// when no answer came, and curl's exit status.
function curl(site, url, ...args) {
  const result = spawnSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10',
    '--cacert', SNAKEOIL.cert, '--resolve', `${site.name}:443:127.0.0.1`,
    '--resolve', `${site.name}:80:127.0.0.1`, ...args, url], { encoding: 'utf8', ...QUICK });
  return { code: result.stdout, status: result.status, error: result.stderr };
}

// Whether anything accepts a connection on ADDRESS:PORT.
function listening(port, address = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect(port, address);
    socket.setTimeout(10000, () => { socket.destroy(); resolve(false); });
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

async function waitForPorts(ports, child, output) {
  for (const port of ports) await waitForPort(port, child, output);
}

async function waitForPort(port, child, output) {
  for (let i = 0; i < 200; i++) {
    if (await listening(port)) return;
    if (child.exitCode !== null) throw new Error(`the server ended: ${output()}`);
    await sleep(50);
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

// One run of a server: started, and listening on PORTS. Its starter
// may end before the server itself: a stop waits for both.
async function startRun(server, command, args, env, ports = [80, 443]) {
  const child = startChild(command, args, env);
  server.runs.push(child);
  server.stop = async () => {
    await stopChild(child);
    await waitFor(() => !processRuns(server.name), `${server.name} to end`, 30000);
  };
  for (const port of ports) {
    await waitFor(async () => {
      if (child.child.exitCode !== null) throw new Error(`the server ended: ${child.output()}`);
      return listening(port);
    }, `${server.name} to listen on ${port}: ${child.output()}`);
  }
}

function runOutput(server) {
  return server.runs.map((child) => child.output()).join('');
}

// The site's name in the package's Apache site: the certificate's name,
// as an administrator sets it.
function nameApacheSite(site) {
  const file = '/etc/apache2/sites-available/quorvel.conf';
  fs.writeFileSync(file, adapted(fs.readFileSync(file, 'utf8'),
    [['ServerName quorvel.example.org', `ServerName ${site.name}`]]));
}

// Apache as Debian ships it on its stock ports, Debian's default-ssl
// site enabled, as on a machine that serves HTTPS already (enabled
// before the package is installed), then the package's site enabled by
// README.md's commands. A UTF-8 default charset is switched on
// server-wide, as hardening guides advise.
function prepareApache() {
  run('a2enmod', ['ssl']);
  run('a2ensite', ['default-ssl']);
  fs.appendFileSync('/etc/apache2/conf-available/charset.conf', 'AddDefaultCharset UTF-8\n');
}

async function startApache(site) {
  nameApacheSite(site);
  runServiceCommands('apache commands', 'apache2');
  staffPasswordFile(SERVERS.apache.htpasswd);
  run('apache2ctl', ['-t']);
  const errorLog = '/var/log/apache2/error.log';
  const server = { name: 'apache2', errorLog, jail: 'quorvel2-apache', runs: [] };
  // In the foreground: apache2ctl start would hand over to systemd.
  server.start = (ports) => startRun(server, 'apache2ctl', ['-D', 'FOREGROUND'],
    { ...process.env, APACHE_STARTED_BY_SYSTEMD: '' }, ports);
  server.restart = async (ports) => { await server.stop(); await server.start(ports); };
  server.log = () => `${runOutput(server)}${readIf(errorLog)}`;
  await server.start();
  return server;
}

// lighttpd as Debian ships it on its stock port 80, the package's
// configuration enabled by README.md's commands.
async function startLighttpd() {
  const conf = '/etc/lighttpd/lighttpd.conf';
  runServiceCommands('lighttpd commands', 'lighttpd');
  staffPasswordFile(SERVERS.lighttpd.htpasswd);
  run('lighttpd', ['-tt', '-f', conf]);
  const breakage = '/var/log/lighttpd/breakage.log';
  const server = { name: 'lighttpd', errorLog: breakage, jail: 'quorvel2-lighttpd', runs: [] };
  server.start = (ports) => startRun(server, 'lighttpd', ['-D', '-f', conf], process.env, ports);
  server.restart = async (ports) => { await server.stop(); await server.start(ports); };
  server.log = () => `${runOutput(server)}${readIf('/var/log/lighttpd/error.log')}${readIf(breakage)}`;
  await server.start();
  return server;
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

// A login by su, as an unprivileged user, through the machine's PAM
// stack: whether USER got in with PASSWORD.
function suLogin(user, password) {
  const result = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
    'su', user, '-c', 'id -un'], { input: `${password}\n`, encoding: 'utf8', cwd: '/',
    env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' }, ...QUICK });
  if (result.status === 0) {
    assert.match(result.stdout, new RegExp(`(^|\\s)${user}\n$`), result.stdout);
    return true;
  }
  assert.match(result.stderr, /Authentication failure/, result.stderr);
  return false;
}

// The prefix of the hash method that /etc/login.defs names.
function loginDefsPrefix() {
  const method = fs.readFileSync('/etc/login.defs', 'utf8').match(/^ENCRYPT_METHOD\s+(\S+)/m)?.[1] ?? 'DES';
  const prefixes = { DES: '', MD5: '$1$', SHA256: '$5$', SHA512: '$6$', YESCRYPT: '$y$' };
  assert.ok(method in prefixes, method);
  return { method, prefix: prefixes[method] };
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

function insideNamespace(serverName, work, deb) {
  test(`the package served by ${serverName}`, async (t) => {
    const debs = privateMachine(work, deb);
    const files = packageFiles(debs.first);
    const stockLighttpd = fs.readFileSync('/etc/lighttpd/lighttpd.conf', 'utf8');
    const overrides = run('dpkg-statoverride', ['--list']);
    const before = {};
    for (const name of ACCOUNT_FILES) before[name] = lines(`/etc/${name}`);
    const www = () => Number(lines('/etc/group').find((line) => line.startsWith('www-data:')).split(':')[2]);
    let dir = null;
    const installed = () => {
      const st = fs.statSync(dir);
      assert.deepEqual([st.uid, st.mode & 0o7777], [0, 0o755], dir);
      for (const program of ['quorvel.cgi', 'quorvel2.cgi']) {
        const ps = fs.statSync(path.join(dir, program));
        assert.deepEqual([ps.uid, ps.gid, ps.mode & 0o7777], [0, www(), 0o4750], program);
        assert.doesNotMatch(run('readelf', ['-S', path.join(dir, program)]), /\.symtab/, `${program} is not stripped`);
      }
    };
    if (serverName === 'apache') prepareApache();
    // A machine whose ssl-cert could not make its certificate: the
    // package's install makes it.
    for (const file of [SNAKEOIL.cert, SNAKEOIL.key]) fs.rmSync(file, { force: true });

    await t.test('apt-get installs the package, which enables nothing itself', () => {
      apt('install', debs.first);
      assert.match(installedVersion(), /^install ok installed /);
      const cgi = run('dpkg', ['-L', 'quorvel']).split('\n').find((file) => file.endsWith('/quorvel.cgi'));
      dir = path.dirname(cgi);
      installed();
      // The sample, put in place as a file of one name, root's.
      const cfg = path.join(dir, 'cfg_file.cfg');
      const cs = fs.lstatSync(cfg);
      assert.ok(cs.isFile());
      assert.deepEqual([cs.uid, cs.gid, cs.mode & 0o7777, cs.nlink], [0, 0, 0o644, 1]);
      assert.deepEqual(fs.readFileSync(cfg), fs.readFileSync('/usr/share/quorvel/cfg_file.cfg'));
      assert.ok(!files.includes(cfg), 'cfg_file.cfg is a file of the package');
      assert.ok(fs.existsSync(SNAKEOIL.cert) && fs.existsSync(SNAKEOIL.key), 'no snakeoil certificate');
      // The site, the configuration and the jails wait for the administrator.
      assert.notEqual(spawnSync('a2query', ['-q', '-s', 'quorvel'], QUICK).status, 0, 'the Apache site is enabled');
      assert.ok(!fs.existsSync('/etc/lighttpd/conf-enabled/50-quorvel.conf'), 'the lighttpd configuration is enabled');
      for (const jail of ['quorvel2-apache', 'quorvel2-lighttpd']) {
        assert.match(fs.readFileSync(`/etc/fail2ban/jail.d/${jail}.conf`, 'utf8'), /^enabled = false$/m, jail);
      }
      const conffiles = run('dpkg-query', ['-W', '-f=${Conffiles}', 'quorvel']).split('\n')
        .map((line) => line.trim().split(' ')[0]).filter(Boolean).sort();
      assert.deepEqual(conffiles, ['/etc/apache2/sites-available/quorvel.conf', '/etc/fail2ban/filter.d/quorvel2.conf',
        '/etc/fail2ban/jail.d/quorvel2-apache.conf', '/etc/fail2ban/jail.d/quorvel2-lighttpd.conf',
        '/etc/lighttpd/conf-available/50-quorvel.conf', '/etc/logrotate.d/quorvel']);
      // The modes are the package's own: no override registered.
      assert.equal(run('dpkg-statoverride', ['--list']), overrides);
    });

    await t.test('the filter counts a failed login, never a line of a command\'s output', () => {
      // The programs show each line of a command's output after
      // "PROGRAM: COMMAND: ", control bytes as "?": a command that prints
      // a failed login's line must not have its address banned.
      const sample = path.join(work, 'filter-sample.log');
      fs.writeFileSync(sample, [
        'quorvel: useradd: quorvel2: authentication failure; user=x rhost=198.51.100.77',
        'quorvel: usermod: ?quorvel2: authentication failure; user=x rhost=198.51.100.77',
        'quorvel2: usermod: quorvel2: authentication failure; user=x rhost=198.51.100.77',
        'quorvel: userdel: quorvel2: authentication failure; user=x rhost=198.51.100.77?',
        'quorvel: groupadd: x?quorvel2: authentication failure; user=x rhost=198.51.100.77',
        'quorvel2: authentication failure; user=x rhost=198.51.100.77',
      ].join('\n') + '\n');
      const found = run('fail2ban-regex', ['-o', 'ip', sample, '/etc/fail2ban/filter.d/quorvel2.conf']);
      assert.deepEqual(found.split('\n').filter(Boolean), ['198.51.100.77']);
      fs.unlinkSync(sample);
    });

    const site = { name: certificateName(), ca: fs.readFileSync(SNAKEOIL.cert) };
    const origin = `https://${site.name}`;
    const server = serverName === 'apache' ? await startApache(site) : await startLighttpd();
    const etcBefore = etcSnapshot();
    const staff = '/quorvel/quorvel.cgi';
    const self = '/quorvel/quorvel2.cgi';
    const uid = freeId('/etc/passwd', 1990);
    const gid = freeId('/etc/group', 1990);
    const hashes = {};
    const post = (where, fields, auth = where === staff, options = {}) =>
      request(site, where, { method: 'POST', body: form(fields), auth, ...options });
    // HTTPS answers below /quorvel, whatever their status, carry these.
    const protectedAnswer = (res, what) => {
      assert.equal(res.headers['strict-transport-security'], 'max-age=31536000', what);
      assert.equal(res.headers['x-frame-options'], 'DENY', what);
      assert.equal(res.headers['content-security-policy'], "frame-ancestors 'none'", what);
    };
    // Nothing below /quorvel answers but the pages and the logo.
    const refusedNames = async (names) => {
      for (const name of names) {
        for (const auth of [false, true]) {
          const res = await request(site, `/quorvel/${name}`, { auth });
          assert.equal(res.status, 403, `${name}${auth ? ' with the staff password' : ''}`);
          protectedAnswer(res, name);
        }
      }
    };
    try {
      await t.test('entry page, logo and headers', async () => {
        const index = await request(site, '/quorvel/');
        assert.equal(index.status, 200);
        assert.equal(index.headers['content-type'], 'text/html');
        assert.deepEqual(index.bytes, fs.readFileSync(path.join(dir, 'index.html')));
        const logo = await request(site, '/quorvel/logo.gif');
        assert.equal(logo.status, 200);
        assert.equal(logo.headers['content-type'], 'image/gif');
        const start = await request(site, self);
        assert.equal(start.status, 200);
        assert.equal(start.headers['content-type'], 'text/html');
        const answers = [['/quorvel/', 200], ['/quorvel/logo.gif', 200], [self, 200], [staff, 401],
          ['/quorvel/cfg_file.cfg', 403], ['/quorvel', 301], ['/quorvel?COMMAND=PASS_FRM', 301]];
        for (const [where, status] of answers) {
          const res = await request(site, where);
          assert.equal(res.status, status, where);
          protectedAnswer(res, `${status} of ${where}`);
        }
        protectedAnswer(await request(site, staff, { auth: true }), 'the staff list');
      });

      await t.test('HTTPS only, with redirects that keep the host', async () => {
        // curl checks the chain with the snakeoil certificate as the CA.
        assert.equal(curl(site, `${origin}/quorvel/`).code, '200');
        assert.equal(curl(site, `${origin}${staff}`).code, '401');
        assert.equal(curl(site, `${origin}${staff}`, '-u', `${STAFF_USER}:${STAFF_PASSWORD}`).code, '200');
        if (serverName === 'apache') {
          // Any other name, the address among them, is default-ssl's.
          assert.equal(curl(site, 'https://127.0.0.1/quorvel/', '-k').code, '404');
          assert.equal(curl(site, 'https://127.0.0.1/', '-k').code, '200');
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
          assert.equal(new URL(res.headers.location, origin).href, `${origin}/quorvel/${query}`, query);
        }
      });

      await t.test('the staff program needs the staff password', async () => {
        for (const where of [staff, `${staff}?COMMAND=DEL`, '/quorvel//quorvel.cgi',
          '/quorvel/./quorvel.cgi', '/quorvel/%71uorvel.cgi']) {
          assert.equal((await request(site, where)).status, 401, where);
        }
        // A path after the program's name: Apache runs the program with it
        // (behind the password), lighttpd answers only the names themselves.
        assert.equal((await request(site, `${staff}/x`)).status, serverName === 'apache' ? 401 : 403);
        const forged = await post(staff, { COMMAND: 'GP_WILLBEADD', GNAME: 'qvnoauth', GID: String(gid) }, false);
        assert.equal(forged.status, 401);
        assert.equal((await request(site, staff, { credentials: `${STAFF_USER}:wrong` })).status, 401);
        const list = await request(site, staff, { auth: true });
        assert.equal(list.status, 200);
        assert.equal(list.headers['content-type'], 'text/html');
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
        hashes.added = changes.shadow.added[0].split(':')[1];
        // Debian's useradd also gives new accounts subordinate IDs.
        assert.deepEqual(Object.keys(changes).filter((f) => !['subuid', 'subgid'].includes(f)).sort(),
          ['group', 'gshadow', 'passwd', 'shadow']);
        const home = fs.statSync('/home/qvtaro');
        assert.ok(home.isDirectory());
        assert.deepEqual([home.uid, home.gid], [uid, gid]);
        assert.equal(suLogin('qvtaro', 'Ab3dEf9!'), true, 'the new account takes its password');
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
        hashes.changed = lines('/etc/shadow').find((l) => l.startsWith('qvtaro:')).split(':')[1];
        // A login proves it: the new password gets in, the old one no more.
        assert.equal(suLogin('qvtaro', 'Xy7kLm2?'), true, 'the new password is refused');
        assert.equal(suLogin('qvtaro', 'Ab3dEf9!'), false, 'the old password still logs in');
      });

      await t.test('.cfg, .log and the lock files are refused', async () => {
        assert.ok(fs.existsSync(path.join(dir, 'quorvel.log')));
        // The programs made their turn files; no page takes lock_file.lck.
        for (const file of ['staff_turn.lck', 'account_turn.lck']) {
          const st = fs.statSync(path.join(dir, file));
          assert.deepEqual([st.uid, st.mode & 0o7777], [0, 0o600], file);
        }
        const lock = path.join(dir, 'lock_file.lck');
        assert.ok(!fs.existsSync(lock));
        fs.writeFileSync(lock, '', { mode: 0o600 });
        try {
          for (const file of ['cfg_file.cfg', 'quorvel.log', 'staff_turn.lck', 'account_turn.lck', 'lock_file.lck']) {
            for (const auth of [false, true]) {
              assert.equal((await request(site, `/quorvel/${file}`, { auth })).status, 403, file);
            }
          }
        } finally {
          fs.unlinkSync(lock);
        }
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

      await t.test('new passwords are hashed with the method of /etc/login.defs', () => {
        const { method, prefix } = loginDefsPrefix();
        for (const [what, hash] of Object.entries(hashes)) {
          if (prefix === '') assert.match(hash, /^[./0-9A-Za-z]{13}$/, `${what}: ${hash}, not ${method}`);
          else assert.ok(hash.startsWith(prefix), `${what}: ${hash}, not ${method} (${prefix})`);
        }
        assert.deepEqual(Object.keys(hashes), ['added', 'changed']);
      });

      await t.test('HTTPS on [::1] as on 127.0.0.1', async () => {
        const index = await request(site, '/quorvel/', { address: '::1' });
        assert.equal(index.status, 200);
        protectedAnswer(index, 'the entry page over IPv6');
        assert.equal((await request(site, staff, { address: '::1' })).status, 401);
        assert.equal((await request(site, staff, { address: '::1', auth: true })).status, 200);
        const plain = await request(site, '/quorvel/', { address: '::1', plain: true, headers: { Host: CLIENT_HOST } });
        assert.equal(plain.status, 301);
        assert.equal(plain.headers.location, `https://${CLIENT_HOST}/quorvel/`);
      });

      await t.test('logrotate with the package\'s entry, every name of the log refused meanwhile', async () => {
        const entryFile = '/etc/logrotate.d/quorvel';
        const entry = fs.readFileSync(entryFile, 'utf8');
        const log = path.join(dir, 'quorvel.log');
        assert.equal(entry.match(/^(\S+) \{$/m)?.[1], log, entry);
        // The names a rotation may give the log in its own directory, and
        // those of files dpkg and the maintainer scripts unpack or write.
        const names = ['quorvel.log', 'quorvel.log.tmp', 'quorvel.log.1', 'quorvel.log.1.gz', 'quorvel.log-20261216',
          'quorvel.cgi.dpkg-new', 'quorvel.cgi.dpkg-tmp', 'quorvel2.cgi.dpkg-new', 'cfg_file.cfg.dpkg-tmp',
          'index.html.dpkg-new'];
        const kept = fs.readFileSync(log);
        const group = fs.statSync(path.join(dir, 'quorvel.cgi')).gid;
        const answers = [];
        let rotating = true;
        const asking = (async () => {
          while (rotating) {
            for (const name of names) answers.push([name, (await request(site, `/quorvel/${name}`)).status]);
          }
        })();
        try {
          await runAsync('logrotate', ['-s', path.join(work, 'logrotate.status'), '-f', entryFile]);
        } finally {
          rotating = false;
          await asking;
        }
        assert.ok(answers.length >= names.length, 'no request ran during the rotation');
        assert.deepEqual(answers.filter(([, status]) => status !== 403), []);
        assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith('quorvel.log')), []);
        const olddir = entry.match(/^\s*olddir\s+(\S+)$/m)[1];
        const rotated = path.join(olddir, 'quorvel.log.1');
        assert.deepEqual(fs.readFileSync(rotated), kept);
        const od = fs.statSync(olddir);
        assert.deepEqual([od.uid, od.mode & 0o777], [0, 0o750]);

        // Each of these names, present, is refused too.
        for (const name of names) fs.copyFileSync(rotated, path.join(dir, name));
        try {
          await refusedNames(names);
        } finally {
          for (const name of names) fs.rmSync(path.join(dir, name), { force: true });
        }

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

      await t.test('fail2ban with the package\'s filter and jail bans a guessing address', async () => {
        // Apache logs a refused path as asked for: a forged line in it must
        // not count.
        const forged = '/quorvel/quorvel2: authentication failure; user=x rhost=192.0.2.99 x.cfg';
        assert.equal((await request(site, encodeURI(forged))).status, 403);
        if (serverName === 'apache') assert.ok(readIf(server.errorLog).includes('rhost=192.0.2.99 x.cfg'));
        // Another CGI program could write whole lines; none runs, neither
        // Debian's /cgi-bin/ nor a .cgi in the document root.
        const forger = '#!/bin/sh\necho "quorvel2: authentication failure; user=x rhost=203.0.113.9" >&2\n' +
          'printf "Content-Type: text/plain\\n\\nforged\\n"\n';
        for (const file of ['/usr/lib/cgi-bin/forge', '/var/www/html/forge.cgi']) {
          if (fs.existsSync(path.dirname(file))) fs.writeFileSync(file, forger, { mode: 0o755 });
        }
        for (const url of ['http://127.0.0.1/cgi-bin/forge', 'http://127.0.0.1/forge.cgi',
          'https://127.0.0.1/cgi-bin/forge', 'https://127.0.0.1/forge.cgi', `${origin}/cgi-bin/forge`]) {
          const res = spawnSync('curl', ['-sSk', '--max-time', '10', url], { encoding: 'utf8', timeout: 30000 });
          assert.doesNotMatch(res.stdout, /^forged$/m, url);
        }
        assert.ok(!readIf(server.errorLog).includes('203.0.113.9'), 'another CGI program ran');

        const filter = '/etc/fail2ban/filter.d/quorvel2.conf';
        const jailFile = `/etc/fail2ban/jail.d/${server.jail}.conf`;
        runServiceCommands('fail2ban enable', 'fail2ban', [['quorvel2-apache', server.jail]]);
        const jail = fs.readFileSync(jailFile, 'utf8');
        assert.match(jail, new RegExp(`^\\[${server.jail}\\]$`, 'm'));
        assert.match(jail, /^enabled = true$/m);
        // No syslog daemon writes auth.log here, as on a machine with
        // the journal alone: the README's step for that case applies.
        assert.ok(!fs.existsSync('/var/log/auth.log'));
        fs.writeFileSync('/etc/fail2ban/jail.d/sshd-journal.local', readmeBlock('fail2ban sshd journal'));
        const check = spawnSync('fail2ban-client', ['-t'], { encoding: 'utf8', timeout: 60000 });
        assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
        assert.equal(jail.match(/^logpath = (\S+) tail$/m)?.[1], server.errorLog);
        const found = run('fail2ban-regex', ['-o', 'ip', server.errorLog, filter]).split('\n').filter(Boolean);
        assert.deepEqual(found, ['127.0.0.1', '127.0.0.1']);

        // Started directly (no systemd here); it reads the log from its end.
        run('fail2ban-client', ['start']);
        try {
          const jails = run('fail2ban-client', ['status']).match(/Jail list:\s*(.*)$/m)[1].split(/,\s*/);
          for (const name of [server.jail, 'sshd']) assert.ok(jails.includes(name), `no jail ${name}: ${jails}`);
          // Each jail bans through an action whose tool is installed.
          const tools = { nftables: 'nft', iptables: 'iptables', ufw: 'ufw', firewallcmd: 'firewall-cmd' };
          for (const name of [server.jail, 'sshd']) {
            const actions = run('fail2ban-client', ['get', name, 'actions']).split('\n').slice(1)
              .flatMap((line) => line.split(/[,\s]+/)).map((word) => word.replace(/^[`|-]+/, '')).filter(Boolean);
            assert.ok(actions.length > 0, `${name} has no action`);
            for (const action of actions) {
              assert.ok(fs.existsSync(`/etc/fail2ban/action.d/${action}.conf`), `${name}: ${action}`);
              const tool = tools[action.split('-')[0]];
              assert.ok(tool, `${name}: ${action} bans through no known tool`);
              assert.equal(spawnSync('sh', ['-c', `command -v ${tool}`], QUICK).status, 0, `${name}: ${action} needs ${tool}`);
            }
          }
          const banned = () => run('fail2ban-client', ['status', server.jail]).match(/Banned IP list:\s*(.*)$/m)[1]
            .split(/\s+/).filter(Boolean);
          const maxretry = Number(jail.match(/^maxretry = (\d+)$/m)[1]);
          const from = (address, url, ...args) => curl(site, url, '--interface', address, ...args);
          for (let i = 0; i < maxretry; i++) {
            const guess = from(STRANGER, `${origin}${self}`, '--data',
              form({ COMMAND: 'PASSWD', NAME: 'qvguess', PASS: `Wr0ng!${i}`, NEWPASS: 'Xy7kLm2?' }));
            assert.equal(guess.code, '200', `guess ${i}: ${guess.error}`);
          }
          await waitFor(() => banned().includes(STRANGER), 'the ban', 60000);
          assert.deepEqual(banned(), [STRANGER]);
          assert.match(run('nft', ['list', 'ruleset']), new RegExp(STRANGER.replace(/\./g, '\\.')));
          for (const url of [`${origin}/quorvel/`, `http://${site.name}/quorvel/`]) {
            const refused = from(STRANGER, url);
            assert.equal(refused.code, '000', `${url} answered the banned address`);
            assert.notEqual(refused.status, 0);
            assert.equal(from('127.0.0.1', url).code, url.startsWith('https') ? '200' : '301', url);
          }
          run('fail2ban-client', ['set', server.jail, 'unbanip', STRANGER]);
          assert.deepEqual(banned(), []);
          assert.equal(from(STRANGER, `${origin}/quorvel/`).code, '200');
        } finally {
          spawnSync('fail2ban-client', ['stop'], { timeout: 60000, killSignal: 'SIGKILL' });
        }
      });

      await t.test('an upgrade to a newer package under a running request and a stream of requests', async () => {
        // The site's own settings, its edit of a configuration file, and its log.
        const cfg = path.join(dir, 'cfg_file.cfg');
        const log = path.join(dir, 'quorvel.log');
        fs.appendFileSync(cfg, '# kept by upgrades\nSORT=SORT_BY_NAME\n');
        const kept = [cfg, log, ...(serverName === 'apache' ? ['/etc/apache2/sites-available/quorvel.conf'] : [])]
          .map((file) => [file, fs.readFileSync(file)]);
        const was = fs.statSync(path.join(dir, 'quorvel.cgi'));
        const newer = run('dpkg-deb', ['-f', debs.second, 'Version']).trim();

        // A staff change held waiting for its turn while the upgrade runs.
        const turnFile = path.join(dir, 'staff_turn.lck');
        const holder = startChild('flock', [turnFile, 'sleep', '600'], process.env);
        const answers = [];
        let upgrading = true;
        let held;
        let asking = null;
        try {
          await waitFor(() => spawnSync('flock', ['-n', turnFile, 'true'], QUICK).status !== 0, 'the turn to be held', 30000);
          held = post(staff, { COMMAND: 'GP_WILLBEADD', GNAME: 'qvupgrade', GID: String(gid) }, true,
            { timeout: 120000 });
          held.catch(() => {});
          await waitFor(() => processRuns('quorvel.cgi'), 'the held request to start', 30000);
          // Requests of every kind while dpkg replaces the files.
          asking = (async () => {
            const kinds = [[self, {}], ['/quorvel/', {}], [`${staff}?COMMAND=GVIEW`, { auth: true }],
              ['/quorvel/logo.gif', {}]];
            while (upgrading) {
              for (const [where, options] of kinds) {
                const res = await request(site, where, options);
                answers.push([where, res.status, res.text.length, res.text.includes('root権限を得ることができませんでした')]);
              }
            }
          })();
          await runAsync('apt-get', ['-y', '-q', '--no-install-recommends', 'install', debs.second],
            { ...process.env, ...APT_ENV });
          assert.ok(processRuns('quorvel.cgi'), 'the held request ended before the upgrade was done');
        } finally {
          upgrading = false;
          await asking;
          await stopChild(holder);
        }
        const res = await held;
        assert.match(res.text, /グループ登録しました。/, res.text);
        assert.ok(answers.length > 0, 'no request ran during the upgrade');
        // Never a 500, never a program without its set-user-ID bit.
        assert.deepEqual(answers.filter(([, status, length, unprivileged]) => status !== 200 || length === 0 ||
          unprivileged), []);
        assert.equal(installedVersion(), `install ok installed ${newer}`);
        installed();
        assert.notEqual(fs.statSync(path.join(dir, 'quorvel.cgi')).ino, was.ino, 'the program was not replaced');
        for (const [file, bytes] of kept) {
          const now = fs.readFileSync(file);
          if (file === log) assert.deepEqual(now.subarray(0, bytes.length), bytes, file);
          else assert.deepEqual(now, bytes, file);
        }
        assert.match(lines(log).at(-1), /^GADD,qvupgrade,127\.0\.0\.1,/);
        const list = await request(site, `${staff}?COMMAND=GVIEW`, { auth: true });
        assert.match(list.text, /<TD>qvupgrade<\/TD>/, list.text);
        const gone = await post(staff, { COMMAND: 'GP_WILLBEDEL', GNAME: 'qvupgrade' });
        assert.match(gone.text, /削除しました。/, gone.text);
      });

      await t.test('apt-get remove leaves no /quorvel and nothing plain on 443', async () => {
        const quorvelGone = async () => {
          for (const where of ['/quorvel/', '/quorvel', '/quorvel/quorvel.cgi']) {
            assert.equal((await request(site, where, { plain: true })).status, 404, `http ${where}`);
          }
        };
        const modules = () => run('apache2ctl', ['-M']);
        apt('remove', 'quorvel');
        assert.match(installedVersion(), /^deinstall ok config-files /);
        for (const file of ['quorvel.cgi', 'quorvel2.cgi', 'index.html', 'logo.gif']) {
          assert.ok(!fs.existsSync(path.join(dir, file)), file);
        }
        // Kept until a purge.
        assert.ok(fs.existsSync(path.join(dir, 'cfg_file.cfg')));
        if (serverName === 'apache') {
          assert.notEqual(spawnSync('a2query', ['-q', '-s', 'quorvel'], QUICK).status, 0, 'the site is still enabled');
          await server.restart([80, 443]);
          assert.doesNotMatch(modules(), /cgid_module|headers_module/);
          // default-ssl still serves HTTPS, and 443 speaks TLS alone.
          assert.match(modules(), /ssl_module/);
          assert.match(modules(), /socache_shmcb_module/);
          assert.equal((await request(site, '/quorvel/')).status, 404, 'https');
          assert.equal(curl(site, 'http://127.0.0.1:443/').code, '400', 'plain http on 443');
          await quorvelGone();
          // With no other HTTPS site, the package installed, enabled and
          // removed again takes ssl and its session cache along.
          run('a2dissite', ['default-ssl']);
          apt('install', debs.second);
          assert.match(fs.readFileSync(path.join(dir, 'cfg_file.cfg'), 'utf8'), /^SORT=SORT_BY_NAME$/m,
            'the reinstall replaced cfg_file.cfg');
          runServiceCommands('apache commands', 'apache2');
          await server.restart([80, 443]);
          assert.equal((await request(site, '/quorvel/')).status, 200);
          apt('remove', 'quorvel');
          await server.restart([80]);
          for (const module of ['ssl', 'socache_shmcb', 'headers', 'cgid']) {
            assert.doesNotMatch(modules(), new RegExp(`^\\s*${module}_module`, 'm'), module);
          }
        } else {
          assert.ok(!fs.existsSync('/etc/lighttpd/conf-enabled/50-quorvel.conf'), 'still enabled');
          await server.restart([80]);
          assert.equal(await listening(443, '::1'), false, 'something still listens on [::1]:443');
        }
        assert.equal(await listening(443), false, 'something still listens on 443');
        await quorvelGone();
      });

      await t.test('apt-get purge leaves no file of the package', () => {
        apt('purge', 'quorvel');
        assert.ok(['', 'unknown ok not-installed ', 'purge ok not-installed '].includes(installedVersion()),
          installedVersion());
        const left = [...files, dir, '/var/log/quorvel', SERVERS.apache.htpasswd, SERVERS.lighttpd.htpasswd,
          '/etc/lighttpd/conf-enabled/50-quorvel.conf', '/etc/apache2/sites-enabled/quorvel.conf']
          .filter((file) => { try { fs.lstatSync(file); return true; } catch { return false; } });
        assert.deepEqual(left, []);
        assert.equal(run('find', ['/var/lib/apache2', '-name', 'quorvel*']), '');
        assert.equal(run('dpkg-statoverride', ['--list']), overrides);
        assert.equal(fs.readFileSync('/etc/lighttpd/lighttpd.conf', 'utf8'), stockLighttpd);
        // fail2ban still starts: no jail is left without its filter.
        const check = spawnSync('fail2ban-client', ['-t'], { encoding: 'utf8', timeout: 60000 });
        assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
      });
    } finally {
      await server.stop();
      // Shown by the outer test when this pass fails.
      process.stderr.write(`${server.name} log:\n${server.log()}\n`);
    }
  });
}

// Whether a process of this name runs; the test, being this PID
// namespace's first process, inherits the servers' orphans and never
// reaps them, so zombies don't count.
function processRuns(comm) {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).some((pid) => {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      return status.match(/^Name:\s*(.*)$/m)[1] === comm && !/^State:\s*Z/m.test(status);
    } catch {
      return false;
    }
  });
}
