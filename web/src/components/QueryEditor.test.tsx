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
    await pick('g0-asset-0', 'pump-001');

    fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    fireEvent.click(screen.getAllByLabelText('Pick')[1]);
    await pick('g0-run-0', 'test 1');
    expect(get).toHaveBeenCalledWith('runs', { filter: "asset_id in ['a1']" });

    fireEvent.click(screen.getAllByLabelText('Regex')[2]);
    type(screen.getByLabelText('Channel regex'), '^temp');

    fireEvent.click(screen.getByRole('button', { name: 'Calculated channel' }));
    type(screen.getByLabelText('Calculated channel name'), 'double');
    type(screen.getByLabelText('Expression'), '$1 * 2');
    fireEvent.click(screen.getAllByLabelText('Pick')[3]);
    await pick('g0-calc-0-refch-0', 'temp');

    expect(onRunQuery).not.toHaveBeenCalled();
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
      return path === 'resolve-query-to-kivo-metadata' ? resolved : {};
    });
    const button = screen.getByRole('button', { name: 'Show what this selects' });
    await act(async () => fireEvent.click(button));
    expect(post.mock.calls[0][1].channelDataQueries[0].assetQueries[0].assetName).toBe('pump-001');
    const list = screen.getByLabelText('Resolved selection');
    expect(list).toHaveTextContent('Assetsa1Runsnone');
    expect(list).toHaveTextContent('Channelsc1, c2');
    expect(list).toHaveTextContent('double = $1 * 2 (c2)');

    fail = true;
    await act(async () => fireEvent.click(button));
    expect(screen.getByText('generate queries: no assets found')).toBeInTheDocument();
    expect(screen.queryByLabelText('Resolved selection')).toBeNull();
  });
});
