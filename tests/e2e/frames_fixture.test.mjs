// The plugin's Arrow frames, decoded by an independent reader: frame_fixture_dump
// writes every fixture frame with its expected content, plugin-host's decoder
// (apache-arrow plus hand-checked framing) reads it back, and every name, type,
// nullability, label, meta entry and value must match. The decoder's own framing
// checks are proven on corrupted copies.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Footer } from '../../tools/plugin-host/node_modules/apache-arrow/ipc/metadata/file.mjs';
import { Message } from '../../tools/plugin-host/node_modules/apache-arrow/ipc/metadata/message.mjs';
import { decodeFrame, frameToText } from '../../tools/plugin-host/arrow.mjs';
import { assertFrameMatches, dumpFixtures } from './support.mjs';

let dir;
let names;

before(() => {
  ({ dir, names } = dumpFixtures());
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

const readArrow = (name) => new Uint8Array(fs.readFileSync(path.join(dir, `${name}.arrow`)));
const readExpected = (name) => JSON.parse(fs.readFileSync(path.join(dir, `${name}.json`), 'utf8'));

describe('fixture frames decode to their expected content', () => {
  test('the dump wrote the fixtures', () => {
    assert.ok(names.length >= 10, `only ${names.length} fixtures`);
    for (const name of names) assert.ok(fs.existsSync(path.join(dir, `${name}.json`)), `${name}.json missing`);
  });

  test('every fixture', async (t) => {
    for (const name of names) {
      await t.test(name, () => {
        assertFrameMatches(decodeFrame(readArrow(name)), readExpected(name));
      });
    }
  });

  test('frameToText shows the header, notices, labelled columns and caps the rows', () => {
    const text = frameToText(decodeFrame(readArrow('meta_notices')), { maxRows: 1 });
    const lines = text.split('\n');
    assert.match(lines[0], /^frame "response" refId="J" rows=2 type=timeseries-wide v0\.1$/);
    assert.equal(lines[1], '  info: plain info');
    assert.match(text, /pressure \{Upper=case, a\\b=back\\slash, asset=Pump "7" ✓, empty=, z_last=z\} \[float64\?\]/);
    assert.match(text, /1970-01-01T00:00:01\.000000000Z +\| 1\.25/);
    assert.equal(lines.at(-1), '... 1 more rows');
  });
});

// Where the footer block and the record batch's buffers of a file lie.
function locate(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const footerSize = view.getInt32(bytes.length - 10, true);
  const footerStart = bytes.length - 10 - footerSize;
  const block = Footer.decode(bytes.subarray(footerStart, bytes.length - 10)).getRecordBatch(0);
  // The 24-byte Block struct inside the footer flatbuffer.
  let blockAt = -1;
  for (let p = footerStart; p + 24 <= bytes.length - 10; p += 8) {
    if (view.getBigInt64(p, true) === BigInt(block.offset) && view.getInt32(p + 8, true) === block.metaDataLength &&
        view.getBigInt64(p + 16, true) === BigInt(block.bodyLength)) blockAt = p;
  }
  assert.ok(blockAt > 0, 'block struct not found');
  const size = view.getInt32(block.offset + 4, true);
  const batch = Message.decode(bytes.subarray(block.offset + 8, block.offset + 8 + size)).header();
  return { view, footerStart, block, blockAt, body: block.offset + block.metaDataLength, batch };
}

describe('the decoder rejects what Grafana would not read', () => {
  // timeseries_wide: fields time, speed, speed, count, state, on; speed (field 1) has nulls.
  const cases = [
    ['leading magic', (b) => { b[0] = 0x61; }, /no leading ARROW1/],
    ['padding after the magic', (b) => { b[7] = 1; }, /padded with two zero bytes/],
    ['trailing magic', (b) => { b[b.length - 1] = 0x32; }, /no trailing ARROW1/],
    ['footer size', (b, l) => { l.view.setInt32(b.length - 10, 1 << 30, true); }, /footer size/],
    ['block metaDataLength', (b, l) => { l.view.setInt32(l.blockAt + 8, l.block.metaDataLength + 8, true); }, /metaDataLength/],
    ['block bodyLength', (b, l) => { l.view.setBigInt64(l.blockAt + 16, BigInt(l.block.bodyLength - 8), true); }, /bodyLength/],
    ['block offset', (b, l) => { l.view.setBigInt64(l.blockAt, 8n, true); }, /offset/],
    ['metadata size prefix', (b, l) => { l.view.setInt32(l.block.offset + 4, 12, true); }, /not a multiple of 8|does not decode/],
    ['EOS marker', (b, l) => { l.view.setInt32(l.footerStart - 4, 8, true); }, /footer|EOS/],
    ['first continuation marker', (b, l) => { l.view.setUint32(8, 0, true); }, /continuation marker/],
    ['a null bit flipped to valid', (b, l) => {
      const validity = l.batch.buffers[2]; // speed's validity
      b[l.body + validity.offset] |= 0x02; // row 1 of speed is null
    }, /declares \d+ nulls, bitmap has \d+/],
  ];
  for (const [what, corrupt, error] of cases) {
    test(what, () => {
      const bytes = readArrow('timeseries_wide');
      const copy = new Uint8Array(bytes);
      decodeFrame(copy); // intact copy decodes
      corrupt(copy, locate(copy));
      assert.throws(() => decodeFrame(copy), (e) => e.message.startsWith('arrow frame: ') && error.test(e.message));
    });
  }
});
