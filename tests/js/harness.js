// Helpers for node tests: run a built CGI against a sandbox account
// database, decode its EUC-JP page, and run its scripts with a stub form.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');

const staffProgram = process.env.QUORVEL_STAFF_BIN;
const userProgram = process.env.QUORVEL_USER_BIN;

// A temporary tree with etc/passwd, group, shadow and www/cfg_file.cfg.
function makeSandbox({ passwd = 'root:x:0:0:root:/root:/bin/bash\n',
                       group = 'root:x:0:\n',
                       shadow = 'root:*:19000:0:99999:7:::\n',
                       config = '' } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-js-'));
  fs.chmodSync(root, 0o755);
  fs.mkdirSync(path.join(root, 'etc'));
  fs.mkdirSync(path.join(root, 'www'));
  fs.writeFileSync(path.join(root, 'etc/passwd'), passwd);
  fs.writeFileSync(path.join(root, 'etc/group'), group);
  fs.writeFileSync(path.join(root, 'etc/shadow'), shadow, { mode: 0o640 });
  fs.writeFileSync(path.join(root, 'www/cfg_file.cfg'), config, { mode: 0o644 });
  return {
    root,
    remove() { fs.rmSync(root, { recursive: true, force: true }); },
  };
}

// A hard link of program in the sandbox's www (the programs run only
// from their own directory); returns its path.
function placeProgram(program, sandbox) {
  const target = path.join(sandbox.root, 'www', path.basename(program));
  if (!fs.existsSync(target)) fs.linkSync(program, target);
  return target;
}

// Runs program for one request; returns the stdout bytes as a Buffer.
function runCgi(givenProgram, sandbox, { method = 'GET', query = '', body = '' } = {}) {
  const program = placeProgram(givenProgram, sandbox);
  const env = {
    LD_PRELOAD: 'libnss_wrapper.so',
    NSS_WRAPPER_PASSWD: path.join(sandbox.root, 'etc/passwd'),
    NSS_WRAPPER_GROUP: path.join(sandbox.root, 'etc/group'),
    NSS_WRAPPER_SHADOW: path.join(sandbox.root, 'etc/shadow'),
    ASAN_OPTIONS: 'verify_asan_link_order=0:detect_leaks=0',
    REQUEST_METHOD: method,
    REMOTE_ADDR: '192.0.2.1',
  };
  if (method === 'POST') env.CONTENT_LENGTH = String(Buffer.byteLength(body));
  else env.QUERY_STRING = query;
  const result = spawnSync(program, [], {
    cwd: path.join(sandbox.root, 'www'), env, input: body,
  });
  if (result.status !== 0) throw new Error(`${program} exited ${result.status}`);
  return result.stdout;
}

function decodeEucJp(bytes) {
  return new TextDecoder('euc-jp').decode(bytes);
}

// The text of the page's script block.
function scriptOf(html) {
  const start = html.indexOf('<SCRIPT language="JavaScript">\n<!--\n');
  const end = html.indexOf('//-->\n</SCRIPT>');
  if (start < 0 || end < 0) throw new Error('page has no script block');
  return html.slice(start + '<SCRIPT language="JavaScript">\n<!--\n'.length, end);
}

// Evaluates script with document.form built from fields
// ({ NAME: 'abc', CHKPASS: { checked: true, value: 'ON' } }).
// Returns { run(expression), alerts, submitted(), form }.
function loadScript(script, fields = {}) {
  const alerts = [];
  let submitCount = 0;
  const form = {
    submit() { submitCount++; },
  };
  for (const [name, spec] of Object.entries(fields)) {
    const field = typeof spec === 'object' ? { ...spec } : { value: spec };
    if (field.value === undefined) field.value = '';
    field.focus = () => {};
    field.select = () => {};
    form[name] = field;
  }
  const context = vm.createContext({
    document: { form, forms: [form] },
    alert: (message) => alerts.push(String(message)),
    confirm: () => true,
  });
  vm.runInContext(script, context);
  return {
    run: (expression) => vm.runInContext(expression, context),
    alerts,
    submitted: () => submitCount,
    form,
  };
}

module.exports = {
  staffProgram, userProgram, makeSandbox, runCgi, decodeEucJp, scriptOf, loadScript,
};
