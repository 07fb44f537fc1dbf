import { findVariableValues } from './variables';
import { fakeDatasource } from './testing/fakes';

describe('template variable values', () => {
  const answer = (path: string, params: any) => {
    switch (path) {
      case 'assets':
        return params.filter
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
    const values = await findVariableValues(ds, { refId: 'v', kind, assetNames }, (t) => t.replace('$a', "it's"));
    expect(values.map((v) => v.text)).toEqual(expected);
    expect(values.every((v) => v.value === v.text)).toBe(true);
  });

  it('asks for the runs and channels of the named assets only', async () => {
    const { ds, get } = fakeDatasource(answer);
    await findVariableValues(ds, { refId: 'v', kind: 'runs', assetNames: "pump-001,it's" }, (t) => t);
    await findVariableValues(ds, { refId: 'v', kind: 'channels', assetNames: 'pump-001' }, (t) => t);
    expect(get.mock.calls).toEqual([
      ['assets', { filter: "name in ['pump-001','it\\'s']" }],
      ['runs', { filter: "asset_id in ['a1']" }],
      ['assets', { filter: "name in ['pump-001']" }],
      ['channels', { assetIds: ['a1'], searchTerm: '.*', isSearchRegexp: 'true' }],
    ]);
  });

  it('lists nothing, without asking for runs, when no asset matches', async () => {
    const { ds, get } = fakeDatasource(() => ({ assets: null }));
    expect(await findVariableValues(ds, { refId: 'v', kind: 'runs', assetNames: 'nope' }, (t) => t)).toEqual([]);
    expect(get.mock.calls.map((c) => c[0])).toEqual(['assets']);
  });
});
