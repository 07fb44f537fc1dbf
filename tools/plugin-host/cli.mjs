#!/usr/bin/env node
// plugin-host: drives the plugin binary as Grafana would and prints what it
// answers. Used by the demo; the end-to-end tests use host.mjs directly.
//
//   node cli.mjs health --binary PATH --url URL [--api-key KEY]
import { parseArgs } from 'node:util';
import { startPlugin, pluginContext } from './host.mjs';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: {
    binary: { type: 'string' },
    url: { type: 'string', default: '' },
    'api-key': { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

const command = positionals[0];
if (!values.binary || command !== 'health') {
  console.error('usage: cli.mjs health --binary PATH --url URL [--api-key KEY]');
  process.exit(2);
}

const plugin = await startPlugin(values.binary, {
  onStderrLine: values.verbose ? (l) => console.error(`plugin: ${l}`) : undefined,
});
try {
  const ctx = pluginContext({ url: values.url, apiKey: values['api-key'] });
  const res = await plugin.checkHealth(ctx);
  console.log(`CheckHealth: status=${res.status} message=${JSON.stringify(res.message)}`);
} finally {
  const { code } = await plugin.stop();
  if (values.verbose) console.error(`plugin exited with code ${code}`);
}
