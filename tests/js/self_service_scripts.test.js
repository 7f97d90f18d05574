// The browser checks of the self-service forms, run with a stub form.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {
  userProgram, makeSandbox, runCgi, decodeEucJp, scriptOf, loadScript,
} = require('./harness.js');

function pageScript(command) {
  const sandbox = makeSandbox();
  try {
    return scriptOf(decodeEucJp(runCgi(userProgram, sandbox, { query: `COMMAND=${command}` })));
  } finally {
    sandbox.remove();
  }
}

const passwordScript = pageScript('PASS_FRM');
const forwardScript = pageScript('FRD_FRM');

const TOO_SIMPLE = 'パスワードが単純すぎます。\nアルファベットと数字等を混ぜてください。';
const BAD_CHAR = 'パスワードに使用できない文字が含まれています';
// The page's wave dash (EUC-JP A1 C1) decodes as U+FF5E in browsers.
const LENGTH = 'パスワードは6\uFF5E8文字にしてください';

function runPassword(fields) {
  const script = loadScript(passwordScript, fields);
  script.run('CheckPassWD()');
  return { alerts: script.alerts, submitted: script.submitted(), form: script.form };
}

test('CheckPassWD', async (t) => {
  const cases = [
    // [NAME, PASS, NEWPASS, alert or null when the form is sent]
    ['', 'old', 'abc123', 'ユーザー名が入力されていません。'],
    ['taro', 'old', '', 'パスワードが入力されていません。'],
    ['taro', 'old', 'ab1 x', LENGTH],
    ['taro', 'old', 'abcde', LENGTH],
    ['taro', 'old', 'abcdef123', LENGTH],
    ['taro', 'old', 'abc def', BAD_CHAR],
    ['taro', 'old', 'abc~def', BAD_CHAR],
    ['taro', 'old', 'abc\tde1', BAD_CHAR],
    ['taro', 'old', 'abcdé1', BAD_CHAR],
    ['taro', 'old', 'abcdef', TOO_SIMPLE],
    ['taro', 'old', 'ABCDEFGH', TOO_SIMPLE],
    ['taro', 'old', '123456', TOO_SIMPLE],
    ['taro', 'abcdef', 'abcdef', TOO_SIMPLE],
    ['taro', 'abc123', 'abc123', '現パスワードと、新パスワードが同じです。'],
    ['taro', 'old', 'abc123', null],
    ['taro', 'old', 'Abcdef', null],
    ['taro', 'old', 'ABC123', null],
    ['taro', 'old', '!!!!!!', null],
    ['taro', 'old', 'abcdef}', null],
    ['taro', 'old', 'abcdefg!', null],
    ['taro', '', 'abc123', null],
  ];
  for (const [NAME, PASS, NEWPASS, alert] of cases) {
    await t.test(`${NAME}/${PASS}/${NEWPASS}`, () => {
      const result = runPassword({ NAME, PASS, NEWPASS });
      assert.deepStrictEqual(result.alerts, alert === null ? [] : [alert]);
      assert.strictEqual(result.submitted, alert === null ? 1 : 0);
      assert.strictEqual(result.form.NEWPASS.value, NEWPASS);
    });
  }
});

test('CheckNewPass returns its verdict', () => {
  const script = loadScript(passwordScript, { NAME: 'taro', PASS: '', NEWPASS: 'abc123' });
  assert.strictEqual(script.run('CheckNewPass()'), true);
  script.form.NEWPASS.value = 'abcdef';
  assert.strictEqual(script.run('CheckNewPass()'), false);
  assert.strictEqual(script.submitted(), 0);
});

function runForward(fields, setSelected) {
  const select = [{ checked: setSelected, value: 'SET' }, { checked: !setSelected, value: 'RESET' }];
  const script = loadScript(forwardScript, { PASS: '', ...fields, SELECT: select });
  script.run('CheckForward()');
  return { alerts: script.alerts, submitted: script.submitted(), form: script.form };
}

test('CheckForward', async (t) => {
  const unusable = (c) => `転送先に使用できない文字(${c})が含まれています`;
  const cases = [
    // [NAME, EMAIL, SET selected, alert or null when the form is sent]
    ['', 'a@b.jp', true, 'ユーザー名が入力されていません。'],
    ['', 'a@b.jp', false, 'ユーザー名が入力されていません。'],
    ['taro', '', true, '転送先が入力されていません。'],
    ['taro', 'User@b.jp', true, unusable('U')],
    ['taro', 'aBC@b.jp', true, unusable('B')],
    ['taro', 'a b@c.jp', true, unusable(' ')],
    ['taro', 'a@b.jp,c@d.jp', true, unusable(',')],
    ['taro', 'あ@b.jp', true, unusable('あ')],
    ['taro', 'a_b-c+d.e@f0.jp', true, null],
    ['taro', 'localname', true, null],
    ['taro', '', false, null],
    ['taro', 'Not Checked', false, null],
  ];
  for (const [NAME, EMAIL, set, alert] of cases) {
    await t.test(`${NAME}/${EMAIL}/${set ? 'SET' : 'RESET'}`, () => {
      const result = runForward({ NAME, EMAIL }, set);
      assert.deepStrictEqual(result.alerts, alert === null ? [] : [alert]);
      assert.strictEqual(result.submitted, alert === null ? 1 : 0);
      assert.strictEqual(result.form.EMAIL.value, EMAIL);
    });
  }
});

test('CheckFrdName returns its verdict', () => {
  const select = [{ checked: true }, { checked: false }];
  const script = loadScript(forwardScript, { NAME: 'taro', EMAIL: 'a@b.jp', SELECT: select });
  assert.strictEqual(script.run('CheckFrdName()'), true);
  script.form.EMAIL.value = 'A@b.jp';
  assert.strictEqual(script.run('CheckFrdName()'), false);
  assert.strictEqual(script.submitted(), 0);
});

test('the server refuses a new password with the alert of the script', async (t) => {
  const sandbox = makeSandbox({
    passwd: 'root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/sh\n',
    shadow: 'root:*:19000:0:99999:7:::\nalice:abxt45rrdG616:19000:0:99999:7:::\n',
    config: 'USERMOD=/bin/true\n',
  });
  t.after(() => sandbox.remove());
  const PASS = 'Old-pas1';  // the hash above
  const cases = [
    // [NEWPASS as typed, as posted when not encodeURIComponent of it]
    [''], ['abcde'], ['abcdef123'], ['abc~def12'], ['abc def'], ['abc~def'], ['abc\tde1'],
    ['abc\x7Fde1'], ['abcあ12', 'abc%A4%A212'], ['abcdef'], ['ABCDEFGH'], ['123456'],
    [PASS], ['abc123'], ['!!!!!!'], ['abcdef}'], ['abcdefg!'],
  ];
  for (const [NEWPASS, posted = encodeURIComponent(NEWPASS)] of cases) {
    await t.test(JSON.stringify(NEWPASS), () => {
      const { alerts } = runPassword({ NAME: 'alice', PASS, NEWPASS });
      const page = decodeEucJp(runCgi(userProgram, sandbox, {
        method: 'POST', body: `COMMAND=PASSWD&NAME=alice&PASS=${PASS}&NEWPASS=${posted}`,
      }));
      const message = /<CENTER>\n([\s\S]*?)<BR>\n<A HREF/.exec(page)[1].replace(/<BR>\n/g, '\n');
      assert.deepStrictEqual([message], alerts.length ? alerts : ['パスワードを変更しました']);
    });
  }
});
