import React, { useState } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { setTemplateSrv } from '@grafana/runtime';

import { QueryEditor } from './QueryEditor';
import { DEFAULT_QUERY, KivoQuery, toWrittenForm } from '../types';
import { fakeDatasource, fakeTemplateSrv, ResourceAnswer } from '../testing/fakes';

const service: ResourceAnswer = (path, arg) => {
  switch (path) {
    case 'assets':
      return { assets: [{ assetId: 'a1', name: 'pump-001' }] };
    case 'runs':
      return { runs: [{ runId: 'r1', name: 'test 1' }] };
    case 'channels':
      return { channels: [{ channelId: 'c1', name: 'temp', assetId: 'a1' }] };
  }
  throw new Error(`unexpected ${path} ${JSON.stringify(arg)}`);
};

function edit(initial: any, answer: ResourceAnswer = service) {
  const fake = fakeDatasource(answer);
  const onChange = jest.fn();
  const onRunQuery = jest.fn();
  function Harness() {
    const [query, setQuery] = useState<KivoQuery>(initial);
    return (
      <QueryEditor
        datasource={fake.ds}
        query={query}
        onRunQuery={onRunQuery}
        onChange={(q) => {
          onChange(q);
          setQuery(q);
        }}
      />
    );
  }
  render(<Harness />);
  const last = () => onChange.mock.calls[onChange.mock.calls.length - 1][0];
  return { ...fake, onChange, onRunQuery, last };
}

const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

async function pick(inputId: string, option: string) {
  const input = document.getElementById(inputId)!;
  fireEvent.keyDown(input, { key: 'ArrowDown' });
  fireEvent.click(await screen.findByText(option));
}

beforeEach(() => setTemplateSrv(fakeTemplateSrv({ asset: 'pump-001' })));

describe('QueryEditor', () => {
  it('writes a version 2.1 document in its written form', async () => {
    const { get, last, onRunQuery } = edit(
      toWrittenForm({ ...DEFAULT_QUERY, refId: 'A', datasource: { uid: 'kivo' } })
    );

    fireEvent.click(screen.getAllByLabelText('Pick')[0]);
    onRunQuery.mockClear();
    await pick('g0-asset-0', 'pump-001');
    expect(onRunQuery).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    fireEvent.click(screen.getAllByLabelText('Pick')[1]);
    await pick('g0-run-0', 'test 1');
    expect(get).toHaveBeenCalledWith('runs', { filter: "asset_id in ['a1']", limit: '201' });

    fireEvent.click(screen.getAllByLabelText('Regex')[2]);
    type(screen.getByLabelText('Channel regex'), '^temp');

    fireEvent.click(screen.getByRole('button', { name: 'Calculated channel' }));
    type(screen.getByLabelText('Calculated channel name'), 'double');
    type(screen.getByLabelText('Expression'), '$1 * 2');
    fireEvent.click(screen.getAllByLabelText('Pick')[3]);
    await pick('g0-calc-0-refch-0', 'temp');

    onRunQuery.mockClear();
    fireEvent.click(screen.getByLabelText('Combine runs'));
    fireEvent.click(screen.getByLabelText('Skip downsampling'));
    fireEvent.click(screen.getByLabelText('Both'));
    expect(onRunQuery).toHaveBeenCalled();

    const channel = (over: object) => ({
      channelId: '',
      channelName: '',
      nameAsRegex: false,
      asSelect: false,
      ...over,
    });
    expect(JSON.stringify(last())).toBe(
      JSON.stringify({
        key: '',
        hide: false,
        queryType: '',
        refId: 'A',
        channelDataQueries: [
          {
            assetQueries: [
              { assetId: 'a1', assetName: '', nameAsRegex: false, asSelect: true, dashboardVariableName: '' },
            ],
            runQueries: [{ runId: 'r1', runName: '', nameAsRegex: false, asSelect: true }],
            channelQueries: [channel({ channelName: '^temp', nameAsRegex: true })],
            calculatedChannelQueries: [
              {
                name: 'double',
                channelReferences: [{ ...channel({ channelName: 'temp', asSelect: true }), channelReference: '$1' }],
                expression: '$1 * 2',
              },
            ],
          },
        ],
        combineRuns: true,
        groupByChannelName: false,
        enumDisplay: 'both',
        skipDownsampling: true,
        queryVersion: '2.1',
        annotationType: '',
        annotationFilter: '',
        datasource: { uid: 'kivo' },
      })
    );
  });

  const migrated = toWrittenForm({ ...DEFAULT_QUERY, refId: 'ignored', combineRuns: true, channelDataQueries: [] });

  it.each([
    ['a legacy query', { refId: 'B', datasource: { uid: 'kivo' }, assetName: 'pump' }, true],
    ['a version 2 query', { refId: 'B', datasource: { uid: 'kivo' }, queryVersion: '2', channelDataQueries: [] }, true],
    ['a new query', { refId: 'B', datasource: { uid: 'kivo' } }, false],
  ])('opens %s as version 2.1', async (_name, saved, migrates) => {
    const { post, last } = edit(saved, (path) => (path === 'migrate-query' ? migrated : service(path, null)));
    await waitFor(() => expect(last().queryVersion).toBe('2.1'));
    expect(last().refId).toBe('B');
    expect(last().datasource).toEqual({ uid: 'kivo' });
    if (migrates) {
      const { datasource, ...body } = saved;
      expect(post.mock.calls).toEqual([['migrate-query', body]]);
      expect(last().combineRuns).toBe(true);
    } else {
      expect(post).not.toHaveBeenCalled();
      expect(last().channelDataQueries).toHaveLength(1);
    }
  });

  it('leaves a version 2.1 query alone and shows why an old one cannot be converted', async () => {
    const current = edit(toWrittenForm({ ...DEFAULT_QUERY, refId: 'A' }));
    expect(current.post).not.toHaveBeenCalled();
    expect(current.onChange).not.toHaveBeenCalled();

    edit({ refId: 'C', queryVersion: 3 }, () => {
      throw { status: 400, data: 'migrate query: unknown query version: 3' };
    });
    expect(await screen.findByText('migrate query: unknown query version: 3')).toBeInTheDocument();
  });

  it('shows what the query resolves to, after variables are replaced, or why it does not', async () => {
    const query = toWrittenForm({
      ...DEFAULT_QUERY,
      refId: 'A',
      channelDataQueries: [{ assetQueries: [{ assetName: '$asset' }], channelQueries: [{ channelName: 'temp' }] }],
    });
    const resolved = {
      assetIds: ['a1'],
      runIds: [],
      channelIds: ['c1', 'c2'],
      calculatedChannels: [
        { name: 'double', sourceChannels: ['c2'], expression: '$1 * 2', expressionDataType: 'double' },
      ],
    };
    let fail = false;
    const { post } = edit(query, (path) => {
      if (fail) {
        throw { status: 400, data: 'generate queries: no assets found' };
      }
      return path === 'resolve-query-to-kivo-metadata' ? resolved : service(path, null);
    });
    const button = screen.getByRole('button', { name: 'Show what this selects' });
    await act(async () => fireEvent.click(button));
    expect(post.mock.calls[0][1].channelDataQueries[0].assetQueries[0].assetName).toBe('pump-001');
    const list = screen.getByLabelText('Resolved selection');
    expect(list).toHaveTextContent('Assetspump-001 (a1)Runsnone');
    expect(list).toHaveTextContent('Channelstemp (c1), c2');
    expect(list).toHaveTextContent('double = $1 * 2 (c2)');

    fail = true;
    await act(async () => fireEvent.click(button));
    expect(screen.getByText('generate queries: no assets found')).toBeInTheDocument();
    expect(screen.queryByLabelText('Resolved selection')).toBeNull();
  });
});

const current = (groups: object[], over: object = {}) =>
  toWrittenForm({ ...DEFAULT_QUERY, refId: 'A', channelDataQueries: groups, ...over });

// Types into a picker and waits for the search that follows.
async function search(inputId: string, text: string) {
  const input = document.getElementById(inputId)!;
  fireEvent.keyDown(input, { key: 'ArrowDown' });
  fireEvent.change(input, { target: { value: text } });
  await act(() => new Promise((done) => setTimeout(done, 400)));
  return input;
}

describe('pickers', () => {
  it('take a typed name or $variable as a name, and carry the picked name to Name mode', async () => {
    const { last, onRunQuery } = edit(current([{ assetQueries: [{ asSelect: true }] }]));
    const input = await search('g0-asset-0', '$asset');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(last().channelDataQueries[0].assetQueries[0]).toMatchObject({
      assetId: '',
      assetName: '$asset',
      asSelect: true,
    });
    expect(onRunQuery).toHaveBeenCalled();

    await pick('g0-asset-0', 'pump-001');
    expect(last().channelDataQueries[0].assetQueries[0]).toMatchObject({ assetId: 'a1', assetName: '' });
    fireEvent.click(screen.getByLabelText('Name'));
    expect(last().channelDataQueries[0].assetQueries[0]).toMatchObject({
      assetId: '',
      assetName: 'pump-001',
      asSelect: false,
    });
    expect(screen.getByLabelText('Asset name')).toHaveValue('pump-001');
  });

  it('show an asset given by its dashboard variable as that name, and edit it as one', () => {
    const { last } = edit(current([{ assetQueries: [{ dashboardVariableName: '${asset}' }] }]));
    const input = screen.getByLabelText('Asset name');
    expect(input).toHaveValue('${asset}');
    type(input, '${asset}-b');
    expect(last().channelDataQueries[0].assetQueries[0]).toMatchObject({
      assetName: '${asset}-b',
      dashboardVariableName: '',
    });
  });

  it('search on the server as the user types and say when a list is cut', async () => {
    const many = Array.from({ length: 201 }, (_, i) => ({ assetId: `a${i}`, name: `pump-${i}` }));
    const { get } = edit(current([{ assetQueries: [{ asSelect: true }] }]), (path, params) =>
      path === 'assets' ? { assets: params.filter ? many.slice(0, 2) : many } : {}
    );
    fireEvent.keyDown(document.getElementById('g0-asset-0')!, { key: 'ArrowDown' });
    expect(await screen.findByText('first 200 of more — type to search')).toBeInTheDocument();
    expect(screen.queryByText('pump-200')).toBeNull();

    await search('g0-asset-0', 'Pump.1');
    expect(get).toHaveBeenLastCalledWith('assets', { limit: '201', filter: "name.matches('(?i)Pump\\\\.1')" });
    expect(screen.queryByText('first 200 of more — type to search')).toBeNull();
  });

  it.each([
    [200, false],
    [201, true],
  ])('say a run list of %i records is cut: %s', async (n, cut) => {
    const runs = Array.from({ length: n }, (_, i) => ({ runId: `r${i}`, name: `run-${i}` }));
    edit(current([{ assetQueries: [{ assetId: 'a1', asSelect: true }], runQueries: [{ asSelect: true }] }]), (path) =>
      path === 'runs' ? { runs } : path === 'assets' ? { assets: [{ assetId: 'a1', name: 'pump-001' }] } : {}
    );
    fireEvent.keyDown(document.getElementById('g0-run-0')!, { key: 'ArrowDown' });
    expect(await screen.findByText('run-0')).toBeInTheDocument();
    expect(screen.queryByText('first 200 of more — type to search') !== null).toBe(cut);
    expect(screen.queryByText('run-200')).toBeNull();
  });

  it('show the names of saved IDs when the editor opens, one listing call each', async () => {
    const { get } = edit(
      current([
        { assetQueries: [{ assetId: 'a1', asSelect: true }], runQueries: [{ runId: 'r1', asSelect: true }] },
        {
          assetQueries: [
            { assetId: 'a1', asSelect: true },
            { assetId: '$asset', asSelect: true },
          ],
        },
      ])
    );
    expect(await screen.findAllByText('pump-001')).toHaveLength(2);
    expect(screen.getByText('test 1')).toBeInTheDocument();
    expect(get.mock.calls).toEqual([
      ['assets', { filter: "asset_id in ['a1']", limit: '1' }],
      ['runs', { filter: "run_id in ['r1']" }],
    ]);
  });

  it.each([
    ['a multi-value variable', { assetName: '$asset' }, "name in ['pump-001','pump.002']"],
    ['a regular expression', { assetName: '^pump', nameAsRegex: true }, "name.matches('^pump')"],
  ])('list the channels and runs of the assets %s names', async (_name, asset, filter) => {
    setTemplateSrv(fakeTemplateSrv({ asset: ['pump-001', 'pump.002'] }));
    const { get } = edit(current([{ assetQueries: [asset], runQueries: [{ asSelect: true }] }]));
    await pick('g0-run-0', 'test 1');
    expect(get.mock.calls).toEqual([
      ['assets', { filter }],
      ['runs', { filter: "asset_id in ['a1']", limit: '201' }],
    ]);
  });

  it('list no runs of a group without assets', async () => {
    const { get } = edit(current([{ assetQueries: [], runQueries: [{ asSelect: true }] }]));
    fireEvent.keyDown(document.getElementById('g0-run-0')!, { key: 'ArrowDown' });
    expect(await screen.findByText('No options found')).toBeInTheDocument();
    expect(get).not.toHaveBeenCalled();
  });

  it('keep their state with their own row when a row above is removed', async () => {
    const { last } = edit(
      current([{ assetQueries: [{ asSelect: true }, { assetName: 'pump-002', asSelect: true }] }]),
      () => {
        throw { status: 502, data: 'service unavailable' };
      }
    );
    fireEvent.keyDown(document.getElementById('g0-asset-0')!, { key: 'ArrowDown' });
    expect(await screen.findByText('service unavailable')).toBeInTheDocument();
    fireEvent.click(screen.getAllByLabelText('Remove Asset')[0]);
    expect(last().channelDataQueries[0].assetQueries).toHaveLength(1);
    expect(screen.getByText('pump-002')).toBeInTheDocument();
    expect(screen.queryByText('service unavailable')).toBeNull();
  });

  it('explain the modes without covering the rows below', () => {
    edit(current([{ assetQueries: [{}] }]));
    // A described radio button gets a tooltip that opens below it, over the
    // next row's buttons; its label then carries the description as title.
    for (const mode of ['Pick', 'Name', 'Regex']) {
      expect(screen.getByText(mode).closest('label')).not.toHaveAttribute('title');
    }
  });
});

describe('checks as the user types', () => {
  it('mark a bad regular expression, an unknown or unnamed input, a repeated reference and an input without channel', () => {
    edit(
      current([
        {
          assetQueries: [{ assetName: 'pump-(', nameAsRegex: true }],
          channelQueries: [{ channelName: '(?i)^temp$', nameAsRegex: true }],
          calculatedChannelQueries: [
            {
              name: 'sum',
              expression: '$1 + $2 + $3',
              channelReferences: [
                { channelReference: '$1', channelName: 'a' },
                { channelReference: '$1', channelName: '' },
                { channelReference: '', channelName: 'b' },
              ],
            },
          ],
        },
      ])
    );
    expect(screen.getAllByText(/^Not a regular expression/)).toHaveLength(1);
    expect(screen.getByText('No input named $2, $3')).toBeInTheDocument();
    expect(screen.getByText('$1 names two inputs')).toBeInTheDocument();
    expect(screen.getByText('Name the input, such as $1')).toBeInTheDocument();
    expect(screen.getByText('Choose the channel of this input')).toBeInTheDocument();
  });

  it('the preview says which channels an alert rule can evaluate', async () => {
    const records = [
      { channelId: 'c1', name: 'temp', assetId: 'a1', dataType: 'CHANNEL_DATA_TYPE_DOUBLE' },
      { channelId: 'c2', name: 'note', assetId: 'a1', dataType: 'CHANNEL_DATA_TYPE_STRING' },
      { channelId: 'c3', name: 'mode', assetId: 'a1', dataType: 'CHANNEL_DATA_TYPE_ENUM' },
    ];
    let channelIds = ['c1', 'c2', 'c3'];
    edit(current([{ assetQueries: [{ assetName: 'pump-001' }], channelQueries: [{ channelName: '.*' }] }]), (path) => {
      if (path === 'resolve-query-to-kivo-metadata') {
        return { assetIds: ['a1'], runIds: [], channelIds };
      }
      return path === 'channels' ? { channels: records } : service(path, null);
    });
    const button = screen.getByRole('button', { name: 'Show what this selects' });
    await act(async () => fireEvent.click(button));
    expect(screen.getByLabelText('Resolved selection')).toHaveTextContent(
      'In an alert ruletemp, mode; text left out: note'
    );
    expect(screen.queryByText('An alert rule cannot evaluate this query')).toBeNull();

    channelIds = ['c2'];
    await act(async () => fireEvent.click(button));
    expect(screen.getByText('An alert rule cannot evaluate this query')).toBeInTheDocument();
    expect(screen.getByText(/text channels only \(note\)/)).toBeInTheDocument();
  });

  it('the preview says why nothing is selected, and is cleared by an edit', async () => {
    const { post } = edit(
      current([{ assetQueries: [{ assetName: 'pump-001' }], channelQueries: [{ channelName: 'Temp' }] }]),
      (path) => (path === 'resolve-query-to-kivo-metadata' ? { assetIds: [], runIds: [], channelIds: [] } : {})
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Show what this selects' })));
    expect(post).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/none has a channel that the entries name/)).toBeInTheDocument();
    type(screen.getByLabelText('Channel name'), 'temp');
    expect(screen.queryByText(/none has a channel that the entries name/)).toBeNull();
    expect(screen.queryByLabelText('Resolved selection')).toBeNull();
  });
});

describe('a saved query that cannot be converted', () => {
  const saved = { refId: 'C', datasource: { uid: 'kivo' }, queries: [{ assetName: 'pump' }] };
  const open = () => {
    const backend = { down: true };
    const e = edit(saved, (path) => {
      if (backend.down) {
        throw { status: 502, data: 'backend unavailable' };
      }
      return path === 'migrate-query' ? toWrittenForm({ ...DEFAULT_QUERY, combineRuns: true }) : {};
    });
    return { ...e, backend };
  };

  it('shows the saved JSON and converts it on retry once the backend is back', async () => {
    const { last, post, backend } = open();
    expect(await screen.findByText('backend unavailable')).toBeInTheDocument();
    expect(screen.getByLabelText('Saved query')).toHaveTextContent('"assetName": "pump"');
    backend.down = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(last()).toMatchObject({ refId: 'C', queryVersion: '2.1', combineRuns: true }));
    expect(post).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('button', { name: 'Selection group' })).toBeInTheDocument();
  });

  it('can start a new query in its place', async () => {
    const { last } = open();
    fireEvent.click(await screen.findByRole('button', { name: 'Start a new query' }));
    expect(last()).toMatchObject({ refId: 'C', queryVersion: '2.1', combineRuns: false, datasource: { uid: 'kivo' } });
    expect(screen.getByRole('button', { name: 'Selection group' })).toBeInTheDocument();
  });
});
