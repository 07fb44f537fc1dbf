// The panel query editor. Every change is written as a complete version
// "2.1" document; an older saved query is migrated when the editor opens it.
import React from 'react';
import { InlineField, InlineFieldRow, InlineSwitch, RadioButtonGroup } from '@grafana/ui';
import { QueryEditorProps, SelectableValue } from '@grafana/data';

import type { KivoDataSource } from '../datasource';
import { EnumDisplay, KivoJsonData, KivoQuery, toWrittenForm } from '../types';
import { ResolvePreview } from './ResolvePreview';
import { SelectionEditor } from './SelectionEditor';
import { migrationPlaceholder } from './MigrationPlaceholder';
import { useMigration } from './useMigration';

export type Props = QueryEditorProps<KivoDataSource, KivoQuery, KivoJsonData>;

export const enumDisplays: Array<SelectableValue<EnumDisplay>> = [
  { label: 'Combined', value: 'combined' },
  { label: 'String', value: 'string' },
  { label: 'Value', value: 'value' },
  { label: 'Both', value: 'both' },
];

interface OptionsProps {
  query: KivoQuery;
  onChange: (q: Partial<KivoQuery>) => void;
  enums?: Array<SelectableValue<EnumDisplay>>;
}

export function QueryOptions({ query, onChange, enums = enumDisplays }: OptionsProps) {
  const known = enums.some((e) => e.value === query.enumDisplay);
  return (
    <InlineFieldRow>
      <InlineField label="Combine runs" htmlFor={`${query.refId}-combineRuns`}>
        <InlineSwitch
          id={`${query.refId}-combineRuns`}
          value={query.combineRuns}
          onChange={(e) => onChange({ combineRuns: e.currentTarget.checked })}
        />
      </InlineField>
      <InlineField label="Group by channel name" htmlFor={`${query.refId}-groupByChannelName`}>
        <InlineSwitch
          id={`${query.refId}-groupByChannelName`}
          value={query.groupByChannelName}
          onChange={(e) => onChange({ groupByChannelName: e.currentTarget.checked })}
        />
      </InlineField>
      <InlineField label="Skip downsampling" htmlFor={`${query.refId}-skipDownsampling`}>
        <InlineSwitch
          id={`${query.refId}-skipDownsampling`}
          value={query.skipDownsampling}
          onChange={(e) => onChange({ skipDownsampling: e.currentTarget.checked })}
        />
      </InlineField>
      <InlineField label="Enums">
        <RadioButtonGroup
          options={enums}
          value={known ? query.enumDisplay : 'combined'}
          onChange={(v) => onChange({ enumDisplay: v })}
        />
      </InlineField>
    </InlineFieldRow>
  );
}

export function QueryEditor({ datasource, query, onChange, onRunQuery }: Props) {
  const placeholder = migrationPlaceholder(useMigration(datasource, query, onChange));
  if (placeholder) {
    return placeholder;
  }
  // Typed selections rerun when their field is left, everything else at once.
  const update = (patch: Partial<KivoQuery>, run = false) => {
    onChange(toWrittenForm({ ...query, ...patch }));
    if (run) {
      onRunQuery();
    }
  };
  return (
    <div>
      <SelectionEditor
        datasource={datasource}
        groups={query.channelDataQueries}
        onChange={(channelDataQueries) => update({ channelDataQueries })}
        onCommit={onRunQuery}
      />
      <QueryOptions query={query} onChange={(patch) => update(patch, true)} />
      <ResolvePreview datasource={datasource} query={query} />
    </div>
  );
}
