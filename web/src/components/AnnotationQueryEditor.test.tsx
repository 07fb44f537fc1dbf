import React, { useState } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { setTemplateSrv } from '@grafana/runtime';

import { AnnotationQueryEditor } from './AnnotationQueryEditor';
import { VariableQueryEditor } from './VariableQueryEditor';
import { KivoQuery } from '../types';
import { KivoVariableQuery } from '../variables';
import { fakeDatasource, fakeTemplateSrv } from '../testing/fakes';

function edit(Editor: React.ComponentType<any>, initial: object) {
  const { ds, post } = fakeDatasource();
  const onChange = jest.fn();
  function Harness() {
    const [query, setQuery] = useState(initial);
    return (
      <Editor
        datasource={ds}
        query={query}
        onRunQuery={() => {}}
        onChange={(q: object) => {
          onChange(q);
          setQuery(q);
        }}
      />
    );
  }
  render(<Harness />);
  return { post, last: () => onChange.mock.calls[onChange.mock.calls.length - 1][0] };
}

beforeEach(() => setTemplateSrv(fakeTemplateSrv({})));

describe('AnnotationQueryEditor', () => {
  it('starts with the service annotations and writes the filter', () => {
    const { post, last } = edit(AnnotationQueryEditor, { refId: 'Anno' });
    expect(post).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText(/^Filter/), { target: { value: "name == 'x'" } });
    const q: KivoQuery = last();
    expect([q.queryVersion, q.annotationType, q.annotationFilter]).toEqual(['2.1', 'annotationsQuery', "name == 'x'"]);
  });

  it('switches to annotations from channel values with a selection', () => {
    const { last } = edit(AnnotationQueryEditor, { refId: 'Anno' });
    fireEvent.click(screen.getByLabelText('Channel values'));
    fireEvent.change(screen.getByLabelText('Channel name'), { target: { value: 'state' } });
    fireEvent.click(screen.getByLabelText('String'));
    fireEvent.click(screen.getByLabelText('Combine runs'));
    fireEvent.click(screen.getByLabelText('Group by channel name'));
    const q: KivoQuery = last();
    expect(q.annotationType).toBe('channelValues');
    expect(q.channelDataQueries![0].channelQueries![0].channelName).toBe('state');
    expect([q.enumDisplay, q.combineRuns, q.groupByChannelName]).toEqual(['string', true, true]);
    // Annotations read "both" as "combined".
    expect(screen.queryByLabelText('Both')).toBeNull();
  });
});

describe('VariableQueryEditor', () => {
  it('writes what to list and of which assets', () => {
    const { last } = edit(VariableQueryEditor, { refId: 'v', kind: 'assets' });
    expect(screen.queryByLabelText(/^Of assets/)).toBeNull();
    fireEvent.click(screen.getByLabelText('Channels'));
    fireEvent.change(screen.getByLabelText(/^Of assets/), { target: { value: 'pump-001, $asset' } });
    const q: KivoVariableQuery = last();
    expect(q).toEqual({ refId: 'v', kind: 'channels', assetNames: 'pump-001, $asset' });
  });
});
