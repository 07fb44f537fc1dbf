// Editor of a template variable's query: which records to list by name.
import React from 'react';
import { InlineField, InlineFieldRow, Input, RadioButtonGroup } from '@grafana/ui';
import { QueryEditorProps, SelectableValue } from '@grafana/data';

import type { KivoDataSource } from '../datasource';
import type { KivoJsonData, KivoQuery } from '../types';
import type { KivoVariableQuery, VariableKind } from '../variables';

type Props = QueryEditorProps<KivoDataSource, KivoQuery, KivoJsonData, KivoVariableQuery>;

const kinds: Array<SelectableValue<VariableKind>> = [
  { label: 'Assets', value: 'assets' },
  { label: 'Runs', value: 'runs' },
  { label: 'Channels', value: 'channels' },
];

export function VariableQueryEditor({ query, onChange }: Props) {
  const kind = query.kind ?? 'assets';
  const set = (patch: Partial<KivoVariableQuery>) => {
    onChange({ ...query, kind, ...patch });
  };
  return (
    <div>
      <InlineFieldRow>
        <InlineField label="List" labelWidth={14}>
          <RadioButtonGroup options={kinds} value={kind} onChange={(k) => set({ kind: k })} />
        </InlineField>
      </InlineFieldRow>
      {kind !== 'assets' && (
        <InlineFieldRow>
          <InlineField
            label="Of assets"
            labelWidth={14}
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
    </div>
  );
}
