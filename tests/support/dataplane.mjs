// Grafana's data-plane contract for what server-side expressions read of a
// time series ("timeseries-multi" 0.1), checked on a decoded frame: one time
// field, ascending, without nulls, and one numeric value field without
// nulls, as long as it; the series' identity in the value field's name and
// labels.
import assert from 'node:assert/strict';

const NUMERIC = new Set(['int8', 'int16', 'int32', 'int64', 'uint8', 'uint16', 'uint32', 'uint64', 'float32',
  'float64']);

export function assertTimeSeriesMulti(frame, what = frame.name) {
  assert.equal(frame.meta?.type, 'timeseries-multi', `${what}: meta.type`);
  assert.deepEqual(frame.meta?.typeVersion, [0, 1], `${what}: meta.typeVersion`);
  assert.equal(frame.fields.length, 2, `${what}: one time and one value field`);
  const [time, value] = frame.fields;
  assert.equal(time.type, 'time', `${what}: the first field is time`);
  assert.ok(NUMERIC.has(value.type), `${what}: the value field is numeric, not ${value.type}`);
  assert.equal(value.values.length, time.values.length, `${what}: as many values as instants`);
  for (let i = 0; i < time.values.length; ++i) {
    assert.notEqual(time.values[i], null, `${what}: instant ${i} is null`);
    assert.notEqual(value.values[i], null, `${what}: value ${i} is null`);
    if (i > 0) assert.ok(time.values[i] > time.values[i - 1], `${what}: instants ascend at ${i}`);
  }
}
