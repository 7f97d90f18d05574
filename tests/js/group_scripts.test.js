// The check functions of the group registration form, run in node with a
// stub document.form, taken from the page the staff program prints.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {
  staffProgram, makeSandbox, runCgi, decodeEucJp, scriptOf, loadScript,
} = require('./harness.js');

function formScript(config = 'SYSTEMGID=500\n') {
  const sandbox = makeSandbox({ config });
  try {
    return scriptOf(decodeEucJp(runCgi(staffProgram, sandbox, { query: 'COMMAND=GADD' })));
  } finally {
    sandbox.remove();
  }
}

const script = formScript();
const SEPARATOR = '/*' + '-'.repeat(75) + '*/';

function press(fields) {
  const page = loadScript(script, fields);
  page.run('CheckAddGData()');
  return page;
}

// 〜 is A1 C1 in the page, which TextDecoder reads as U+FF5E.
const LENGTH = 'グループ名は3\uff5e8文字にしてください';
const bound = (k, j) => `グループＩＤ(${k})がシステムＩＤ(${j})以下です。\n登録できません。`;

test('script block layout', () => {
  const lines = script.split('\n');
  assert.deepStrictEqual(lines.filter((l) => l === SEPARATOR).length, 4);
  assert.strictEqual(lines[0], SEPARATOR);
  assert.deepStrictEqual(lines.slice(1, 5),
    ['function CheckGName()', '//グループ名検査', '//戻り値    true  : OK',
     '//          false : NG']);
  assert.ok(script.includes(`${SEPARATOR}\nfunction ChkGid()\n//グループＩＤの検査\n` +
    '//戻り値    true  : OK\n//          false : NG\n{\n'));
  assert.ok(script.endsWith(`${SEPARATOR}\nfunction CheckAddGData()\n//入力データ検査\n{\n` +
    '    if (!CheckGName()) {\n        return;\n    }\n' +
    '    if (!ChkGid()) {\n        return;\n    }\n' +
    `    document.form.submit();\n}\n${SEPARATOR}\n`));
  // The alert's line break is the script's own escape.
  assert.ok(script.includes('")以下です。\\n登録できません。"'));
  // Nothing from the configuration is inserted into the script.
  assert.strictEqual(formScript('SYSTEMGID=123\n'), script);
});

test('CheckAddGData: first failing check alerts once, else submits', () => {
  const cases = [
    // [GNAME, GID, SYSTEM_GID, alert or null for a submission]
    ['', '12x', '500', 'グループ名が入力されていません。'],
    ['1abc', '', '500', 'グループ名の先頭に数字が使われています。'],
    [' abc', '', '500', 'グループ名の先頭に数字が使われています。'],
    ['1a', '', '500', 'グループ名の先頭に数字が使われています。'],
    ['ab', '', '500', LENGTH],
    ['abcdefghi', '', '500', LENGTH],
    ['Admin', '', '500', 'グループ名に使用できない文字(A)が含まれています'],
    ['ab#cD', '', '500', 'グループ名に使用できない文字(#)が含まれています'],
    ['abc d', '', '500', 'グループ名に使用できない文字( )が含まれています'],
    ['グループ', '', '500', 'グループ名に使用できない文字(グ)が含まれています'],
    ['a_b-c+d.', '', '500', null],
    ['abc', '', 'abc', null],
    ['abc', '12x', '500', 'グループＩＤに数字以外の文字が含まれています'],
    ['abc', '500', '500', bound(500, 500)],
    ['abc', '501', '500', null],
    ['abc', '0100', '500', bound(100, 500)],
    ['abc', '500', '500abc', bound(500, 500)],
    ['abc', ' 600 ', '500', null],
    // parseInt of the bound reads no number: every numeric ID passes.
    ['abc', '5', '', null],
    ['abc', '0', 'abc', null],
    ['abc', '-5', 'abc', null],
    // Number forms read as a whole, compared by their leading part.
    ['abc', '1e3', '500', bound(1, 500)],
    ['abc', '1e3', '0', null],
    ['abc', '12.7', '12', bound(12, 12)],
    ['abc', '-5', '-5', bound(-5, -5)],
    ['abc', '-5', '-6', null],
  ];
  for (const [GNAME, GID, SYSTEM_GID, alert] of cases) {
    const label = JSON.stringify([GNAME, GID, SYSTEM_GID]);
    const page = press({ GNAME, GID, SYSTEM_GID });
    assert.deepStrictEqual(page.alerts, alert === null ? [] : [alert], label);
    assert.strictEqual(page.submitted(), alert === null ? 1 : 0, label);
    assert.deepStrictEqual([page.form.GNAME.value, page.form.GID.value],
      [GNAME, GID], label);
  }
});

test('ChkGid: an empty ID passes without reading SYSTEM_GID', () => {
  const page = loadScript(script, { GID: '' });
  assert.strictEqual(page.run('ChkGid()'), true);
  // A non-empty ID does read it (a stub form without the field throws).
  assert.throws(() => loadScript(script, { GID: '5' }).run('ChkGid()'),
    (error) => error.name === 'TypeError');
});

test('the checks return true or false', () => {
  const ok = loadScript(script, { GNAME: 'staff', GID: '600', SYSTEM_GID: '500' });
  assert.deepStrictEqual([ok.run('CheckGName()'), ok.run('ChkGid()')], [true, true]);
  const bad = loadScript(script, { GNAME: 'Staff', GID: '400', SYSTEM_GID: '500' });
  assert.deepStrictEqual([bad.run('CheckGName()'), bad.run('ChkGid()')], [false, false]);
  assert.strictEqual(bad.alerts.length, 2);
  assert.strictEqual(bad.submitted(), 0);
});
