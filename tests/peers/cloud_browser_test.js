// The cloud executor's screen in headless Chromium against the real server
// program, its AWS calls sent to a loopback AWS that keeps a creation
// running: the link only for admins, keys saved with the policy shown, the
// estimated prices in rupees and dollars, a creation's live steps, the typed
// DELETE, and a pairing refused before the server is ready.
//   node cloud_browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { fill, finish, freePort, launch, said, startServer, watch } = require('./browser_kit');
const { serve } = require('./aws_stall');

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';

// A click by the element itself: the steps list grows while a creation
// runs, so a click at screen coordinates can land beside the button.
const press = (page, sel) => page.$eval(sel, (b) => b.click());

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cloud-aws-'));
  const cert = path.join(dir, 'aws.pem');
  const key = path.join(dir, 'aws.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const awsPort = await freePort();
  const aws = serve(cert, key, awsPort);
  const srv = await startServer(PROGRAM, { EXECUTOR_AWS_URL: `https://127.0.0.1:${awsPort}`, SSL_CERT_FILE: cert });
  const browser = await launch();
  try {
    const page = await browser.newPage();
    const problems = watch(page);
    await page.goto(srv.base + '/#cloud');
    await page.waitForSelector('#setup:not([hidden])');
    await fill(page, '#setup', { username: 'admin', password: PW, password2: PW });
    await page.waitForSelector('#v-cloud:not([hidden])', { timeout: 10000 });
    assert.equal(await page.$eval('#nav-cloud', (a) => a.hidden), false);
    await page.waitForFunction(() => document.querySelector('#cloud-facts').textContent.includes('not made yet'),
      { timeout: 10000 });
    const policy = JSON.parse(await page.$eval('#cloud-policy', (p) => p.textContent));
    assert.equal(policy.Statement[0].Resource, '*');
    // Before keys exist only the keys form shows, with the policy folded.
    assert.equal(await page.$eval('#cloud-policy-box', (d) => d.open), false);
    assert.equal(await page.$eval('#cloud-keys-first', (e) => e.hidden), false);
    for (const sel of ['#cloud-make', '#cloud-pair', '#cloud-remove', '#cloud-list-panel', '#cloud-forget'])
      assert.equal(await page.$eval(sel, (e) => e.hidden), true, sel);

    // Keys: proved against AWS, then the estimate in both currencies.
    await page.select('#cloud-region', 'ap-south-2');
    await fill(page, '#cloud-keys', { key_id: 'AKIASTALLKEY0001', secret: 'stall-secret' });
    await said(page, '#cloud-keys', 'Keys saved for AWS account 123456789012');
    await page.waitForSelector('#cloud-make:not([hidden])', { timeout: 10000 });
    assert.equal(await page.$eval('#cloud-keys-first', (e) => e.hidden), true);
    assert.equal(await page.$eval('#cloud-keys [name=secret]', (e) => e.value), '');
    await page.waitForFunction(() => document.querySelectorAll('#cloud-prices tbody tr').length >= 2, { timeout: 20000 });
    const prices = await page.$$eval('#cloud-prices tbody tr', (rows) => rows.map((r) => r.textContent));
    assert.match(prices[0], /t4g\.micro.*₹\d+ \(\$\d+(\.\d+)?\)/);
    assert.match(await page.$eval('#cloud-facts', (d) => d.textContent), /saved \(…0001\).*ap-south-2/);

    // Create: answered at once, then the steps follow while it runs.
    await press(page, '#cloud-make [value="t4g.small"]');
    await press(page, '#cloud-create');
    await said(page, '#cloud-make', 'Making the cloud server…');
    await page.waitForFunction(() => document.querySelector('#cloud-steps').textContent.includes('Checking your AWS keys'),
      { timeout: 10000 });
    assert.match(await page.$eval('#cloud-facts', (d) => d.textContent), /working…/);
    assert.match(await page.$eval('#cloud-facts', (d) => d.textContent), /t4g\.small/);

    // Delete only after typing DELETE; pairing waits for a ready server.
    await fill(page, '#cloud-remove', { confirm: 'delete' });
    await said(page, '#cloud-remove', 'Type DELETE (capital letters) to delete');
    await press(page, '#cloud-pair-go');
    await said(page, '#cloud-pair', 'Set up the cloud server first, and wait until it is ready');
    await press(page, '#cloud-open');
    await said(page, '#cloud-make', 'No cloud server yet');

    // A member never sees the screen's link.
    const made = await page.evaluate(async () => (await fetch('/api/users', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'bob', password: 'bob password 1' }),
    })).status);
    assert.equal(made, 200);
    const member = await (await browser.createBrowserContext()).newPage();
    await member.goto(srv.base + '/');
    await member.waitForSelector('#login:not([hidden])');
    await fill(member, '#login', { username: 'bob', password: 'bob password 1' });
    await member.waitForSelector('#app:not([hidden])', { timeout: 10000 });
    assert.equal(await member.$eval('#nav-cloud', (a) => a.hidden), true);
    assert.deepEqual(problems, []);
    console.log('cloud screen: all checks passed');
  } finally {
    await browser.close();
    aws.close();
    aws.closeAllConnections();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

finish(main);
