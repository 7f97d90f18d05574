// cmake --install into a temporary prefix: owners, modes and the kept
// configuration of the installed CGI directory.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { staffProgram } = require('./harness.js');

const repo = path.resolve(__dirname, '../..');
const buildDir = path.resolve(path.dirname(staffProgram), '..');
const isRoot = process.getuid && process.getuid() === 0;

function cacheValue(name) {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const match = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  return match ? match[1] : null;
}

function groupId(name) {
  const result = spawnSync('getent', ['group', name], { encoding: 'utf8' });
  return result.status === 0 ? Number(result.stdout.split(':')[2]) : null;
}

function install(prefix) {
  const result = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix], { encoding: 'utf8' });
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout;
}

test('install puts set-user-ID programs and a root-owned configuration in the CGI directory',
     { skip: !isRoot && 'needs root' }, (t) => {
  const group = cacheValue('QUORVEL_CGI_GROUP');
  const gid = groupId(group);
  if (gid === null) return t.skip(`no group ${group} on this machine`);
  const dirSetting = cacheValue('QUORVEL_CGI_DIR');
  // An absolute directory would install outside the temporary prefix.
  if (path.isAbsolute(dirSetting)) return t.skip(`QUORVEL_CGI_DIR is ${dirSetting}`);
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-install-'));
  try {
    install(prefix);
    const dir = path.join(prefix, dirSetting);
    const dirStat = fs.statSync(dir);
    assert.strictEqual(dirStat.uid, 0);
    assert.strictEqual(dirStat.mode & 0o7777, 0o755);
    for (const program of ['quorvel.cgi', 'quorvel2.cgi']) {
      const st = fs.statSync(path.join(dir, program));
      assert.strictEqual(st.uid, 0, program);
      assert.strictEqual(st.gid, gid, program);
      assert.strictEqual(st.mode & 0o7777, 0o4750, program);
    }
    const cfgPath = path.join(dir, 'cfg_file.cfg');
    const cfg = fs.statSync(cfgPath);
    assert.strictEqual(cfg.uid, 0);
    assert.strictEqual(cfg.mode & 0o7777, 0o644);
    const text = fs.readFileSync(cfgPath, 'utf8');
    for (const command of ['useradd', 'usermod', 'userdel', 'groupadd', 'groupdel']) {
      assert.match(text, new RegExp(`^${command.toUpperCase()}=/usr/sbin/${command}$`, 'm'));
    }
    // Unused shell keys are left out: an empty one would be offered as a choice.
    assert.doesNotMatch(text, /^SHELL\d=$/m);
    assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'logo.gif')),
                           fs.readFileSync(path.join(repo, 'www/logo.gif')));
    const indexPath = path.join(dir, 'index.html');
    const eucjp = spawnSync('iconv', ['-f', 'UTF-8', '-t', 'EUC-JP', path.join(repo, 'www/index.html')]);
    assert.deepStrictEqual(fs.readFileSync(indexPath), eucjp.stdout);
    assert.strictEqual(fs.statSync(indexPath).mode & 0o7777, 0o644);

    // A second install keeps the site's settings, links and the modes;
    // a directory others may write is closed again.
    fs.writeFileSync(cfgPath, 'SYSTEMUID=1999\n');
    fs.writeFileSync(indexPath, '<A HREF="./quorvel.cgi">site</A>\n');
    fs.chmodSync(dir, 0o775);
    install(prefix);
    assert.strictEqual(fs.readFileSync(cfgPath, 'utf8'), 'SYSTEMUID=1999\n');
    assert.strictEqual(fs.readFileSync(indexPath, 'utf8'), '<A HREF="./quorvel.cgi">site</A>\n');
    assert.strictEqual(fs.statSync(dir).mode & 0o7777, 0o755);
    assert.strictEqual(fs.statSync(path.join(dir, 'quorvel.cgi')).mode & 0o7777, 0o4750);
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});
