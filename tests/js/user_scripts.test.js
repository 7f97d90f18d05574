// The check functions of the user registration and change forms, run in
// node with a stub document.form, taken from the pages the staff program
// prints.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {
  staffProgram, makeSandbox, runCgi, decodeEucJp, scriptOf, loadScript,
} = require('./harness.js');

const PASSWD = 'root:x:0:0:root:/root:/bin/bash\n' +
  'taro:x:1001:1001:Taro Yamada:/home/taro:/bin/bash\n';
const GROUP = 'root:x:0:\ntaro:x:1001:\n';

function pageScript(request, config = 'SYSTEMUID=500\nSYSTEMGID=500\n') {
  const sandbox = makeSandbox({ passwd: PASSWD, group: GROUP, config });
  try {
    return scriptOf(decodeEucJp(runCgi(staffProgram, sandbox, request)));
  } finally {
    sandbox.remove();
  }
}

const ADD = { query: 'COMMAND=ADD' };
const MOD = { method: 'POST', body: 'COMMAND=WILLBEMOD&NAME=taro' };
const addScript = pageScript(ADD);
const modScript = pageScript(MOD);
const SEPARATOR = '/*' + '-'.repeat(75) + '*/';
const RESULT = ['//戻り値    true  : OK', '//          false : NG'];

// The functions of a script block: name -> text from its separator on.
function functionsOf(script) {
  const parts = script.split(`${SEPARATOR}\nfunction `).slice(1);
  return parts.map((part) => `${SEPARATOR}\nfunction ${part}`);
}

// 〜 is A1 C1 in the page, which TextDecoder reads as U+FF5E.
const NAME_LENGTH = 'ユーザー名は3\uff5e8文字にしてください';
const PASS_LENGTH = 'パスワードは6\uff5e8文字にしてください';
const SIMPLE = 'パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。';
const bound = (k, j) => `ユーザーＩＤ(${k})がシステムＩＤ(${j})以下です。\n登録できません。`;
const NAME_CHAR = (c) => `ユーザー名に使用できない文字(${c})が含まれています`;
const PASS_CHAR = 'パスワードに使用できない文字が含まれています';
const GCOS_CHAR = 'コメントに使用できない文字が含まれています';
const GCOS_COLON = 'コメントに不正な文字(:)が含まれています';
const DIR_CHAR = 'ホームディレクトリに使用できない文字が含まれています';
const DIR_COLON = 'ホームディレクトリに不正な文字(:)が含まれています';
const NOTHING_TICKED = 'チェックされた項目がありません';

test('script blocks: functions, order and heading comments', () => {
  const add = functionsOf(addScript);
  const mod = functionsOf(modScript);
  const head = (text) => text.split('\n').slice(1, 2)[0];
  assert.deepStrictEqual(add.map(head), ['function CheckName()', 'function CheckPass()',
    'function ChkUid()', 'function ChkGcos()', 'function ChkDir()', 'function CheckAddData()']);
  assert.deepStrictEqual(mod.map(head), ['function CheckPass()', 'function ChkUid()',
    'function ChkGcos()', 'function ChkDir()', 'function CheckModData()']);
  // Both forms carry the same four field checks.
  assert.deepStrictEqual(add.slice(1, 5), mod.slice(0, 4));

  const comments = {
    CheckName: ['//ユーザー名検査', ...RESULT],
    CheckPass: ['//パスワード検査', ...RESULT],
    ChkUid: ['//ユーザーＩＤの検査', ...RESULT],
    ChkGcos: ['//gcos検査', ...RESULT],
    ChkDir: ['//ホームディレクトリ検査', ...RESULT],
    CheckAddData: ['//入力データ検査'],
    CheckModData: ['//入力データ検査'],
  };
  for (const text of [...add, ...mod]) {
    const lines = text.split('\n');
    const name = lines[1].slice('function '.length, -2);
    const expected = comments[name];
    assert.deepStrictEqual(lines.slice(2, 2 + expected.length), expected, name);
    assert.strictEqual(lines[2 + expected.length], '{', name);
  }
  assert.ok(add[0].includes('    var UseChar = "abcdefghijklmnopqrstuvwxyz0123456789_-+.";\n' +
    '//                     ユーザー名に使用できる文字\n'));
  // The two button functions close with the separator as well.
  assert.ok(addScript.endsWith(`}\n${SEPARATOR}\n`));
  assert.ok(modScript.endsWith(`}\n${SEPARATOR}\n`));
  // The alert's line breaks are the script's own escapes.
  assert.ok(modScript.includes('")以下です。\\n登録できません。"'));
  assert.ok(modScript.includes('"パスワードが単純すぎます。\\nアルファベットと数字等を混ぜてください。"'));
  // Nothing from the configuration is inserted into a script.
  assert.strictEqual(pageScript(MOD, 'SYSTEMUID=123\nSHELL1=/bin/sh\n'), modScript);
  assert.strictEqual(pageScript(ADD, 'SYSTEMUID=123\nDEF_DIR=/home\n'), addScript);
});

// Presses the button of a form and returns [alerts, submissions].
function press(script, call, fields) {
  const page = loadScript(script, fields);
  page.run(call);
  return [page.alerts, page.submitted()];
}

function expectOutcome(outcome, expected, label) {
  const [alerts, submitted] = outcome;
  if (expected === null) {
    assert.deepStrictEqual(alerts, [], label);
    assert.strictEqual(submitted, 1, label);
  } else {
    assert.deepStrictEqual(alerts, [expected], label);
    assert.strictEqual(submitted, 0, label);
  }
}

test('CheckAddData: the first failing check alerts once, else submits', () => {
  const valid = { NAME: 'taro', PASS: 'abc123', UID: '', SYSTEM_UID: '500', GCOS: '', DIR: '' };
  const cases = [
    // [changed fields, alert or null for a submission]
    [{ NAME: '', PASS: '' }, 'ユーザー名が入力されていません。'],
    [{ NAME: '1abc' }, 'ユーザー名の先頭に数字が使われています。'],
    [{ NAME: ' abc' }, 'ユーザー名の先頭に数字が使われています。'],
    [{ NAME: '1a' }, 'ユーザー名の先頭に数字が使われています。'],
    [{ NAME: 'ab' }, NAME_LENGTH],
    [{ NAME: 'abcdefghi' }, NAME_LENGTH],
    [{ NAME: 'Taro' }, NAME_CHAR('T')],
    [{ NAME: 'tar o' }, NAME_CHAR(' ')],
    [{ NAME: 'ta#r!o' }, NAME_CHAR('#')],
    [{ NAME: 'たろう' }, NAME_CHAR('た')],
    [{ NAME: 'a_b-c+d.' }, null],
    [{ NAME: 'abc', PASS: '' }, 'パスワードが入力されていません。'],
    [{ PASS: 'abc12' }, PASS_LENGTH],
    [{ PASS: 'abc 123456' }, PASS_LENGTH],
    [{ PASS: 'abc 123' }, PASS_CHAR],
    [{ PASS: 'abc~123' }, PASS_CHAR],
    [{ PASS: 'abc\t123' }, PASS_CHAR],
    [{ PASS: 'パスワード12' }, PASS_CHAR],
    [{ PASS: 'abcdefgh' }, SIMPLE],
    [{ PASS: 'ABCDEF' }, SIMPLE],
    [{ PASS: '12345678' }, SIMPLE],
    [{ PASS: 'abcdef1' }, null],
    [{ PASS: 'abcDEF' }, null],
    [{ PASS: '!!!!!!' }, null],
    [{ PASS: '}}}}}}' }, null],
    [{ UID: '500' }, bound(500, 500)],
    [{ UID: '501' }, null],
    [{ UID: '-1' }, bound(-1, 500)],
    [{ UID: '0500' }, bound(500, 500)],
    [{ UID: '12abc' }, 'ユーザーＩＤに数字以外の文字が含まれています'],
    [{ UID: ' 600 ' }, null],
    [{ UID: '1e3' }, bound(1, 500)],
    // parseInt without a radix reads a hexadecimal ID as such.
    [{ UID: '0x1F5' }, null],
    [{ UID: '0x1F4' }, bound(500, 500)],
    [{ UID: '500', SYSTEM_UID: '500abc' }, bound(500, 500)],
    // No number in the bound: every numeric ID passes.
    [{ UID: '5', SYSTEM_UID: '' }, null],
    [{ UID: '-5', SYSTEM_UID: 'abc' }, null],
    [{ GCOS: 'Taro Yamada' }, null],
    [{ GCOS: 'Taro: Yamada' }, GCOS_COLON],
    [{ GCOS: 'Taro~' }, GCOS_CHAR],
    [{ GCOS: '山田太郎' }, GCOS_CHAR],
    [{ GCOS: 'a\tb' }, GCOS_CHAR],
    [{ GCOS: '~:' }, GCOS_CHAR],
    [{ GCOS: ':~' }, GCOS_COLON],
    [{ DIR: '/home/taro' }, null],
    [{ DIR: '/home/ta ro' }, DIR_CHAR],
    [{ DIR: '/home:taro' }, DIR_COLON],
    [{ DIR: '~taro' }, DIR_CHAR],
    // One alert per press: the first failing check.
    [{ NAME: 'ab', PASS: 'x', UID: 'y', GCOS: ':', DIR: ' ' }, NAME_LENGTH],
    [{ PASS: 'x', UID: 'y', GCOS: ':', DIR: ' ' }, PASS_LENGTH],
    [{ UID: '1', GCOS: ':', DIR: ' ' }, bound(1, 500)],
    [{ GCOS: ':', DIR: ' ' }, GCOS_COLON],
  ];
  for (const [changed, expected] of cases) {
    expectOutcome(press(addScript, 'CheckAddData()', { ...valid, ...changed }), expected,
      JSON.stringify(changed));
  }
});

test('ChkUid: an empty ID passes without reading SYSTEM_UID', () => {
  const page = loadScript(addScript, { UID: '' });
  assert.strictEqual(page.run('ChkUid()'), true);
  assert.deepStrictEqual(page.alerts, []);
});

test('field checks return true or false', () => {
  const cases = [
    ['CheckName()', { NAME: 'taro' }, true],
    ['CheckName()', { NAME: 'Taro' }, false],
    ['CheckPass()', { PASS: 'abc123' }, true],
    ['CheckPass()', { PASS: 'abcdef' }, false],
    ['ChkUid()', { UID: '501', SYSTEM_UID: '500' }, true],
    ['ChkUid()', { UID: '500', SYSTEM_UID: '500' }, false],
    ['ChkGcos()', { GCOS: '' }, true],
    ['ChkGcos()', { GCOS: ':' }, false],
    ['ChkDir()', { DIR: '' }, true],
    ['ChkDir()', { DIR: ':' }, false],
  ];
  for (const [call, fields, result] of cases) {
    const page = loadScript(addScript, fields);
    assert.strictEqual(page.run(call), result, `${call} ${JSON.stringify(fields)}`);
    assert.strictEqual(page.alerts.length, result ? 0 : 1, call);
    assert.strictEqual(page.submitted(), 0, call);
  }
});

test('CheckModData: ticked items are checked, nothing ticked is refused', () => {
  // The form as the page fills it for taro, with bad values in every
  // field that a check would refuse.
  const bad = { PASS: 'x', UID: 'abc', SYSTEM_UID: '500', GCOS: 'a:b', DIR: '/a b' };
  const good = { PASS: 'abc123', UID: '1001', SYSTEM_UID: '500', GCOS: 'Taro', DIR: '/home/taro' };
  const cases = [
    // [ticked boxes, field values, alert or null for a submission]
    [[], good, NOTHING_TICKED],
    [[], bad, NOTHING_TICKED],
    [['CHKGID'], bad, null],
    [['CHKSHELL'], bad, null],
    [['CHKPASS'], { ...good, PASS: '' }, 'パスワードが入力されていません。'],
    [['CHKPASS'], good, null],
    [['CHKPASS'], { ...bad, PASS: 'abcdefgh' }, SIMPLE],
    [['CHKUID'], { ...bad, UID: '500' }, bound(500, 500)],
    [['CHKUID'], { ...bad, UID: '12x' }, 'ユーザーＩＤに数字以外の文字が含まれています'],
    [['CHKUID'], { ...bad, UID: '501' }, null],
    [['CHKUID'], { ...bad, UID: '' }, null],
    [['CHKGCOS'], bad, GCOS_COLON],
    [['CHKGCOS'], { ...bad, GCOS: '' }, null],
    [['CHKDIR'], bad, DIR_CHAR],
    [['CHKDIR'], { ...bad, DIR: '/home2/taro' }, null],
    [['CHKPASS', 'CHKUID', 'CHKGID', 'CHKGCOS', 'CHKDIR', 'CHKSHELL'], good, null],
    // The checks run in the order of the form: only the first alert shows.
    [['CHKPASS', 'CHKUID', 'CHKGCOS', 'CHKDIR'], bad, PASS_LENGTH],
    [['CHKUID', 'CHKGCOS', 'CHKDIR'], bad, 'ユーザーＩＤに数字以外の文字が含まれています'],
    [['CHKGCOS', 'CHKDIR'], bad, GCOS_COLON],
    [['CHKGID', 'CHKDIR'], bad, DIR_CHAR],
  ];
  const boxes = ['CHKPASS', 'CHKUID', 'CHKGID', 'CHKGCOS', 'CHKDIR', 'CHKSHELL'];
  for (const [ticked, values, expected] of cases) {
    const fields = { ...values };
    for (const box of boxes) fields[box] = { checked: ticked.includes(box) };
    expectOutcome(press(modScript, 'CheckModData()', fields), expected,
      `${ticked} ${JSON.stringify(values)}`);
  }
});
