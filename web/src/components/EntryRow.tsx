// One selection entry (an asset, run or channel): picked from the service's
// list, or typed as an exact name or a regular expression. Dashboard
// variables can be typed in any mode.
import React, { useState } from 'react';
import { Button, InlineField, InlineFieldRow, Input, RadioButtonGroup, Select } from '@grafana/ui';
import { SelectableValue } from '@grafana/data';

export type EntryMode = 'pick' | 'name' | 'regex';

const modes: Array<SelectableValue<EntryMode>> = [
  { label: 'Pick', value: 'pick', description: 'Choose from the list' },
  { label: 'Name', value: 'name', description: 'Exact name' },
  { label: 'Regex', value: 'regex', description: 'Regular expression on the name' },
];

export interface EntryRowProps {
  id: string;
  label: string;
  mode: EntryMode;
  value: string;
  onChange: (mode: EntryMode, value: string) => void;
  onRemove: () => void;
  loadOptions: () => Promise<Array<SelectableValue<string>>>;
}

export function errorText(e: any): string {
  if (typeof e?.data === 'string' && e.data) {
    return e.data;
  }
  return e?.data?.message ?? e?.message ?? String(e);
}

export function EntryRow({ id, label, mode, value, onChange, onRemove, loadOptions }: EntryRowProps) {
  const [options, setOptions] = useState<Array<SelectableValue<string>>>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');

  const load = async () => {
    setLoading(true);
    setError('');
    try {
      setOptions(await loadOptions());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  };

  const known = options.find((o) => o.value === value);
  const current = value ? (known ?? { label: value, value }) : null;

  return (
    <InlineFieldRow>
      <InlineField label={label} labelWidth={12}>
        <RadioButtonGroup
          options={modes}
          value={mode}
          onChange={(m) => onChange(m!, mode === 'pick' || m === 'pick' ? '' : value)}
        />
      </InlineField>
      {mode === 'pick' ? (
        <InlineField invalid={!!error} error={error} grow>
          {/* Combobox, its successor, does not exist in Grafana 10.4. */}
          {/* eslint-disable-next-line @typescript-eslint/no-deprecated */}
          <Select
            inputId={id}
            aria-label={`${label} list`}
            width={40}
            isLoading={loading}
            options={options}
            value={current}
            allowCustomValue
            onOpenMenu={load}
            onChange={(v) => onChange('pick', v?.value ?? '')}
            placeholder="Choose or type $variable"
          />
        </InlineField>
      ) : (
        <InlineField grow>
          <Input
            id={id}
            aria-label={`${label} ${mode}`}
            width={40}
            value={value}
            placeholder={mode === 'regex' ? '^pump-\\d+$' : 'name or $variable'}
            onChange={(e) => onChange(mode, e.currentTarget.value)}
          />
        </InlineField>
      )}
      <Button variant="secondary" icon="trash-alt" aria-label={`Remove ${label}`} onClick={onRemove} />
    </InlineFieldRow>
  );
}
