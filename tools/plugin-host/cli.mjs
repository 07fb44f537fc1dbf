#!/usr/bin/env node
// plugin-host: drives the plugin binary as Grafana would and prints what it
// answers. Used by the demo; the end-to-end tests use host.mjs directly.
//
//   node cli.mjs health --binary PATH --url URL [--api-key KEY]
//   node cli.mjs query  --binary PATH --url URL [--api-key KEY] --query JSON
//                       --from RFC3339 --to RFC3339 [--interval-ms N]
//                       [--max-rows N] [--png FILE]
import { parseArgs } from 'node:util';
import { startPlugin, pluginContext } from './host.mjs';
import { decodeFrame } from './arrow.mjs';
import { panelTable, plotPanel } from './panel.mjs';

const USAGE = `usage: cli.mjs health --binary PATH --url URL [--api-key KEY]
       cli.mjs query --binary PATH --url URL [--api-key KEY] --query JSON --from RFC3339 --to RFC3339
                     [--interval-ms N] [--max-rows N] [--png FILE]`;

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: {
    binary: { type: 'string' },
    url: { type: 'string', default: '' },
    'api-key': { type: 'string' },
    query: { type: 'string' },
    from: { type: 'string' },
    to: { type: 'string' },
    'interval-ms': { type: 'string', default: '1000' },
    'max-rows': { type: 'string', default: '50' },
    png: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

function usage(problem) {
  if (problem) console.error(`cli.mjs: ${problem}`);
  console.error(USAGE);
  process.exit(2);
}

function integerArg(name) {
  const n = Number(values[name]);
  if (!Number.isSafeInteger(n) || n < 0) usage(`--${name} needs a whole number`);
  return n;
}

async function health(plugin, ctx) {
  const res = await plugin.checkHealth(ctx);
  console.log(`CheckHealth: status=${res.status} message=${JSON.stringify(res.message)}`);
  return 0;
}

// One panel query, as a dashboard panel over [from, to] would send it.
function queryArgs() {
  const [from, to] = ['from', 'to'].map((k) => {
    const ms = Date.parse(values[k] ?? '');
    if (Number.isNaN(ms)) usage(`--${k} needs an RFC 3339 time`);
    return ms;
  });
  if (values.query === undefined) usage('--query needs the query JSON');
  return { query: { refId: 'A', json: values.query, from, to, intervalMS: integerArg('interval-ms') },
    maxRows: integerArg('max-rows') };
}

async function query(plugin, ctx, { query: q, maxRows }) {
  const r = (await plugin.queryData(ctx, [q])).responses.A;
  if (!r) {
    console.log('no response (a hidden query)');
    return 0;
  }
  if (r.error || r.status !== 200) {
    console.log(`QueryData: status=${r.status} error=${JSON.stringify(r.error)}`);
    return 1;
  }
  for (const bytes of r.frames) {
    const frame = decodeFrame(new Uint8Array(bytes));
    console.log(panelTable(frame, { maxRows }));
    if (values.png) {
      const lines = plotPanel(frame, values.png, { title: `${values.from} to ${values.to}` });
      console.log(lines ? `chart of ${lines} series written to ${values.png}` : 'no numeric field to chart');
    }
  }
  return 0;
}

const commands = { health: [health, () => ({})], query: [query, queryArgs] };
const [command, readArgs] = commands[positionals[0]] ?? [];
if (!values.binary || !command || positionals.length !== 1) usage();
const args = readArgs();

const plugin = await startPlugin(values.binary, {
  onStderrLine: values.verbose ? (l) => console.error(`plugin: ${l}`) : undefined,
});
try {
  process.exitCode = await command(plugin, pluginContext({ url: values.url, apiKey: values['api-key'] }), args);
} finally {
  const { code } = await plugin.stop();
  if (values.verbose) console.error(`plugin exited with code ${code}`);
}
