// An OTLP/gRPC trace collector on loopback: keeps every span it receives,
// with its resource's attributes, as the plugin exports them.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// gRPC for node is installed with the plugin host.
const require = createRequire(path.resolve(here, '../../tools/plugin-host/host.mjs'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const otlp = grpc.loadPackageDefinition(protoLoader.loadSync(path.resolve(here, '../../proto/otlp_trace.proto'),
  { keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true, oneofs: true }))
  .opentelemetry.proto.collector.trace.v1;

export async function startCollector() {
  const spans = [];
  const server = new grpc.Server();
  server.addService(otlp.TraceService.service, {
    Export(call, reply) {
      for (const rs of call.request.resource_spans) {
        const resource = Object.fromEntries(rs.resource.attributes.map((a) => [a.key, a.value.string_value]));
        for (const ss of rs.scope_spans) for (const s of ss.spans) spans.push({ ...s, resource });
      }
      reply(null, {});
    },
  });
  const port = await new Promise((resolve, reject) =>
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (e, p) => (e ? reject(e) : resolve(p))));
  return { address: `127.0.0.1:${port}`, spans, stop: () => new Promise((r) => server.tryShutdown(r)) };
}

// A span's attributes as an object.
export const attributesOf = (span) => Object.fromEntries(span.attributes.map((a) => [a.key, a.value[a.value.value]]));
