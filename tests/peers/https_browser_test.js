// The HTTPS screen in headless Chromium against the real server program
// serving HTTPS on loopback with its built-in certificate: the status, a
// check's explanation, the terms left unticked, a domain that is markup shown
// as text, and a member's view without the change buttons.
//   node https_browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { click, fill, finish, freePort, launch, startServer, watch } = require('./browser_kit');

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';
const MARKUP = '<img src=x onerror=alert(1)>';

// The built-in certificate is self-signed: this process's own calls accept it.
process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';

async function explanation(page, title) {
  await page.waitForFunction((t) => {
    const box = document.querySelector('#https-explain');
    return box && !box.hidden && box.querySelector('.title').textContent === t;
  }, { timeout: 10000 }, title);
  return page.$eval('#https-explain', (box) => ({
    message: box.querySelector('.message').textContent,
    fix: [...box.querySelectorAll('.fix li')].map((li) => li.textContent),
    html: box.innerHTML,
  }));
}

async function main() {
  const srv = await startServer(PROGRAM, { EXECUTOR_TLS: '1', EXECUTOR_ACME_PORT: String(await freePort()) });
  assert.match(srv.base, /^https:/);
  const browser = await launch(['--ignore-certificate-errors']);
  try {
    const page = await browser.newPage();
    const problems = watch(page);
    page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
    await page.goto(srv.base + '/#https');
    await page.waitForSelector('#setup:not([hidden])');
    await fill(page, '#setup', { username: 'admin', password: PW, password2: PW });
    await page.waitForSelector('#v-https:not([hidden])', { timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('#https-facts').textContent.includes('built-in'),
      { timeout: 10000 });

    // What the real program reports in server mode.
    const reported = await page.evaluate(async () => {
      const https = await (await fetch('/api/https')).json();
      const st = await (await fetch('/api/state')).json();
      return { source: https.source, server_mode: https.server_mode, state_mode: st.server_mode };
    });
    assert.deepEqual(reported, { source: 'builtin', server_mode: true, state_mode: true });

    // No public address is known here: the check says so in words, with its fixes.
    await click(page, '#https-check');
    const noIp = await explanation(page, "Couldn't find this computer's internet address");
    assert.equal(noIp.fix.length, 2);

    // Terms not ticked.
    await click(page, '#https-issue');
    await explanation(page, 'Please accept the terms');

    // A domain that is markup comes back quoted, as text.
    await page.select('#https-form [name=address_type]', 'domain');
    await page.waitForSelector('#https-domain:not([hidden])');
    await page.type('#https-form [name=domain]', MARKUP);
    await click(page, '#https-check');
    const bad = await explanation(page, "That isn't a domain name");
    assert.ok(bad.message.includes(`\u201c${MARKUP}\u201d`), bad.message);
    assert.equal(await page.$('#https-explain img'), null, 'no element was made of the domain');
    assert.ok(bad.html.includes('&lt;img'), 'the markup is escaped');

    // A member sees the status but no change buttons.
    const made = await page.evaluate(async () => (await fetch('/api/users', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'bob', password: 'bob password 1' }),
    })).status);
    assert.equal(made, 200);
    const context = await browser.createBrowserContext();
    const member = await context.newPage();
    const memberProblems = watch(member);
    await member.goto(srv.base + '/#https');
    await member.waitForSelector('#login:not([hidden])');
    await fill(member, '#login', { username: 'bob', password: 'bob password 1' });
    await member.waitForSelector('#v-https:not([hidden])', { timeout: 10000 });
    await member.waitForFunction(() => document.querySelector('#https-facts').textContent.includes('built-in'),
      { timeout: 10000 });
    const hidden = await member.evaluate(() => ['#https-issue', '#https-builtin', '#https-force']
      .map((id) => document.querySelector(id).hidden));
    assert.deepEqual(hidden, [true, true, true]);
    assert.deepEqual([...problems, ...memberProblems], []);
    console.log('https screen: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
