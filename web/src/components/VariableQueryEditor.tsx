// Editor of a template variable's query: which records to list by name, and
// a preview of the values that says when the list is cut.
import React, { useEffect, useState } from 'react';
import { Alert, Button, InlineField, InlineFieldRow, Input, RadioButtonGroup } from '@grafana/ui';
import { QueryEditorProps, SelectableValue } from '@grafana/data';

import type { KivoDataSource } from '../datasource';
import type { KivoJsonData, KivoQuery } from '../types';
import {
  findVariableValues,
  KivoVariableQuery,
  SEARCH_FILTER,
  toVariableQuery,
  VariableKind,
  VariableValues,
  variableReplace,
} from '../variables';
import { PAGE } from '../lists';

type Props = QueryEditorProps<KivoDataSource, KivoQuery, KivoJsonData, KivoVariableQuery>;

const LABEL_WIDTH = 18;

const kinds: Array<SelectableValue<VariableKind>> = [
  { label: 'Assets', value: 'assets' },
  { label: 'Runs', value: 'runs' },
  { label: 'Channels', value: 'channels' },
];

export function VariableQueryEditor({ query: saved, onChange, datasource }: Props) {
  const query = toVariableQuery(saved);
  const set = (patch: Partial<KivoVariableQuery>) => onChange({ ...query, ...patch });
  return (
    <div>
      <InlineFieldRow>
        <InlineField label="List" labelWidth={LABEL_WIDTH}>
          <RadioButtonGroup options={kinds} value={query.kind} onChange={(kind) => set({ kind })} />
        </InlineField>
      </InlineFieldRow>
      {query.kind !== 'assets' && (
        <InlineFieldRow>
          <InlineField
            label="Of assets"
            labelWidth={LABEL_WIDTH}
            htmlFor="kivo-variable-assets"
            tooltip="Asset names, comma-separated; variables allowed"
          >
            <Input
              id="kivo-variable-assets"
              width={40}
              value={query.assetNames ?? ''}
              placeholder="pump-001, $asset"
              onChange={(e) => set({ assetNames: e.currentTarget.value })}
            />
          </InlineField>
        </InlineFieldRow>
      )}
      <InlineFieldRow>
        <InlineField
          label="Names matching"
          labelWidth={LABEL_WIDTH}
          htmlFor="kivo-variable-filter"
          tooltip={
            'A regular expression, any case; variables allowed (a multi-value one matches any of its values). ' +
            `$${SEARCH_FILTER} is the text typed into the dashboard's drop-down, so that it searches the service.`
          }
        >
          <Input
            id="kivo-variable-filter"
            width={40}
            value={query.filter ?? ''}
            placeholder={`pump-.*  or  $${SEARCH_FILTER}`}
            onChange={(e) => set({ filter: e.currentTarget.value })}
          />
        </InlineField>
      </InlineFieldRow>
      <Preview datasource={datasource} query={query} />
    </div>
  );
}

interface Listed extends VariableValues {
  limit: number;
}

// The values as the dashboard gets them with nothing typed; assets page on.
function Preview({ datasource, query }: { datasource: KivoDataSource; query: KivoVariableQuery }) {
  const key = JSON.stringify([query.kind, query.assetNames, query.filter]);
  // Pages shown belong to the query they were asked for.
  const [paging, setPaging] = useState({ key, limit: PAGE });
  const limit = paging.key === key ? paging.limit : PAGE;
  const [listed, setListed] = useState<Listed>();
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      findVariableValues(datasource, query, variableReplace(), limit).then(
        (found) => {
          if (live) {
            setListed({ ...found, limit });
            setError('');
          }
        },
        (e) => {
          if (live) {
            setError(String(e?.data?.message ?? e?.message ?? e));
          }
        }
      );
    }, 300);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // The query's own identity changes with every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [datasource, key, limit]);

  if (error) {
    return (
      <Alert severity="error" title="The values cannot be listed">
        {error}
      </Alert>
    );
  }
  if (!listed) {
    return null;
  }
  const { values, cut } = listed;
  const searches = (query.filter ?? '').includes(SEARCH_FILTER);
  const more =
    query.kind === 'assets'
      ? `first ${listed.limit} of more — ` +
        (searches
          ? 'type in the drop-down to search'
          : `type to search with $${SEARCH_FILTER} in the filter, or narrow it`)
      : `first ${PAGE}; there may be more — narrow the filter`;
  return (
    <div aria-label="Values" style={{ marginTop: 8, fontSize: 12 }}>
      <div style={{ fontWeight: 500 }}>{cut ? `Values: ${more}` : `Values: ${values.length}`}</div>
      <div style={{ maxHeight: 160, overflowY: 'auto', marginBottom: 4 }}>{values.map((v) => v.text).join(', ')}</div>
      {cut && query.kind === 'assets' && (
        <Button size="sm" variant="secondary" onClick={() => setPaging({ key, limit: listed.limit + PAGE })}>
          Show {PAGE} more
        </Button>
      )}
    </div>
  );
}
