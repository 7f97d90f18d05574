// The user registration form as a whole: its button runs CheckAddData,
// the scripts read fields the form has, and the hidden bound reaches ChkUid.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {
  staffProgram, makeSandbox, runCgi, decodeEucJp, scriptOf, loadScript,
} = require('./harness.js');

const config = 'SYSTEMUID=500\nSYSTEMGID=500\nDEF_DIR=/home\nSHELL1=/bin/bash\nSHELL2=/bin/sh\n';
const group = 'root:x:0:\nwheel:x:10:\nusers:x:1000:\n';

function formPage() {
  const sandbox = makeSandbox({ config, group });
  try {
    return decodeEucJp(runCgi(staffProgram, sandbox, { query: 'COMMAND=ADD' }));
  } finally {
    sandbox.remove();
  }
}

const page = formPage();
const script = scriptOf(page);

function unescape(text) {
  return text.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

// The controls of the form named "form", with the values a browser starts with.
function formFields(html) {
  const start = html.indexOf('<FORM ACTION="./quorvel.cgi" METHOD="POST" NAME="form">');
  assert.ok(start >= 0, 'form named "form" posting to quorvel.cgi');
  const form = html.slice(start, html.indexOf('</FORM>', start));
  const fields = {};
  for (const m of form.matchAll(/<INPUT TYPE="(\w+)"\s+NAME="(\w+)"([^>]*)>/g)) {
    const value = m[3].match(/VALUE="([^"]*)"/);
    fields[m[2]] = { type: m[1], value: unescape(value ? value[1] : '') };
  }
  for (const m of form.matchAll(/<SELECT\s+NAME="(\w+)"[^>]*>([\s\S]*?)<\/SELECT>/g)) {
    const options = [...m[2].matchAll(/<OPTION VALUE="([^"]*)" ?(SELECTED)?>/g)];
    const chosen = options.find((o) => o[2]) || options[0];
    fields[m[1]] = { type: 'SELECT', value: chosen ? unescape(chosen[1]) : '',
      options: options.map((o) => unescape(o[1])) };
  }
  const button = form.match(/<INPUT TYPE="BUTTON" VALUE="[^"]*" onClick="([^"]*)">/);
  return { fields, onClick: button && button[1] };
}

const { fields, onClick } = formFields(page);

// Presses the form's button with typed values over the initial ones.
function press(typed) {
  const values = {};
  for (const [name, field] of Object.entries(fields)) values[name] = field.value;
  Object.assign(values, typed);
  const form = loadScript(script, values);
  form.run(onClick);
  return form;
}

test('the form holds every field the scripts read, with the expected controls', () => {
  const read = new Set([...script.matchAll(/document\.form\.(\w+)\.value/g)].map((m) => m[1]));
  assert.deepStrictEqual([...read].sort(), ['DIR', 'GCOS', 'NAME', 'PASS', 'SYSTEM_UID', 'UID']);
  for (const name of read) assert.ok(fields[name], `form has ${name}`);
  assert.strictEqual(fields.COMMAND.type, 'HIDDEN');
  assert.strictEqual(fields.COMMAND.value, 'WILLBEADD');
  assert.strictEqual(fields.SYSTEM_UID.type, 'HIDDEN');
  assert.strictEqual(fields.SYSTEM_UID.value, '500');
  assert.strictEqual(fields.PASS.type, 'PASSWORD');
  assert.strictEqual(fields.DIR.value, '/home');
  assert.deepStrictEqual(fields.GID.options, ['users']);
  assert.deepStrictEqual(fields.SHELL.options, ['/bin/bash', '/bin/sh', '', '', '']);
  assert.strictEqual(fields.SHELL.value, '/bin/bash');
});

test('the button runs CheckAddData and submits only valid input', () => {
  assert.strictEqual(onClick, 'CheckAddData()');
  const good = { NAME: 'hanako', PASS: 'abc123', UID: '501', GCOS: 'Hanako Y' };
  const cases = [
    [{}, ['ユーザー名が入力されていません。']],
    [good, []],
    [{ ...good, UID: '' }, []],
    [{ ...good, GCOS: '' }, []],
    // The bound comes from the form's hidden SYSTEM_UID.
    [{ ...good, UID: '500' }, ['ユーザーＩＤ(500)がシステムＩＤ(500)以下です。\n登録できません。']],
    [{ ...good, NAME: 'Hanako' }, ['ユーザー名に使用できない文字(H)が含まれています']],
    [{ ...good, PASS: 'abcdefgh' },
      ['パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。']],
    [{ ...good, DIR: '/home dir' }, ['ホームディレクトリに使用できない文字が含まれています']],
    [{ ...good, GCOS: 'a:b' }, ['コメントに不正な文字(:)が含まれています']],
  ];
  for (const [typed, alerts] of cases) {
    const form = press(typed);
    assert.deepStrictEqual(form.alerts, alerts, JSON.stringify(typed));
    assert.strictEqual(form.submitted(), alerts.length === 0 ? 1 : 0, JSON.stringify(typed));
  }
});
