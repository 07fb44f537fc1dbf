import { interpolateQuery } from './interpolate';
import { DEFAULT_QUERY, emptyAsset, emptyChannel, emptyReference, emptyRun, KivoQuery, toWrittenForm } from './types';
import { fakeDatasource, fakeTemplateSrv } from './testing/fakes';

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

describe('queries saved by older versions', () => {
  const legacy = {
    refId: 'A',
    datasource: { uid: 'kivo' },
    groupByRun: true,
    queries: [
      { assetName: '${asset}', channelIdentifier: '$ch.*', runName: '$run' },
      { assetId: '$id', assetName: 'pump-1,$run', channelId: '$id' },
    ],
    calculatedChannelQuery: {
      asset: { assetName: '${asset}' },
      channelReferences: [{ channelReference: '$1', channelIdentifier: '^$ch$' }],
      expression: '$1 * 2',
      name: 'x',
    },
    runName: '$run',
    annotationFilter: "kind == '$kind'",
  };

  it('go out as saved, their own texts replaced, never with a version of ours', () => {
    expect(interpolateQuery(legacy as any, srv)).toEqual({
      ...legacy,
      queries: [
        { assetName: '^pump-001$,^pump\\.002$', channelIdentifier: 'temp.*', runName: 'r-7' },
        { assetId: 'c-9', assetName: 'pump-1,r-7', channelId: 'c-9' },
      ],
      calculatedChannelQuery: {
        ...legacy.calculatedChannelQuery,
        asset: { assetName: '^pump-001$,^pump\\.002$' },
        channelReferences: [{ channelReference: '$1', channelIdentifier: '^temp$' }],
      },
      runName: 'r-7',
      annotationFilter: "kind == 'maint'",
    });
  });

  it.each([
    ['version 2', { queryVersion: '2', channelDataQueries: [] }, '2'],
    ['an unknown version', { queryVersion: 3, other: 1 }, 3],
  ])('keep the version of %s', (_name, saved, version) => {
    const out: any = interpolateQuery({ refId: 'A', ...saved } as any, srv);
    expect(out.queryVersion).toBe(version);
  });

  it('send an asset given by its dashboard variable as its exact names', () => {
    const q = toWrittenForm({
      queryVersion: '2.1',
      channelDataQueries: [{ assetQueries: [{ ...emptyAsset(), dashboardVariableName: '${asset}' }] }],
    });
    const assets = interpolateQuery(q, srv).channelDataQueries![0].assetQueries!;
    expect(assets.map((a) => [a.assetName, a.nameAsRegex])).toEqual([
      ['pump-001', false],
      ['pump.002', false],
    ]);
  });
});

describe('filterQuery', () => {
  const { ds } = fakeDatasource();
  const current = (over: object) => toWrittenForm({ ...DEFAULT_QUERY, refId: 'A', ...over });
  it.each([
    ['a new panel', current({}), false],
    [
      'a hidden query',
      current({ hide: true, channelDataQueries: [{ channelQueries: [{ channelName: 'x' }] }] }),
      false,
    ],
    ['a channel without asset', current({ channelDataQueries: [{ channelQueries: [{ channelName: 'x' }] }] }), true],
    ['an asset variable', current({ channelDataQueries: [{ assetQueries: [{ dashboardVariableName: '$a' }] }] }), true],
    ['service annotations', current({ annotationType: 'annotationsQuery' }), true],
    ['a legacy query', { refId: 'A' }, true],
  ])('%s is sent: %s', (_name, q, sent) => {
    expect(ds.filterQuery(q as KivoQuery)).toBe(sent);
  });
});
