import { interpolateQuery } from './interpolate';
import { emptyAsset, emptyChannel, emptyReference, emptyRun, KivoQuery, toWrittenForm } from './types';
import { fakeTemplateSrv } from './testing/fakes';

const srv = fakeTemplateSrv({ asset: ['pump-001', 'pump.002'], run: 'r-7', ch: 'temp', id: 'c-9', kind: 'maint' });

function query(): KivoQuery {
  return toWrittenForm({
    refId: 'A',
    queryVersion: '2.1',
    channelDataQueries: [
      {
        assetQueries: [
          { ...emptyAsset(), assetName: '$asset' },
          { ...emptyAsset(), assetName: '^$asset$', nameAsRegex: true },
          { ...emptyAsset(), assetId: '$asset', asSelect: true },
        ],
        runQueries: [{ ...emptyRun(), runId: '$run', asSelect: true }],
        channelQueries: [
          { ...emptyChannel(), channelName: '${ch}_raw' },
          { ...emptyChannel(), channelId: '$id' },
        ],
        calculatedChannelQueries: [
          {
            name: '$ch x2',
            expression: '$1 * 2',
            channelReferences: [{ ...emptyReference('$1'), channelName: '$ch' }],
          },
        ],
      },
    ],
    annotationFilter: "kind == '$kind'",
  });
}

describe('interpolateQuery', () => {
  it('replaces variables in names, IDs and filters; a multi-value variable repeats an exact entry', () => {
    const out = interpolateQuery(query(), srv);
    const g = out.channelDataQueries![0];
    expect(g.assetQueries!.map((a) => [a.assetId, a.assetName])).toEqual([
      ['', 'pump-001'],
      ['', 'pump.002'],
      ['', '^(pump-001|pump\\.002)$'],
      ['pump-001', ''],
      ['pump.002', ''],
    ]);
    expect(g.runQueries!.map((r) => r.runId)).toEqual(['r-7']);
    expect(g.channelQueries!.map((c) => c.channelName || c.channelId)).toEqual(['temp_raw', 'c-9']);
    const calc = g.calculatedChannelQueries![0];
    expect([calc.name, calc.expression, calc.channelReferences![0].channelName]).toEqual(['temp x2', '$1 * 2', 'temp']);
    expect(out.annotationFilter).toBe("kind == 'maint'");
  });

  it('keeps the written form: key order, null lists, no stray keys', () => {
    const out = interpolateQuery({ ...query(), channelDataQueries: null, extra: 1 } as any, srv);
    expect(Object.keys(out)).toEqual([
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
    ]);
    expect(out.channelDataQueries).toBeNull();
  });
});
