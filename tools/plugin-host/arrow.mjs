// Decodes one Grafana data frame from its Arrow IPC file bytes, independently of
// the plugin's encoder: apache-arrow reads the values, and the framing rules that
// apache-arrow lets pass but Grafana's reader depends on are checked here by hand
// (magic and padding, message alignment, metadata lengths, footer blocks, the
// stream's own schema message and EOS, exact null counts).
//
// decodeFrame(bytes) -> {name, refId, meta, fields: [{name, type, nullable, labels, values}]}
//   type: 'time' | 'string' | 'bool' | 'int32' | 'int64' | 'uint32' | 'uint64' | 'float32' | 'float64'
//   values: null for a null cell; instants (ns since the epoch) and 64-bit integers as BigInt.
// Any broken rule throws an Error whose message starts with "arrow frame: ".
import { isDeepStrictEqual } from 'node:util';

import {
  MessageHeader,
  MetadataVersion,
  Precision,
  RecordBatchReader,
  TimeUnit,
  Type,
  tableFromIPC,
} from 'apache-arrow';
// Deep imports only after the package itself: it wires up Schema.decode.
import { Footer } from 'apache-arrow/ipc/metadata/file';
import { Message } from 'apache-arrow/ipc/metadata/message';

const MAGIC = [0x41, 0x52, 0x52, 0x4f, 0x57, 0x31]; // "ARROW1"
const SEVERITIES = new Set(['info', 'warning', 'error']);
const TSTYPES = { time: 'time', string: 'string', bool: 'boolean' };

function fail(text) {
  throw new Error(`arrow frame: ${text}`);
}

function asBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  fail('expected a Uint8Array or Buffer');
}

function typeName(type) {
  switch (type.typeId) {
    case Type.Timestamp:
      if (type.unit !== TimeUnit.NANOSECOND) fail(`timestamp unit ${TimeUnit[type.unit]}, want NANOSECOND`);
      if (type.timezone !== null && type.timezone !== undefined) fail(`timestamp with time zone ${type.timezone}`);
      return 'time';
    case Type.Utf8:
      return 'string';
    case Type.Bool:
      return 'bool';
    case Type.Int:
      if (type.bitWidth !== 32 && type.bitWidth !== 64) break;
      return `${type.isSigned ? 'int' : 'uint'}${type.bitWidth}`;
    case Type.Float:
      if (type.precision === Precision.SINGLE) return 'float32';
      if (type.precision === Precision.DOUBLE) return 'float64';
      break;
  }
  fail(`unsupported field type ${String(type)}`);
}

// Everything of a schema that a reader may see, in comparable form.
function describeSchema(schema) {
  return {
    metadata: [...schema.metadata.entries()].sort(),
    fields: schema.fields.map((f) => ({
      name: f.name,
      type: String(f.type),
      nullable: f.nullable,
      metadata: [...f.metadata.entries()].sort(),
    })),
  };
}

function countNulls(bytes, start, rows) {
  let nulls = 0;
  for (let i = 0; i < rows; i++) if (((bytes[start + (i >> 3)] >> (i & 7)) & 1) === 0) nulls++;
  return nulls;
}

// Checks one record batch's nodes and buffers against the schema and the body.
function checkRecordBatch(bytes, batch, bodyStart, bodyLength, schema, index) {
  const where = `record batch ${index}`;
  if (batch.nodes.length !== schema.fields.length)
    fail(`${where}: ${batch.nodes.length} field nodes for ${schema.fields.length} fields`);
  let b = 0;
  schema.fields.forEach((field, i) => {
    const node = batch.nodes[i];
    const count = field.type.typeId === Type.Utf8 ? 3 : 2;
    const buffers = batch.buffers.slice(b, b + count);
    b += count;
    if (buffers.length !== count) fail(`${where}: too few buffers for field ${i}`);
    if (node.length !== batch.length) fail(`${where}: field ${i} has ${node.length} rows, batch ${batch.length}`);
    for (const buf of buffers) {
      if (buf.offset % 8 !== 0) fail(`${where}: field ${i} buffer at ${buf.offset} is not 8-aligned`);
      if (buf.offset + buf.length > bodyLength) fail(`${where}: field ${i} buffer ends past the body`);
    }
    if (!field.nullable && node.nullCount !== 0) fail(`${where}: non-nullable field ${i} has ${node.nullCount} nulls`);
    if (node.nullCount > 0) {
      const validity = buffers[0];
      if (validity.length < Math.ceil(node.length / 8)) fail(`${where}: field ${i} validity bitmap too short`);
      const nulls = countNulls(bytes, bodyStart + validity.offset, node.length);
      if (nulls !== node.nullCount) fail(`${where}: field ${i} declares ${node.nullCount} nulls, bitmap has ${nulls}`);
    }
  });
  if (b !== batch.buffers.length) fail(`${where}: ${batch.buffers.length} buffers, want ${b}`);
}

// The framing rules of the IPC file format (checked by Grafana's reader or
// relied on by it), walking the bytes themselves.
function checkFraming(bytes) {
  const len = bytes.length;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (len < 8 + 8 + 10) fail(`file too small (${len} bytes)`);
  MAGIC.forEach((c, i) => {
    if (bytes[i] !== c) fail('no leading ARROW1 magic');
    if (bytes[len - 6 + i] !== c) fail('no trailing ARROW1 magic');
  });
  if (bytes[6] !== 0 || bytes[7] !== 0) fail('leading magic not padded with two zero bytes');
  const footerSize = view.getInt32(len - 10, true);
  const footerStart = len - 10 - footerSize;
  if (footerSize <= 0 || footerStart < 16) fail(`inconsistent footer size ${footerSize}`);
  if (footerStart % 8 !== 0) fail(`footer starts at ${footerStart}, not 8-aligned`);

  const messages = [];
  let schemaMessage = null;
  let pos = 8;
  for (;;) {
    if (pos + 8 > footerStart) fail(`messages run into the footer at ${pos} (no EOS?)`);
    if (pos % 8 !== 0) fail(`message at ${pos} is not 8-aligned`);
    if (view.getUint32(pos, true) !== 0xffffffff) fail(`no continuation marker at ${pos}`);
    const size = view.getInt32(pos + 4, true);
    if (size === 0) {
      if (pos + 8 !== footerStart) fail(`EOS ends at ${pos + 8}, footer starts at ${footerStart}`);
      break;
    }
    if (size < 0 || size % 8 !== 0) fail(`message at ${pos}: metadata size ${size} is not a multiple of 8`);
    if (pos + 8 + size > footerStart) fail(`message at ${pos}: metadata runs into the footer`);
    let message;
    try {
      message = Message.decode(bytes.subarray(pos + 8, pos + 8 + size));
    } catch (e) {
      fail(`message at ${pos} does not decode: ${e.message}`);
    }
    if (message.version !== MetadataVersion.V5) fail(`message at ${pos}: metadata version ${message.version}, want V5`);
    const bodyLength = Number(message.bodyLength);
    if (bodyLength % 8 !== 0) fail(`message at ${pos}: body length ${bodyLength} is not a multiple of 8`);
    const bodyStart = pos + 8 + size;
    if (bodyStart + bodyLength > footerStart) fail(`message at ${pos}: body runs into the footer`);
    if (schemaMessage === null) {
      if (message.headerType !== MessageHeader.Schema) fail('the stream does not start with a schema message');
      if (bodyLength !== 0) fail('schema message has a body');
      schemaMessage = message.header();
    } else {
      if (message.headerType !== MessageHeader.RecordBatch)
        fail(`message at ${pos}: ${MessageHeader[message.headerType]}, want RecordBatch`);
      checkRecordBatch(bytes, message.header(), bodyStart, bodyLength, schemaMessage, messages.length);
      messages.push({ offset: pos, metaDataLength: 8 + size, bodyLength });
    }
    pos = bodyStart + bodyLength;
  }

  let footer;
  try {
    footer = Footer.decode(bytes.subarray(footerStart, len - 10));
  } catch (e) {
    fail(`footer does not decode: ${e.message}`);
  }
  if (footer.version !== MetadataVersion.V5) fail(`footer version ${footer.version}, want V5`);
  if (footer.numDictionaries !== 0) fail('footer lists dictionaries');
  if (footer.numRecordBatches !== messages.length)
    fail(`footer lists ${footer.numRecordBatches} record batches, the stream has ${messages.length}`);
  messages.forEach((m, i) => {
    const block = footer.getRecordBatch(i);
    for (const key of ['offset', 'metaDataLength', 'bodyLength']) {
      if (Number(block[key]) % 8 !== 0) fail(`footer block ${i}: ${key} ${block[key]} is not a multiple of 8`);
      if (Number(block[key]) !== m[key]) fail(`footer block ${i}: ${key} ${block[key]}, the message has ${m[key]}`);
    }
  });
  if (!isDeepStrictEqual(describeSchema(footer.schema), describeSchema(schemaMessage)))
    fail('footer schema differs from the schema message');
  return { footerStart };
}

function parseJson(text, what) {
  try {
    return JSON.parse(text);
  } catch (e) {
    fail(`${what} is not JSON: ${e.message}`);
  }
}

function checkMeta(meta) {
  if (meta === null || typeof meta !== 'object' || Array.isArray(meta)) fail('meta is not an object');
  const v = meta.typeVersion;
  if (!Array.isArray(v) || v.length !== 2 || !v.every((n) => Number.isInteger(n) && n >= 0))
    fail(`meta typeVersion ${JSON.stringify(v)} is not [major, minor]`);
  if (meta.notices !== undefined) {
    if (!Array.isArray(meta.notices)) fail('meta notices is not an array');
    for (const n of meta.notices) {
      if (!SEVERITIES.has(n.severity)) fail(`notice severity ${JSON.stringify(n.severity)}`);
      if (typeof n.text !== 'string') fail('notice without text');
      if ('inspect' in n) fail('notice carries "inspect"');
    }
  }
  return meta;
}

function fieldLabels(field) {
  const text = field.metadata.get('labels');
  if (text === undefined) return {};
  const labels = parseJson(text, `labels of field ${field.name}`);
  if (labels === null || typeof labels !== 'object' || Array.isArray(labels)) fail(`labels of ${field.name}`);
  for (const [k, v] of Object.entries(labels)) if (typeof v !== 'string') fail(`label ${k} is not a string`);
  return labels;
}

// The values of column i over all batches; time as raw int64 nanoseconds.
function columnValues(batches, i, type) {
  const values = [];
  for (const batch of batches) {
    const column = batch.getChildAt(i);
    let row = 0;
    for (const data of column.data) {
      for (let j = 0; j < data.length; j++, row++) {
        if (!column.isValid(row)) values.push(null);
        else if (type === 'time') values.push(data.values[data.offset + j]);
        else values.push(column.get(row));
      }
    }
  }
  return values;
}

function decodeTable(schema, batches) {
  return schema.fields.map((f, i) => columnValues(batches, i, typeName(f.type)));
}

export function decodeFrame(input) {
  const bytes = asBytes(input);
  const { footerStart } = checkFraming(bytes);

  const reader = RecordBatchReader.from(bytes);
  reader.open();
  if (!reader.isFile()) fail('not read as an IPC file');
  // The reader's own schema, not a batch's: apache-arrow merges the metadata of
  // fields that share a name when it builds batch schemas.
  const schema = reader.schema;
  const batches = [...reader];
  const columns = decodeTable(schema, batches);

  // The embedded stream must decode to the same frame (footer sliced off).
  const stream = tableFromIPC(bytes.subarray(8, footerStart));
  if (!isDeepStrictEqual(decodeTable(stream.schema, stream.batches), columns))
    fail('the embedded stream decodes to other values than the file');

  const md = schema.metadata;
  for (const key of ['name', 'refId']) if (!md.has(key)) fail(`schema metadata has no "${key}"`);
  const meta = md.has('meta') ? checkMeta(parseJson(md.get('meta'), 'meta')) : null;

  const fields = schema.fields.map((f, i) => {
    const type = typeName(f.type);
    const tstype = f.metadata.get('tstype');
    if (tstype !== (TSTYPES[type] ?? 'number')) fail(`field ${i} (${f.name}): tstype ${tstype} for ${type}`);
    return { name: f.name, type, nullable: f.nullable, labels: fieldLabels(f), values: columns[i] };
  });
  return { name: md.get('name'), refId: md.get('refId'), meta, fields };
}

function timeText(ns) {
  const sec = ns >= 0n ? ns / 1_000_000_000n : -((-ns + 999_999_999n) / 1_000_000_000n);
  const frac = ns - sec * 1_000_000_000n;
  const iso = new Date(Number(sec) * 1000).toISOString();
  return `${iso.slice(0, -5)}.${String(frac).padStart(9, '0')}Z`;
}

function cellText(value, type) {
  if (value === null) return 'null';
  if (type === 'time') return timeText(value);
  if (type === 'string') return JSON.stringify(value);
  if (Object.is(value, -0)) return '-0';
  return String(value);
}

// A readable table of a decoded frame: a header line (name, refId, type, rows),
// one line per notice, then the fields as columns (name and labels) and at most
// maxRows rows.
export function frameToText(frame, { maxRows = 20 } = {}) {
  const rows = frame.fields.length ? frame.fields[0].values.length : 0;
  const meta = frame.meta;
  const lines = [];
  let head = `frame ${JSON.stringify(frame.name)} refId=${JSON.stringify(frame.refId)} rows=${rows}`;
  if (meta?.type) head += ` type=${meta.type} v${meta.typeVersion.join('.')}`;
  lines.push(head);
  const oneLine = (text) => text.replace(/[\n\r\t]/g, (c) => JSON.stringify(c).slice(1, -1));
  for (const n of meta?.notices ?? []) lines.push(`  ${n.severity}: ${oneLine(n.text)}`);
  if (!frame.fields.length) return lines.join('\n');

  const columns = frame.fields.map((f) => {
    const labels = Object.entries(f.labels).map(([k, v]) => `${k}=${v}`).join(', ');
    const title = `${f.name}${labels ? ` {${labels}}` : ''} [${f.type}${f.nullable ? '?' : ''}]`;
    const cells = f.values.slice(0, maxRows).map((v) => cellText(v, f.type));
    const width = Math.max(title.length, ...cells.map((c) => c.length));
    return { title, cells, width };
  });
  lines.push(columns.map((c) => c.title.padEnd(c.width)).join(' | ').trimEnd());
  lines.push(columns.map((c) => '-'.repeat(c.width)).join('-+-'));
  for (let r = 0; r < Math.min(rows, maxRows); r++)
    lines.push(columns.map((c) => c.cells[r].padEnd(c.width)).join(' | ').trimEnd());
  if (rows > maxRows) lines.push(`... ${rows - maxRows} more rows`);
  return lines.join('\n');
}
