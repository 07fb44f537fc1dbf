import React, { useState } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { setTemplateSrv } from '@grafana/runtime';

import { VariableQueryEditor } from './VariableQueryEditor';
import {} from '../variables';
import { PAGE } from '../lists';
import { fakeDatasource, fakeTemplateSrv, ResourceAnswer } from '../testing/fakes';

function edit(initial: unknown, answer: ResourceAnswer = () => ({})) {
  const { ds, get } = fakeDatasource(answer);
  const onChange = jest.fn();
  function Harness() {
    const [query, setQuery] = useState(initial);
    return (
      <VariableQueryEditor
        datasource={ds}
        query={query as any}
        onRunQuery={() => {}}
        onChange={(q) => {
          onChange(q);
          setQuery(q);
        }}
      />
    );
  }
  render(<Harness />);
  return { get, last: () => onChange.mock.calls[onChange.mock.calls.length - 1][0] };
}

beforeEach(() => setTemplateSrv(fakeTemplateSrv({})));

describe('VariableQueryEditor', () => {
  it('edits a query saved as text as the query it stands for', () => {
    const { last } = edit('runs');
    expect(screen.getByLabelText('Runs')).toBeChecked();
    fireEvent.change(screen.getByLabelText(/^Of assets/), { target: { value: 'pump-001' } });
    expect(last()).toEqual({ refId: 'variable', kind: 'runs', assetNames: 'pump-001' });
  });

  it('says when the assets listed are cut, pages on, and starts over when the query changes', async () => {
    // More assets than ever asked for.
    const { get } = edit({ refId: 'v', kind: 'assets' }, (_, p) => ({
      assets: Array.from({ length: Number(p.limit) }, (_x, i) => ({ assetId: `a${i}`, name: `pump-${i}` })),
    }));
    expect(await screen.findByText(/first 200 of more — type to search with \$__searchFilter/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: `Show ${PAGE} more` }));
    expect(await screen.findByText(/first 400 of more/)).toBeInTheDocument();
    expect(screen.getByText(/pump-399$/)).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText(/^Names matching/), { target: { value: '$__searchFilter' } });
    expect(await screen.findByText('Values: first 200 of more — type in the drop-down to search')).toBeInTheDocument();
    expect(get.mock.calls.map(([, p]) => p?.limit)).toEqual(['201', '401', '201']);
  });

  it('says why the values cannot be listed', async () => {
    edit({ refId: 'v', kind: 'assets' }, () => {
      throw { data: { message: 'service unavailable' } };
    });
    expect(await screen.findByText('service unavailable')).toBeInTheDocument();
  });
});
