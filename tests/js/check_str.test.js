// CheckStr, the core's script that refuses "&", "=" and ",".
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { makeSandbox, runCgi, decodeEucJp, loadScript } = require('./harness.js');

const driver = process.env.QUORVEL_CORE_DRIVER;

function checkStrScript() {
  const sandbox = makeSandbox();
  try {
    return decodeEucJp(runCgi(driver, sandbox, { query: 'RUN=CHECKSTR' }));
  } finally {
    sandbox.remove();
  }
}

const alertText = '入力した文字の中に 「&=,(コンマ)」 のいずれかが含まれています。\n' +
  '「&=,(コンマ)」を除いてください。';

test('CheckStr refuses "&", "=" and "," anywhere, with one alert', () => {
  const script = checkStrScript();
  assert.match(script, /^function CheckStr\(str\)\n/);
  const cases = [
    ['a,b', false], [',', false], ['abc,', false], ['a&b', false], ['&', false],
    ['x=1', false], ['=', false], ['あ、い,', false],
    ['plain text 123 @', true], ['', true], ['あいう', true], ['a.b-c_d', true],
  ];
  for (const [text, accepted] of cases) {
    const page = loadScript(script);
    assert.strictEqual(page.run(`CheckStr(${JSON.stringify(text)})`), accepted, text);
    assert.deepStrictEqual(page.alerts, accepted ? [] : [alertText], text);
  }
});
