import { DataQueryRequest, ScopedVars } from '@grafana/data';
import { setTemplateSrv } from '@grafana/runtime';
import { lastValueFrom } from 'rxjs';

import { findVariableValues, KivoVariableSupport, Replace } from './variables';
import { PAGE } from './lists';
import { fakeDatasource, fakeTemplateSrv } from './testing/fakes';

const records = (n: number, key: string) => Array.from({ length: n }, (_, i) => ({ [key]: `x${i}`, name: `n${i}` }));
const same: Replace = (t) => t;

describe('template variable values', () => {
  const answer = (path: string, params: any) => {
    switch (path) {
      case 'assets':
        return params.filter?.startsWith('name in')
          ? { assets: [{ assetId: 'a1', name: 'pump-001' }] }
          : {
              assets: [
                { assetId: 'a1', name: 'pump-001' },
                { assetId: 'a2', name: 'pump-002' },
              ],
            };
      case 'runs':
        return {
          runs: [
            { runId: 'r1', name: 'test 1' },
            { runId: 'r2', name: 'test 1' },
            { runId: 'r3', name: 'test 2' },
          ],
        };
      case 'channels':
        return { channels: null };
    }
    throw new Error(path);
  };

  it.each([
    ['assets', undefined, ['pump-001', 'pump-002']],
    ['runs', 'pump-001, $a', ['test 1', 'test 2']],
    ['channels', 'pump-001', []],
  ] as const)('lists %s by name', async (kind, assetNames, expected) => {
    const { ds } = fakeDatasource(answer);
    const { values, cut } = await findVariableValues(ds, { refId: 'v', kind, assetNames }, (t) =>
      t.replace('$a', "it's")
    );
    expect(values.map((v) => v.text)).toEqual(expected);
    expect(values.every((v) => v.value === v.text)).toBe(true);
    expect(cut).toBe(false);
  });

  it('asks for the runs and channels of the named assets only, matching the filter in any case', async () => {
    const { ds, get } = fakeDatasource(answer);
    await findVariableValues(ds, { refId: 'v', kind: 'runs', assetNames: "pump-001,it's" }, same);
    await findVariableValues(ds, { refId: 'v', kind: 'runs', assetNames: 'pump-001', filter: 'test' }, same);
    await findVariableValues(ds, { refId: 'v', kind: 'channels', assetNames: 'pump-001' }, same);
    await findVariableValues(ds, { refId: 'v', kind: 'assets', filter: "^p'" }, same);
    expect(get.mock.calls).toEqual([
      ['assets', { filter: "name in ['pump-001','it\\'s']" }],
      ['runs', { filter: "asset_id in ['a1']" }],
      ['assets', { filter: "name in ['pump-001']" }],
      ['runs', { filter: "asset_id in ['a1'] && name.matches('(?i)test')" }],
      ['assets', { filter: "name in ['pump-001']" }],
      ['channels', { assetIds: ['a1'], searchTerm: '.*', isSearchRegexp: 'true' }],
      ['assets', { limit: String(PAGE + 1), filter: "name.matches('(?i)^p\\'')" }],
    ]);
  });

  it('lists nothing, without asking for runs, when no asset matches', async () => {
    const { ds, get } = fakeDatasource(() => ({ assets: null }));
    const found = await findVariableValues(ds, { refId: 'v', kind: 'runs', assetNames: 'nope' }, same);
    expect(found).toEqual({ values: [], cut: false });
    expect(get.mock.calls.map((c) => c[0])).toEqual(['assets']);
  });

  it.each([
    ['assets', { assets: records(PAGE + 1, 'assetId') }, PAGE, true],
    ['assets', { assets: records(PAGE, 'assetId') }, PAGE, false],
    ['runs', { runs: records(PAGE, 'runId') }, PAGE, true],
    ['channels', { channels: records(3, 'channelId') }, 3, false],
  ] as const)('says when the %s listed are cut (%#)', async (kind, page, listed, cut) => {
    const { ds } = fakeDatasource((p) => (p === kind ? page : { assets: [{ assetId: 'a1', name: 'pump-001' }] }));
    const found = await findVariableValues(ds, { refId: 'v', kind, assetNames: 'pump-001' }, same);
    expect([found.values.length, found.cut]).toEqual([listed, cut]);
  });
});

describe('the variable query in a dashboard', () => {
  const run = async (query: unknown, scopedVars: ScopedVars) => {
    const { ds, get } = fakeDatasource(() => ({ assets: null }));
    const support = ds.variables as KivoVariableSupport;
    await lastValueFrom(support.query({ targets: [query], scopedVars } as DataQueryRequest<any>));
    return get.mock.calls;
  };

  beforeEach(() => setTemplateSrv(fakeTemplateSrv({ asset: ['pump.1', 'pump-2'] })));

  it.each([
    ['a multi-value variable as any of its values', '$asset', {}, '(pump\\\\.1|pump-2)'],
    [
      'the text typed into the drop-down (scenes)',
      'x$__searchFilter',
      { __searchFilter: { value: 'a.b' } },
      'xa\\\\.b',
    ],
    ['the text typed into the drop-down (before scenes)', '^$__searchFilter', { searchFilter: { value: 'p' } }, '^p'],
    ['nothing typed', '^$__searchFilter', {}, '^'],
  ])('matches names by %s', async (_, filter, scopedVars, pattern) => {
    const [[, params = {}]] = await run({ refId: 'v', kind: 'assets', filter }, scopedVars as ScopedVars);
    expect(params.filter).toBe(`name.matches('(?i)${pattern}')`);
  });

  it('lists the runs of each asset a multi-value variable names', async () => {
    const [[, params]] = await run({ refId: 'v', kind: 'runs', assetNames: '$asset' }, {});
    expect(params).toEqual({ filter: "name in ['pump.1','pump-2']" });
  });

  // Grafana hands a query saved as text as it is.
  it.each([
    ['pump', [['assets', { limit: String(PAGE + 1), filter: "name.matches('(?i)pump')" }]]],
    ['', [['assets', { limit: String(PAGE + 1) }]]],
    ['Runs', []], // of no asset named
  ])('reads the text query %j as a query of ours', async (text, calls) => {
    expect(await run(text, {})).toEqual(calls);
  });
});
