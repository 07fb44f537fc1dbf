// The annotation query editor: the service's own annotations of the time
// range (with an optional filter), or annotations drawn from channel values.
import React from 'react';
import { InlineField, InlineFieldRow, Input, RadioButtonGroup } from '@grafana/ui';
import { QueryEditorProps, SelectableValue } from '@grafana/data';

import type { KivoDataSource } from '../datasource';
import {
  ANNOTATIONS_QUERY,
  CHANNEL_VALUES_ANNOTATION,
  DEFAULT_QUERY,
  KivoJsonData,
  KivoQuery,
  toWrittenForm,
} from '../types';
import { enumDisplays, QueryOptions } from './QueryEditor';
import { SelectionEditor } from './SelectionEditor';
import { migrationPlaceholder } from './MigrationPlaceholder';
import { useMigration } from './useMigration';

type Props = QueryEditorProps<KivoDataSource, KivoQuery, KivoJsonData>;

const sources: Array<SelectableValue<string>> = [
  { label: 'Service annotations', value: ANNOTATIONS_QUERY },
  { label: 'Channel values', value: CHANNEL_VALUES_ANNOTATION },
];

// Annotations read "both" as "combined": one text per value.
const annotationEnums = enumDisplays.filter((e) => e.value !== 'both');

const annotationDefaults: Partial<KivoQuery> = { ...DEFAULT_QUERY, annotationType: ANNOTATIONS_QUERY };

export function AnnotationQueryEditor({ datasource, query, onChange, onRunQuery }: Props) {
  const placeholder = migrationPlaceholder(useMigration(datasource, query, onChange, annotationDefaults));
  if (placeholder) {
    return placeholder;
  }
  const update = (patch: Partial<KivoQuery>) => onChange(toWrittenForm({ ...query, ...patch }));
  const service = query.annotationType === ANNOTATIONS_QUERY;

  return (
    <div>
      <InlineFieldRow>
        <InlineField label="Annotations from" labelWidth={18}>
          <RadioButtonGroup
            options={sources}
            value={service ? ANNOTATIONS_QUERY : CHANNEL_VALUES_ANNOTATION}
            onChange={(annotationType) => update({ annotationType })}
          />
        </InlineField>
      </InlineFieldRow>
      {service ? (
        <InlineFieldRow>
          <InlineField
            label="Filter"
            labelWidth={18}
            grow
            htmlFor={`${query.refId}-annotationFilter`}
            tooltip="An extra filter expression in the service's filter language"
          >
            <Input
              id={`${query.refId}-annotationFilter`}
              value={query.annotationFilter}
              placeholder="name == 'maintenance'"
              onChange={(e) => update({ annotationFilter: e.currentTarget.value })}
            />
          </InlineField>
        </InlineFieldRow>
      ) : (
        <>
          <SelectionEditor
            datasource={datasource}
            groups={query.channelDataQueries}
            onChange={(channelDataQueries) => update({ channelDataQueries })}
            onCommit={onRunQuery}
          />
          <QueryOptions query={query} onChange={update} enums={annotationEnums} />
        </>
      )}
    </div>
  );
}
