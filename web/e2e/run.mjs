// Loads the built dist/module.js in headless Chromium through a page that
// imitates Grafana's loader, once per stand-in host in hosts/ (the oldest
// Grafana plugin.json admits, the last 12.x and the newest 13.x), drives each editor as a
// user would and checks what it writes. The newest host's run writes one
// screenshot per editor to OUT_DIR.
// Usage: node e2e/run.mjs [OUT_DIR]. Ends with "N passed, N failed".
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

import { check as checkOne, finish } from '../scripts/checks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..');
const out = path.resolve(process.argv[2] || path.join(here, 'out'));
const require = createRequire(path.join(here, 'package.json'));
const { chromium } = require('playwright-core');
const hosts = (process.env.KIVO_E2E_HOSTS || '10.4,12.4,13.2').split(',');
let hostDir = '';
const types = {
  '.js': 'text/javascript',
  '.html': 'text/html',
  '.map': 'application/json',
  '.svg': 'image/svg+xml',
  '.css': 'text/css',
};
const server = http.createServer((req, res) => {
  const icons = path.join(hostDir, 'node_modules/@grafana/ui/dist/public/img/icons');
  const routes = [
    ['/dist/', path.join(web, 'dist')],
    ['/systemjs/', path.join(hostDir, 'node_modules/systemjs/dist')],
    ['/public/img/icons/', icons],
    ['/public/build/img/icons/', icons],
  ];
  const url = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  let file = {
    '/': path.join(here, 'page.html'),
    '/host.js': path.join(hostDir, 'dist/host.js'),
    '/host.css': path.join(hostDir, 'dist/host.css'),
    '/loader.js': path.join(here, 'loader.js'),
  }[url];
  for (const [prefix, dir] of routes) {
    if (!file && url.startsWith(prefix)) {
      file = path.join(dir, url.slice(prefix.length));
    }
  }
  if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;

const check = (name, fn) => checkOne(name, fn, { lines: process.env.KIVO_E2E_VERBOSE ? 12 : 1 });
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) {
    throw new Error(`${what}: got ${a}, want ${e}`);
  }
}

fs.mkdirSync(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
try {
  for (const version of hosts) {
    hostDir = path.join(here, 'hosts', version);
    const screenshots = version === hosts[hosts.length - 1];
    // A fresh context per host: the same URLs serve another host's files.
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on(
      'console',
      (m) => m.type() === 'error' && process.env.KIVO_E2E_VERBOSE && console.log('console:', m.text().slice(0, 400))
    );
    await page.goto(base);
    await page.waitForFunction(() => window.kivo);
    const written = () => page.evaluate(() => window.kivo.written);
    const shot = async (name) =>
      screenshots && page.locator('#root').screenshot({ path: path.join(out, `${name}.png`) });

    await check(`${version}: module.js loads through SystemJS and exports the plugin with its editors`, async () => {
      const loaded = await page.evaluate(() => window.kivo.ready);
      equal(
        loaded,
        { exportsPlugin: true, hasConfigEditor: true, hasQueryEditor: true, hasAnnotations: true, hasVariables: true },
        'exports'
      );
    });

    await check(`${version}: config editor writes the URL, front-end URL, API key and HTTP settings`, async () => {
      await page.evaluate(() => window.kivo.config());
      await page.getByPlaceholder('https://api.kivo.example').fill('https://kivo.test/api');
      await page.getByRole('button', { name: 'Reset' }).click();
      await page.getByLabel(/^API key/).fill('k-123');
      await page.getByLabel(/^Front-end URL/).fill('https://app.kivo.test');
      await page.getByPlaceholder('Timeout in seconds').fill('15');
      const s = await written();
      equal(
        [s.url, s.jsonData.url, s.jsonData.frontendUrl, s.jsonData.timeout],
        ['https://kivo.test/api', 'https://kivo.test/api', 'https://app.kivo.test', 15],
        'settings'
      );
      equal([s.secureJsonFields.apiKey, s.secureJsonData.apiKey], [false, 'k-123'], 'API key');
      await shot('config-editor');
    });

    await check(`${version}: config editor saves a top-level-only URL where the backend reads it, and reloads lists`, async () => {
      await page.evaluate(() => window.kivo.config({ url: 'https://top.test' }));
      await page.getByRole('button', { name: 'Reload lists' }).click();
      await page.getByText('Reloaded.').waitFor();
      const s = await written();
      equal([s.url, s.jsonData.url], ['https://top.test', 'https://top.test'], 'URL');
      const call = await page.evaluate(() => window.kivo.calls.find((c) => c.path === 'purge-cache'));
      equal(call.method, 'POST', 'purge-cache');
    });

    await check(`${version}: query editor picks an asset, names a channel and writes version 2.1`, async () => {
      await page.evaluate(() => window.kivo.query());
      await page.getByRole('radio', { name: 'Pick' }).first().click({ force: true });
      await page.locator('#g0-asset-0').focus();
      await page.keyboard.press('ArrowDown');
      await page.getByText('pump-001', { exact: true }).click();
      await page.getByLabel('Channel name', { exact: true }).fill('temp');
      await page.getByRole('radio', { name: 'Both' }).click({ force: true });
      await page.getByRole('button', { name: 'Show what this selects' }).click();
      await page.getByLabel('Resolved selection').waitFor();
      const q = await written();
      equal(
        Object.keys(q),
        [
          'key',
          'hide',
          'queryType',
          'refId',
          'channelDataQueries',
          'combineRuns',
          'groupByChannelName',
          'enumDisplay',
          'skipDownsampling',
          'queryVersion',
          'annotationType',
          'annotationFilter',
        ],
        'keys'
      );
      const g = q.channelDataQueries[0];
      equal(
        [
          g.assetQueries[0].assetId,
          g.assetQueries[0].asSelect,
          g.channelQueries[0].channelName,
          q.enumDisplay,
          q.queryVersion,
        ],
        ['a1', true, 'temp', 'both', '2.1'],
        'query'
      );
      await shot('query-editor');
    });

    await check(
      `${version}: a picker searches the server as the user types and takes a typed $variable as a name`,
      async () => {
        await page.evaluate(() => window.kivo.query());
        await page.getByRole('radio', { name: 'Pick' }).first().click({ force: true });
        await page.locator('#g0-asset-0').fill('$asset');
        await page.waitForFunction(() => window.kivo.calls.some((c) => c.path === 'assets' && c.body?.filter));
        const call = await page.evaluate(() => window.kivo.calls.filter((c) => c.path === 'assets').pop());
        equal(call?.body, { limit: '201', filter: "name.matches('(?i)\\\\$asset')" }, 'search');
        await page.keyboard.press('Enter');
        // The picker writes after its own state settles: wait for the write, and let the comparison report its absence.
        await page
          .waitForFunction(() => window.kivo.written.channelDataQueries[0].assetQueries[0].assetName === '$asset')
          .catch(() => {});
        const a = (await written()).channelDataQueries[0].assetQueries[0];
        equal([a.assetId, a.assetName, a.asSelect], ['', '$asset', true], 'typed asset');
      }
    );

    await check(`${version}: query editor migrates an old saved query through the backend`, async () => {
      await page.evaluate(() => window.kivo.query({ refId: 'B', assetName: 'legacy' }));
      // The migrated query comes back from the backend: wait for its write.
      await page.waitForFunction(() => window.kivo.written?.queryVersion === '2.1');
      await page.getByRole('button', { name: 'Show what this selects' }).waitFor();
      const q = await written();
      equal([q.refId, q.queryVersion, q.combineRuns], ['B', '2.1', true], 'migrated');
      const call = await page.evaluate(() => window.kivo.calls.find((c) => c.path === 'migrate-query'));
      equal(call.body, { refId: 'B', assetName: 'legacy' }, 'migrate-query body');
    });

    await check(`${version}: annotation editor writes the service annotations filter`, async () => {
      await page.evaluate(() => window.kivo.annotation());
      await page.getByLabel(/^Filter/).fill("name == 'x'");
      const q = await written();
      equal([q.annotationType, q.annotationFilter], ['annotationsQuery', "name == 'x'"], 'annotation');
      await shot('annotation-editor');
    });

    await check(`${version}: variable editor writes what to list`, async () => {
      await page.evaluate(() => window.kivo.variable());
      await page.getByRole('radio', { name: 'Runs' }).click({ force: true });
      await page.getByLabel(/^Of assets/).fill('pump-001');
      equal(await written(), { refId: 'v', kind: 'runs', assetNames: 'pump-001' }, 'variable');
      await page.getByText('Values: 1').waitFor();
      await shot('variable-editor');
    });

    await check(`${version}: template variables are replaced before the query leaves the browser`, async () => {
      const q = await page.evaluate(() =>
        window.kivo.interpolate({
          refId: 'A',
          queryVersion: '2.1',
          channelDataQueries: [{ assetQueries: [{ assetName: '$asset' }] }],
        })
      );
      equal(q.channelDataQueries[0].assetQueries[0].assetName, 'pump-001', 'asset name');
    });

    await check(`${version}: a query saved before versions goes out as saved`, async () => {
      const q = await page.evaluate(() =>
        window.kivo.interpolate({ refId: 'L', queries: [{ assetName: '$asset', channelIdentifier: 'temp' }] })
      );
      equal(q, { refId: 'L', queries: [{ assetName: 'pump-001', channelIdentifier: 'temp' }] }, 'legacy query');
    });

    await check(`${version}: no error in the page`, async () => equal(errors, [], 'page errors'));
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
finish();
